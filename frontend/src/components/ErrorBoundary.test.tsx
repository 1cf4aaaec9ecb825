// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { RootErrorBoundary } from "./ErrorBoundary";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const failure = new TypeError("Cannot read properties of undefined (reading 'name')");
function Throws(): never {
  throw failure;
}

it("draws its children while they draw", () => {
  render(
    <RootErrorBoundary>
      <p>Till</p>
    </RootErrorBoundary>,
  );
  expect(screen.getByText("Till")).toBeTruthy();
});

it("in place of a screen that throws, says so, logs the error and offers a reload", () => {
  const logged: unknown[][] = [];
  vi.spyOn(console, "error").mockImplementation((...line) => void logged.push(line));
  const reload = vi.fn();
  vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload });
  render(
    <RootErrorBoundary>
      <p>Till</p>
      <Throws />
    </RootErrorBoundary>,
  );
  expect(screen.queryByText("Till")).toBeNull();
  expect(screen.getByRole("heading").textContent).toBe("Something went wrong");
  expect(logged.filter((line) => String(line[0]).startsWith("[Ostrel]"))).toEqual([
    ["[Ostrel]: A screen failed while drawing", failure],
  ]);
  fireEvent.click(screen.getByRole("button", { name: "Reload" }));
  expect(reload).toHaveBeenCalledTimes(1);
});
