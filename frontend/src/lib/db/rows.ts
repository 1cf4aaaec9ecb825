// Typed readers of result rows. A reader names each column a screen reads and the kind of value it
// must hold there; a row that holds something else fails the read as a failed query would, so no
// screen goes on with a value it was not written for (a NULL total that it formats, a status that is
// a number). The row a reader gives holds the columns it names and nothing else.
//
//   const readSale = rowReader<RecentSale>({ id: cell.text, total: cell.number, created_at: cell.textOrNull });
//   const sales = readSale.all(await db.getAll(RECENT_SALES_SQL, [storeId]));
import type { Row } from "./connection";

export interface Column<T> {
  // What the column must hold, as the failure names it.
  readonly expected: string;
  readonly accepts: (value: unknown) => value is T;
}

const column = <T>(expected: string, accepts: (value: unknown) => boolean): Column<T> => ({
  expected,
  accepts: accepts as (value: unknown) => value is T,
});

export const cell = {
  text: column<string>("a text", (v) => typeof v === "string"),
  textOrNull: column<string | null>("a text or NULL", (v) => v === null || typeof v === "string"),
  number: column<number>("a number", (v) => typeof v === "number"),
  numberOrNull: column<number | null>("a number or NULL", (v) => v === null || typeof v === "number"),
};

export type Columns<T> = { [K in keyof T]-?: Column<T[K]> };

// A row as a statement gives it, or any record of the same shape (a product copied into a held cart).
type RowLike = Row | Readonly<Record<string, unknown>>;

export interface RowReader<T> {
  one(row: RowLike): T;
  all(rows: readonly RowLike[]): T[];
}

// The failure names the column and what it should hold, never the value found: rows hold
// customers' names and phone numbers.
export function rowReader<T>(columns: Columns<T>): RowReader<T> {
  const named = Object.entries(columns) as [string, Column<unknown>][];
  const one = (row: RowLike): T => {
    const read: Record<string, unknown> = {};
    for (const [name, col] of named) {
      const value = row[name];
      if (!col.accepts(value)) throw new Error(`Unreadable row: column ${name} is not ${col.expected}`);
      read[name] = value;
    }
    return read as T;
  };
  return { one, all: (rows) => rows.map(one) };
}
