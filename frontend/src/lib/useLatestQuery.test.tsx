// @vitest-environment happy-dom
// The guard every screen drops its stale answers with: what happens between a request's start and its
// answer decides whether the answer still counts.
import { cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { useLatestAnswer } from "./useLatestQuery";

afterEach(cleanup);

describe("useLatestAnswer", () => {
  const db = { name: "the page's database" };
  type View = ReturnType<typeof mount>;
  const mount = () =>
    renderHook(({ key }: { key: unknown[] }) => useLatestAnswer(key), { initialProps: { key: [db, 1] } });

  it.each<[string, (view: View) => void, boolean]>([
    ["nothing", () => {}, true],
    ["a render with the same members", (view) => view.rerender({ key: [db, 1] }), true],
    ["another member", (view) => view.rerender({ key: [db, 2] }), false],
    ["another object with the same content", (view) => view.rerender({ key: [{ ...db }, 1] }), false],
    ["a member and back again", (view) => (view.rerender({ key: [db, 2] }), view.rerender({ key: [db, 1] })), true],
    ["a later start", (view) => void view.result.current(), false],
    ["the component going", (view) => view.unmount(), false],
  ])("after %s the answer counts: %s", (_what, meanwhile, counts) => {
    const view = mount();
    const isLatest = view.result.current();
    meanwhile(view);
    expect(isLatest()).toBe(counts);
  });

  it("the later of two starts counts, and stays stable across renders", () => {
    const view = mount();
    const start = view.result.current;
    const first = start();
    view.rerender({ key: [db, 1] });
    expect(view.result.current).toBe(start);
    const second = start();
    expect([first(), second()]).toEqual([false, true]);
  });
});
