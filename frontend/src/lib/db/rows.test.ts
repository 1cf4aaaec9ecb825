import { describe, expect, it } from "vitest";
import type { SqliteValue } from "../native";
import type { Row } from "./connection";
import { cell, rowReader } from "./rows";

// Every value a cell of the bridge can hold, and one a row lacks.
const VALUES: [string, unknown][] = [
  ["a text", "Soda"],
  ["an empty text", ""],
  ["an integer", 12],
  ["a real", 0.16],
  ["NULL", null],
  ["a blob", [1, 2]],
  ["no column", undefined],
];

describe("each kind of cell", () => {
  const accepted = {
    text: ["a text", "an empty text"],
    textOrNull: ["a text", "an empty text", "NULL"],
    number: ["an integer", "a real"],
    numberOrNull: ["an integer", "a real", "NULL"],
  };
  it.each(Object.entries(accepted))("%s takes only what it names", (kind, takes) => {
    const reader = rowReader<{ v: unknown }>({ v: cell[kind as keyof typeof cell] });
    for (const [what, value] of VALUES) {
      const row: Row = value === undefined ? {} : { v: value as SqliteValue };
      if (takes.includes(what)) expect(reader.one(row), what).toEqual({ v: value });
      else
        expect(() => reader.one(row), what).toThrow(
          `Unreadable row: column v is not ${cell[kind as keyof typeof cell].expected}`,
        );
    }
  });
});

describe("a reader", () => {
  const reader = rowReader<{ id: string; phone: string | null }>({ id: cell.text, phone: cell.textOrNull });

  it("keeps the columns it names and drops the others", () => {
    expect(reader.all([{ id: "5", phone: null, pin_hash: "salt:1111" }])).toEqual([{ id: "5", phone: null }]);
    expect(reader.all([])).toEqual([]);
  });

  it("fails on the first row it cannot read, naming the column but not the value", () => {
    const failure = (() => {
      try {
        reader.all([
          { id: "5", phone: null },
          { id: "6", phone: 711000202 },
        ]);
      } catch (error) {
        return error as Error;
      }
    })();
    expect(failure?.message).toBe("Unreadable row: column phone is not a text or NULL");
    expect(failure?.message).not.toContain("711000202");
  });
});
