import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { appSchema } from "./appSchema";
import { Schema, Table } from "./schema";

// Member order matters to the native side's reader only in that it must be stable, but a reordered
// document would change the installed schema's text: compare the JSON texts, not parsed objects.
describe("appSchema", () => {
  it("serialises to the golden document, member order included", () => {
    const golden = JSON.parse(readFileSync(new URL("./testdata/appSchema.golden.json", import.meta.url), "utf8"));
    expect(JSON.stringify(appSchema)).toBe(JSON.stringify(golden));
  });
});

describe("Table options", () => {
  it.each([
    [
      {},
      {
        local_only: false,
        insert_only: false,
        include_old: false,
        include_old_only_when_changed: false,
        include_metadata: false,
        ignore_empty_update: false,
      },
    ],
    [{ trackPrevious: true }, { include_old: true, include_old_only_when_changed: false }],
    [{ trackPrevious: { columns: ["a"] } }, { include_old: ["a"], include_old_only_when_changed: false }],
    [{ trackPrevious: { onlyWhenChanged: true } }, { include_old: true, include_old_only_when_changed: true }],
    [
      { localOnly: true, insertOnly: true, trackMetadata: true, ignoreEmptyUpdates: true },
      { local_only: true, insert_only: true, include_metadata: true, ignore_empty_update: true },
    ],
    [{ viewName: "v" }, { name: "t", view_name: "v" }],
  ])("%j", (options, expected) => {
    const json = new Schema({ t: new Table({ a: "TEXT" }, options) }).toJSON().tables[0];
    expect(json).toMatchObject(expected);
  });

  it("types index columns by their declaration, TEXT when undeclared, and reads a leading minus as descending", () => {
    const json = new Table({ n: "INTEGER" }, { indexes: { i: ["-n", "id"] } }).toJSON("t");
    expect(json.indexes).toEqual([
      {
        name: "i",
        columns: [
          { name: "n", ascending: false, type: "INTEGER" },
          { name: "id", ascending: true, type: "TEXT" },
        ],
      },
    ]);
  });
});
