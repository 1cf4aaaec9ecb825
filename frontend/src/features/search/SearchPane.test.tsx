// @vitest-environment happy-dom
// The search pane on a database whose answers the test releases, in any order.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Row } from "../../lib/db";
import type { ProductHit } from "../../lib/types";
import { heldDatabase, type HeldQuery } from "../../testing/fakeDatabase";
import { PRODUCT_SEARCH_SQL } from "./productSearch";
import { SearchPane } from "./SearchPane";

const row = (id: string, name: string, stock = 5, price: number | null = 70): Row => ({
  id,
  name,
  sku: `ND-${id}`,
  barcode: `6160000000${id}`,
  sell_price: price,
  tax_rate: 0.16,
  max_discount_percent: 10,
  stock_on_hand: stock,
});

let queries: HeldQuery[];
let onAdd: ReturnType<typeof vi.fn<(hit: ProductHit) => boolean>>;

function show(storeId: number | null = 1) {
  const held = heldDatabase((fn) => act(fn));
  queries = held.queries;
  onAdd = vi.fn<(hit: ProductHit) => boolean>(() => true);
  return render(<SearchPane db={held.db} tenantId={1} storeId={storeId} onAdd={onAdd} />);
}

const box = () => screen.getByPlaceholderText("Scan barcode or search by name/SKU...") as HTMLInputElement;
const typeText = (text: string) => fireEvent.change(box(), { target: { value: text } });
const cards = () => [...document.querySelectorAll(".product-card-name")].map((el) => el.textContent);
const state = () => document.querySelector(".pane-empty-state-title")?.textContent ?? null;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

it("each change of the text queries at once with the trimmed text; blanks query nothing", () => {
  show(4);
  expect(document.activeElement).toBe(box());
  typeText("   ");
  expect(queries).toEqual([]);
  expect(state()).toBe("Ready to sell");
  typeText(" So");
  typeText(" Sod ");
  expect(queries.map((q) => [q.sql, q.params])).toEqual([
    [PRODUCT_SEARCH_SQL, [4, 1, "%So%", "So", "%So%"]],
    [PRODUCT_SEARCH_SQL, [4, 1, "%Sod%", "Sod", "%Sod%"]],
  ]);
});

it.each([
  ["the latest answers last", [0, 1]],
  ["the latest answers first", [1, 0]],
])("only the latest text's rows show: %s", async (_order, releases) => {
  show();
  typeText("s");
  typeText("soda");
  const answers = [[row("1", "Salt 1kg"), row("2", "Soda Cola 500ml")], [row("2", "Soda Cola 500ml")]];
  for (const k of releases) await queries[k].answer(answers[k]);
  expect(cards()).toEqual(["Soda Cola 500ml"]);
  // Whatever arrives late for an earlier text, or after the box was emptied, changes nothing.
  typeText("");
  expect(state()).toBe("Ready to sell");
  typeText("xyz");
  await queries[2].answer([]);
  expect(state()).toBe("No products match \u201cxyz\u201d");
});

it("a failed search leaves the last rows on screen", async () => {
  show();
  typeText("soda");
  await queries[0].answer([row("2", "Soda Cola 500ml")]);
  typeText("sodax");
  await queries[1].fail("SQLite: database is locked");
  expect(cards()).toEqual(["Soda Cola 500ml"]);
  expect(console.warn).toHaveBeenCalledWith("[Ostrel]: Product search failed", "SQLite: database is locked");
});

it("Enter adds the first hit and empties the box; without hits, or when the add is refused, it does nothing else", async () => {
  show();
  typeText("zzz");
  await queries[0].answer([]);
  fireEvent.keyDown(box(), { key: "Enter" });
  expect(onAdd).not.toHaveBeenCalled();
  typeText("Soda");
  await queries[1].answer([row("1", "Soda Cola 500ml"), row("3", "Soda Orange 500ml")]);
  onAdd.mockReturnValueOnce(false);
  fireEvent.keyDown(box(), { key: "Enter" });
  expect(box().value).toBe("Soda");
  fireEvent.keyDown(box(), { key: "Enter" });
  expect(onAdd.mock.calls.map(([hit]) => hit.id)).toEqual(["1", "1"]);
  expect(box().value).toBe("");
  expect(cards()).toEqual([]);
  expect(state()).toBe("Ready to sell");
});

// The text stays, selected: the scanner's next code replaces it instead of being appended to it.
it.each([
  ["the answer already in", true],
  ["the answer still on its way", false],
])("Enter without hits selects the text and changes nothing else: %s", async (_when, answeredFirst) => {
  show();
  typeText("soda");
  await queries[0].answer([row("1", "Soda Cola 500ml")]);
  typeText("6160000000999");
  if (answeredFirst) await queries[1].answer([]);
  fireEvent.keyDown(box(), { key: "Enter" });
  if (!answeredFirst) await queries[1].answer([]);
  expect([box().value, box().selectionStart, box().selectionEnd]).toEqual(["6160000000999", 0, 13]);
  expect(onAdd).not.toHaveBeenCalled();
  expect(cards()).toEqual([]);
  expect(state()).toBe("No products match \u201c6160000000999\u201d");
});

