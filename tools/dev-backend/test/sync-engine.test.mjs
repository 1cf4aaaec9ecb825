// The real engine reads whole streams of the sync service: every line a plain client read, in
// either framing, is handed to ostrel_control in one SQL script for ostrel-sql, and the rows in the
// engine's views must then be the data set's current rows, with every checkpoint validated and
// applied. OSTREL_SQL names the ostrel-sql binary (ctest sets it).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { APP_SCHEMA, APP_TABLES, fullRow } from "../lib/schema.mjs";
import { NDJSON, BSON_STREAM, openSyncStream, countKind } from "../testing/sync-client.mjs";
import { plainRequest } from "../testing/plain-http.mjs";
import { Dataset, startTestBackend, syncToken } from "../testing/sync-fixture.mjs";

const OSTREL_SQL = process.env.OSTREL_SQL;
const skip = OSTREL_SQL
  ? false
  : "OSTREL_SQL is not set: it names the ostrel-sql binary (build target ostrel-sql; ctest sets it)";
const FRAMINGS = [
  ["ndjson", NDJSON],
  ["bson", BSON_STREAM],
];
const sql = (text) => `'${text.replaceAll("'", "''")}'`;

// Runs the lines through the engine and answers the rows of `tables` as the views show them
// (table -> array of row objects with their id, ordered by id) and every line that ostrel-sql
// printed.
async function throughEngine(schema, framing, raw, tables) {
  const dir = mkdtempSync(join(tmpdir(), "devbe-sync-engine-"));
  try {
    const schemaText = JSON.stringify(schema);
    const script = [
      "BEGIN;",
      "SELECT ostrel_init();",
      "UPDATE ot_kv SET value = 'till-1' WHERE key = 'client_id';",
      `SELECT ostrel_replace_schema(${sql(schemaText)});`,
      `SELECT 'ANSWER ' || ostrel_control('start', ${sql(JSON.stringify({ schema }))});`,
      ...raw.map((bytes) =>
        framing === "bson"
          ? `SELECT 'ANSWER ' || ostrel_control('line_binary', X'${bytes.toString("hex")}');`
          : `SELECT 'ANSWER ' || ostrel_control('line_text', ${sql(bytes.toString("utf8").replace(/\n$/, ""))});`,
      ),
      ...tables.map((table) => {
        const pairs = ["'id', id", ...COLUMNS_OF(schema, table).map((c) => `'${c}', "${c}"`)].join(", ");
        return `SELECT 'ROWS ${table} ' || json_group_array(json_object(${pairs})) FROM (SELECT * FROM "${table}" ORDER BY id);`;
      }),
      "COMMIT;",
    ].join("\n");
    const file = join(dir, "stream.sql");
    writeFileSync(file, script);
    const { stdout } = await promisify(execFile)(OSTREL_SQL, [":memory:", file], { maxBuffer: 256 * 1024 * 1024 });
    const out = stdout.split("\n");
    const rows = {};
    for (const line of out.filter((l) => l.startsWith("ROWS "))) {
      const [, table, ...rest] = line.split(" ");
      rows[table] = JSON.parse(rest.join(" "));
    }
    return { out, rows, answers: out.filter((l) => l.startsWith("ANSWER ")).map((l) => JSON.parse(l.slice(7))) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const COLUMNS_OF = (schema, table) => schema.tables.find((t) => t.name === table).columns.map((c) => c.name);

// The checks every run makes: nothing refused, no checksum failure, every checkpoint applied.
function assertApplied(result, lines) {
  const failures = result.out.filter((l) => l.includes("ERR(") || l.includes("Checksums didn't match"));
  assert.deepEqual(failures, []);
  const logged = result.answers
    .flat()
    .filter((a) => a.LogLine)
    .map((a) => a.LogLine);
  assert.deepEqual(
    logged.filter((l) => l.severity !== "DEBUG" && l.severity !== "INFO"),
    [],
  );
  assert.deepEqual(
    result.answers.flat().filter((a) => a.CloseSyncStream),
    [],
  );
  const messages = logged.map((l) => l.line);
  const applied = messages.filter((m) => m === "Validated and applied checkpoint").length;
  assert.equal(applied, countKind(lines, "checkpoint_complete"), messages.join("\n"));
  assert.ok(applied > 0);
}

// The rows a data set's operations leave, per table, as the engine's views would show them.
function expectedRows(rows, tables, schema) {
  const out = Object.fromEntries(tables.map((t) => [t, []]));
  for (const [key, data] of rows) {
    const [table, id] = key.split("/");
    const value = JSON.parse(data);
    const row = { id };
    for (const c of COLUMNS_OF(schema, table)) row[c] = value[c] ?? null;
    out[table].push(row);
  }
  for (const list of Object.values(out)) list.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return out;
}

// What a till of one tenant and branch may read: its tenant's rows, its catalogue, its own branch's
// rows (as "table/id/null" -> row JSON, the keys expectedRows reads).
function visibleRows(state, tenant, store) {
  const readable = (table, id, row) => {
    if (table === "tenants") return id === String(tenant);
    if (table === "orders_line_items") return state.getRow("orders", row._parent_id)?.store_id === store;
    if (["stock_movements", "orders"].includes(table)) return row.store_id === store;
    return row.tenant_id === tenant;
  };
  const visible = new Map();
  for (const table of APP_TABLES) {
    for (const [id, row] of state.table(table))
      if (readable(table, id, row)) visible.set(`${table}/${id}/null`, JSON.stringify(row));
  }
  return visible;
}

const ITEM_COLUMNS = [
  { name: "name", type: "TEXT" },
  { name: "qty", type: "INTEGER" },
  { name: "note", type: "TEXT" },
];
const SCHEMA = {
  tables: [
    { name: "items", columns: ITEM_COLUMNS },
    { name: "things", columns: ITEM_COLUMNS },
  ],
  raw_tables: [],
};

test(
  "the engine applies a generated data set's whole stream, with its diffs, in both framings",
  { skip },
  async (t) => {
    for (const [framing, accept] of FRAMINGS) {
      await t.test(framing, async () => {
        const backend = await startTestBackend();
        t.after(() => backend.close());
        const set = new Dataset(
          backend.state,
          [
            ["a", 1],
            ["b", 3],
            ["c", 2],
          ],
          { perLine: 25 },
        );
        set.generate(300, { seed: 21, tables: ["items", "things"] });
        assert.ok(backend.state.compact() > 0);
        backend.state.rewrite("b");

        const stream = openSyncStream(backend.ports.sync, {
          token: syncToken(backend),
          accept,
          framing,
          request: { client_id: "till-1" },
        });
        t.after(() => stream.close());
        assert.ok(await stream.until("checkpoint_complete", 1));
        // While the stream is open: more operations, a compaction, a rewrite, a write checkpoint.
        set.generate(80, { seed: 22, tables: ["items", "things"] });
        assert.ok(await stream.until("checkpoint_complete", 2));
        backend.state.compact();
        backend.state.rewrite("c");
        assert.ok(await stream.until("checkpoint_complete", 3));
        const wc = plainRequest(backend.ports.sync, {
          path: "/write-checkpoint2.json?client_id=till-1",
          headers: { Authorization: `Token ${syncToken(backend)}` },
        });
        await wc.whole();
        assert.ok(await stream.until("checkpoint_complete", 4));
        stream.close();
        assert.deepEqual(stream.model.failures(), []);

        const tables = ["items", "things"];
        const result = await throughEngine(SCHEMA, framing, stream.raw, tables);
        assertApplied(result, stream.lines);
        const expected = expectedRows(set.allRows(), tables, SCHEMA);
        assert.ok(expected.items.length > 20 && expected.things.length > 20);
        assert.deepEqual(result.rows, expected);
      });
    }
  },
);

test(
  "the engine applies a stream of the app's tables routed to their buckets by tenant and branch",
  { skip },
  async (t) => {
    for (const [framing, accept] of FRAMINGS) {
      await t.test(framing, async () => {
        const backend = await startTestBackend();
        t.after(() => backend.close());
        const state = backend.state;
        const put = (table, id, values) => state.putRow(table, id, fullRow(table, values));
        const stamp = "2026-01-05T10:00:00.000Z";
        for (const tenant of [1, 2])
          put("tenants", tenant, {
            name: `Tenant ${tenant}`,
            receipt_header: "Thank you",
            updated_at: stamp,
            created_at: stamp,
          });
        for (const [id, tenant] of [
          [10, 1],
          [11, 1],
          [20, 2],
        ])
          put("stores", id, { tenant_id: tenant, name: `Store ${id}`, timezone: "Africa/Nairobi", created_at: stamp });
        for (const [id, tenant, store] of [
          [100, 1, 10],
          [101, 1, 11],
          [200, 2, 20],
        ])
          put("users", id, {
            tenant_id: tenant,
            store_id: store,
            role: "cashier",
            name: `User ${id}`,
            status: "active",
          });
        for (let p = 1; p <= 40; p++) {
          put("products", p, {
            tenant_id: p % 4 === 0 ? 2 : 1,
            sku: `SKU-${p}`,
            name: `Product ${p}`,
            sell_price: 10 + p / 4,
            tax_rate: 0.16,
            is_bundle: p % 7 === 0 ? 1 : 0,
          });
        }
        state.patchRow("products", 3, { sell_price: 99.5 });
        state.removeRow("products", 5);
        put("customers", 1, { tenant_id: 1, name: "Wanjiru", phone: "+254700000001", loyalty_points: 12 });
        for (const [id, store] of [
          ["o-1", 10],
          ["o-2", 11],
          ["o-3", 10],
        ]) {
          put("orders", id, {
            tenant_id: 1,
            store_id: store,
            terminal: "T1",
            total: 120,
            status: "paid",
            created_offline: 0,
          });
          put("orders_line_items", `${id}-1`, {
            _parent_id: id,
            _order: 1,
            product_id: 1,
            quantity: 2,
            unit_price: 60,
          });
        }
        put("stock_movements", "m-1", {
          tenant_id: 1,
          store_id: 10,
          product_id: 1,
          quantity_delta: -2,
          reason: "sale",
        });
        put("stock_movements", "m-2", {
          tenant_id: 1,
          store_id: 11,
          product_id: 2,
          quantity_delta: 5,
          reason: "delivery",
        });
        state.compact();

        // A till of tenant 1 in store 10.
        const token = syncToken(backend, { tenant: 1, store: 10 });
        const stream = openSyncStream(backend.ports.sync, { token, accept, framing });
        t.after(() => stream.close());
        assert.ok(await stream.until("checkpoint_complete"));
        state.patchRow("products", 1, { sell_price: 11.75 });
        put("orders", "o-4", { tenant_id: 1, store_id: 10, terminal: "T2", total: 5, status: "paid" });
        state.removeRow("stock_movements", "m-1");
        assert.ok(await stream.until("checkpoint_complete", 2));
        stream.close();

        const result = await throughEngine(APP_SCHEMA, framing, stream.raw, APP_TABLES);
        assertApplied(result, stream.lines);
        const expected = expectedRows(visibleRows(state, 1, 10), APP_TABLES, APP_SCHEMA);
        assert.deepEqual(
          expected.orders.map((r) => r.id),
          ["o-1", "o-3", "o-4"],
        );
        assert.equal(expected.products.length, 29);
        assert.deepEqual(result.rows, expected);
      });
    }
  },
);

test("the engine applies the demo store's whole stream for a branch's till, in both framings", { skip }, async (t) => {
  for (const [framing, accept] of FRAMINGS) {
    await t.test(framing, async () => {
      const backend = await startTestBackend({ seed: "demo" });
      t.after(() => backend.close());
      const state = backend.state;
      const kilele = Number([...state.table("stores")].find(([, row]) => row.name === "Nyota Duka Kilele")[0]);
      const stream = openSyncStream(backend.ports.sync, {
        token: syncToken(backend, { tenant: 1, store: kilele }),
        accept,
        framing,
      });
      t.after(() => stream.close());
      assert.ok(await stream.until("checkpoint_complete"));
      stream.close();

      const result = await throughEngine(APP_SCHEMA, framing, stream.raw, APP_TABLES);
      assertApplied(result, stream.lines);
      const expected = expectedRows(visibleRows(state, 1, kilele), APP_TABLES, APP_SCHEMA);
      assert.ok(expected.products.length > 100 && expected.orders.length > 50 && expected.users.length > 5);
      assert.deepEqual(result.rows, expected);
    });
  }
});
