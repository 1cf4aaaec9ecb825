// @vitest-environment happy-dom
import { act, cleanup, render, screen } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OUTSIDE_PROVIDER, ToastProvider, useToast, type ShowToast, type ToastVariant } from "./Toasts";

let show: ShowToast;
let renders: ShowToast[];

function Raiser() {
  const { showToast } = useToast();
  const [, setTick] = useState(0);
  renders.push(showToast);
  useEffect(() => {
    show = showToast;
  });
  // Re-renders once more on its own: the function must stay the same across renders.
  useEffect(() => setTick(1), []);
  return null;
}

const shown = () =>
  [...document.querySelectorAll(".toast-stack > *")].map((el) => `${el.className}: ${el.textContent}`);

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    renders = [];
    render(
      <ToastProvider>
        <Raiser />
      </ToastProvider>,
    );
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("three raised within a second show in order and each goes 4 s after its own start", () => {
    const raise = (message: string, variant?: ToastVariant) => act(() => show(message, variant));
    raise("Sale completed", "success");
    act(() => void vi.advanceTimersByTime(400));
    raise("Printer offline", "error");
    act(() => void vi.advanceTimersByTime(500));
    raise("Synced");
    expect(shown()).toEqual([
      "toast-item toast-success: Sale completed",
      "toast-item toast-error: Printer offline",
      "toast-item toast-info: Synced",
    ]);
    // Timeline from the first toast: gone at 4000, 4400 and 4900 ms.
    const steps: [number, string[]][] = [
      [3099, ["Sale completed", "Printer offline", "Synced"]],
      [1, ["Printer offline", "Synced"]],
      [399, ["Printer offline", "Synced"]],
      [1, ["Synced"]],
      [500, []],
    ];
    for (const [ms, messages] of steps) {
      act(() => void vi.advanceTimersByTime(ms));
      expect(shown().map((line) => line.split(": ")[1])).toEqual(messages);
    }
  });

  it("the stack is a polite live region and shows the message as plain text", () => {
    act(() => show("<b>not bold</b>", "error"));
    const stack = document.querySelector(".toast-stack")!;
    expect(stack.getAttribute("aria-live")).toBe("polite");
    expect(screen.getByText("<b>not bold</b>").children.length).toBe(0);
  });

  it("a toast still showing when the provider goes leaves no timer behind", () => {
    act(() => show("Sale completed", "success"));
    act(() => void vi.advanceTimersByTime(1000));
    act(() => show("Printer offline", "error"));
    expect(vi.getTimerCount()).toBe(2);
    cleanup();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("showToast stays one function for the provider's life", () => {
    act(() => show("again"));
    expect(renders.length).toBeGreaterThan(1);
    expect(new Set(renders).size).toBe(1);
  });
});

it("useToast outside the provider fails with its text", () => {
  const spy = vi.spyOn(console, "error").mockImplementation(() => {});
  function Lonely() {
    useToast();
    return null;
  }
  expect(() => render(<Lonely />)).toThrow(OUTSIDE_PROVIDER);
  spy.mockRestore();
  cleanup();
});