// A scanner's keys come faster than the answers: when its Enter arrives, what shows may be the hits
// of an earlier text.
describe("a scanner's Enter before the answer to its code", () => {
  it("waits for that answer and adds its first hit, not one of the hits still showing", async () => {
    show();
    typeText("soda");
    await queries[0].answer([row("1", "Soda Cola 500ml")]);
    typeText("soda6160000000123");
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(onAdd).not.toHaveBeenCalled();
    expect(cards()).toEqual(["Soda Cola 500ml"]);
    await queries[1].answer([row("123", "Thermos Flask 1L")]);
    expect(onAdd.mock.calls.map(([hit]) => hit.name)).toEqual(["Thermos Flask 1L"]);
    expect(box().value).toBe("");
  });

  it("adds nothing when that answer is empty or fails", async () => {
    show();
    typeText("soda");
    await queries[0].answer([row("1", "Soda Cola 500ml")]);
    typeText("sodax");
    fireEvent.keyDown(box(), { key: "Enter" });
    await queries[1].answer([]);
    typeText("sodaxy");
    fireEvent.keyDown(box(), { key: "Enter" });
    await queries[2].fail("SQLite: interrupted");
    expect(onAdd).not.toHaveBeenCalled();
    expect(box().value).toBe("sodaxy");
  });

  it("is forgotten when typing goes on", async () => {
    show();
    typeText("616");
    fireEvent.keyDown(box(), { key: "Enter" });
    typeText("6161");
    await queries[0].answer([row("1", "Soda Cola 500ml")]);
    await queries[1].answer([row("2", "Soda Orange 500ml")]);
    expect(onAdd).not.toHaveBeenCalled();
    expect(cards()).toEqual(["Soda Orange 500ml"]);
    // Once the answer is in, Enter adds at once.
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(onAdd.mock.calls.map(([hit]) => hit.name)).toEqual(["Soda Orange 500ml"]);
  });
});

it("cards: out of stock and unpriced ones are disabled; a click adds the hit as read", async () => {
  show();
  typeText("a");
  await queries[0].answer([
    row("1", "Umbrella Large", 0),
    row("2", "Charcoal Bag 4kg", -3),
    row("3", "Sukuma Wiki", 8, null),
    row("4", "Sugar Loose (kg)", 2.5, 190),
  ]);
  const shown = [...document.querySelectorAll<HTMLButtonElement>(".product-card")].map((card) => ({
    classes: card.className,
    disabled: card.disabled,
    price: card.querySelector(".product-card-price")!.textContent,
    stock: card.querySelector(".product-card-stock")!.textContent,
    stockClasses: card.querySelector(".product-card-stock")!.className,
  }));
  expect(shown).toEqual([
    {
      classes: "product-card is-out-of-stock",
      disabled: true,
      price: "70.00",
      stock: "Out of stock",
      stockClasses: "product-card-stock is-out",
    },
    {
      classes: "product-card is-out-of-stock",
      disabled: true,
      price: "70.00",
      stock: "Out of stock",
      stockClasses: "product-card-stock is-out",
    },
    {
      classes: "product-card is-unpriced",
      disabled: true,
      price: "No price",
      stock: "8 in stock",
      stockClasses: "product-card-stock",
    },
    {
      classes: "product-card",
      disabled: false,
      price: "190.00",
      stock: "2.5 in stock",
      stockClasses: "product-card-stock",
    },
  ]);
  fireEvent.click(screen.getByText("Sugar Loose (kg)"));
  expect(onAdd).toHaveBeenCalledWith({
    id: "4",
    name: "Sugar Loose (kg)",
    sku: "ND-4",
    barcode: "61600000004",
    sell_price: 190,
    tax_rate: 0.16,
    max_discount_percent: 10,
    stock_on_hand: 2.5,
  });
});

it("without a store it asks for a branch, whatever was found", async () => {
  const { rerender } = show(1);
  typeText("soda");
  await queries[0].answer([row("2", "Soda Cola 500ml")]);
  const held = heldDatabase((fn) => act(fn));
  rerender(<SearchPane db={held.db} tenantId={1} storeId={null} onAdd={onAdd} />);
  expect(state()).toBe("Select a branch to start selling");
  expect(document.querySelector(".pane-empty-state-hint")!.textContent).toBe(
    "Use the branch switcher at the top of the screen to pick a store.",
  );
  // A change of store empties the box.
  expect(box().value).toBe("");
});
