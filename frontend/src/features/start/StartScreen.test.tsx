// @vitest-environment happy-dom
import { cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { StartScreen } from "./StartScreen";

// The screen as a cashier meets it, or a screen reader reads it out: found by role, name and text.
describe("StartScreen", () => {
  afterEach(cleanup);

  it("tells which program is open and what it is for", () => {
    render(<StartScreen />);
    const main = within(screen.getByRole("main"));
    expect(main.getByRole("heading", { level: 1 }).textContent).toBe("Quorvel Till");
    expect(main.getByText("Point of sale for the shop counter")).toBeTruthy();
  });

  it("announces its card and its mark by the product's name", () => {
    render(<StartScreen />);
    const card = within(screen.getByRole("region", { name: "Quorvel Till" }));
    expect(card.getByRole("img", { name: "Quorvel Till" })).toBeTruthy();
    expect(card.getByRole("heading", { name: "Quorvel Till" })).toBeTruthy();
  });
});
