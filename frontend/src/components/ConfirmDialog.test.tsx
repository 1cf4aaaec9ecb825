// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { ConfirmDialog } from "./ConfirmDialog";

afterEach(cleanup);

// The till's "Close your shift first": no cancel, so only its own button closes it.
it("without a cancel action it has no cancel button and a click beside the box does nothing", () => {
  const onConfirm = vi.fn();
  render(
    <ConfirmDialog
      open
      title="Close your shift first"
      message="Close it below."
      confirmLabel="Got it"
      onConfirm={onConfirm}
    />,
  );
  const dialog = screen.getByRole("alertdialog", { name: "Close your shift first" });
  expect([...dialog.querySelectorAll("button")].map((b) => `${b.className}: ${b.textContent}`)).toEqual([
    "btn btn-primary: Got it",
  ]);
  fireEvent.click(document.querySelector(".confirm-overlay")!);
  fireEvent.click(dialog);
  expect(onConfirm).not.toHaveBeenCalled();
  fireEvent.click(screen.getByRole("button", { name: "Got it" }));
  expect(onConfirm).toHaveBeenCalledTimes(1);
});

it("with one, the labels default, a danger confirm is marked, and closed it draws nothing", () => {
  const onCancel = vi.fn();
  const { rerender } = render(
    <ConfirmDialog open title="Void?" message="Sure?" danger onCancel={onCancel} onConfirm={() => {}} />,
  );
  expect(
    [...document.querySelectorAll(".confirm-actions button")].map((b) => `${b.className}: ${b.textContent}`),
  ).toEqual(["btn btn-secondary: Cancel", "btn btn-danger: Confirm"]);
  fireEvent.click(screen.getByRole("alertdialog"));
  expect(onCancel).not.toHaveBeenCalled();
  fireEvent.click(document.querySelector(".confirm-overlay")!);
  expect(onCancel).toHaveBeenCalledTimes(1);
  rerender(<ConfirmDialog open={false} title="Void?" message="Sure?" onCancel={onCancel} onConfirm={() => {}} />);
  expect(document.body.querySelector(".drawer-overlay")).toBeNull();
});
