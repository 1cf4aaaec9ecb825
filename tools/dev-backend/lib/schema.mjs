// The till's synchronised tables, read from app-schema.json (the page's schema as JSON).
import { readFileSync } from "node:fs";

export const APP_SCHEMA_TEXT = readFileSync(new URL("../app-schema.json", import.meta.url), "utf8");
export const APP_SCHEMA = JSON.parse(APP_SCHEMA_TEXT);
export const APP_TABLES = APP_SCHEMA.tables.map((t) => t.name);
export const COLUMNS = new Map(APP_SCHEMA.tables.map((t) => [t.name, t.columns.map((c) => c.name)]));

// A row of `table` with every declared column: the given values, null for the others.
export function fullRow(table, values) {
  const row = {};
  for (const column of COLUMNS.get(table)) row[column] = values[column] ?? null;
  return row;
}
