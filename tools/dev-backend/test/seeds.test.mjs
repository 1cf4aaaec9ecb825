// The seeds: that the demo data holds the cases it promises, that it is the same when seeded twice,
// that the README's account table matches it, and the large catalogue. Seeded straight into a state
// in memory, without servers.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { State } from "../lib/state.mjs";
import { scryptHex, verifyPin } from "../lib/pin-hash.mjs";
import { DEMO_ACCOUNTS, DEMO_STOCK_CASES, DEMO_UNPRICED, seedDemo } from "../lib/seeds/demo.mjs";
import { seedLarge } from "../lib/seeds/large.mjs";

const open = (seed) => State.open({ dir: null, version: "1.0.0", seed });
const rowsOf = (state, table) => [...state.table(table)].map(([id, row]) => ({ id, ...row }));

// Today's local midnight in Nairobi, found through the time-zone database rather than a fixed offset.
function nairobiMidnight(now) {
  const day = new Intl.DateTimeFormat("en-CA", { timeZone: "Africa/Nairobi" }).format(now);
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone: "Africa/Nairobi",
    timeZoneName: "longOffset",
  }).formatToParts(now);
  const offset = parts.find((p) => p.type === "timeZoneName").value.replace("GMT", "") || "+00:00";
  return new Date(`${day}T00:00:00.000${offset}`);
}

describe("demo seed", () => {
  let state;
  const now = new Date();
  before(async () => {
    state = await open((s) => seedDemo(s, { now }));
  });

  const productByName = (name) => rowsOf(state, "products").find((p) => p.name === name);
  const storeByName = (name) => rowsOf(state, "stores").find((s) => s.name === name);

  test("tenants, branches and users", () => {
    const tenants = rowsOf(state, "tenants");
    assert.equal(tenants.length, 2);
    const [shop, kiosk] = tenants;
    assert.ok(shop.receipt_header.length > 0 && shop.receipt_footer.length > 0);
    const stores = rowsOf(state, "stores");
    assert.deepEqual(
      stores.map((s) => Number(s.tenant_id)),
      [Number(shop.id), Number(shop.id), Number(kiosk.id)],
    );
    assert.ok(stores.every((s) => s.timezone === "Africa/Nairobi"));

    const users = rowsOf(state, "users");
    assert.equal(users.length, DEMO_ACCOUNTS.length);
    assert.equal(new Set(users.map((u) => u.phone)).size, users.length);
    assert.ok(
      users.every((u) => /^07\d{8}$/.test(u.phone)),
      "Kenyan phone form",
    );
    for (const [key, check] of [
      ["inactiveCashier", (u) => u.status === "inactive"],
      ["noPinCashier", (u) => u.pin_hash === null && u.status === "active"],
      ["owner", (u) => u.store_id === null && u.role === "owner"],
      ["kioskOwner", (u) => u.store_id === null && u.role === "owner"],
    ]) {
      assert.ok(check(users.find((u) => u.phone === DEMO_ACCOUNTS.find((a) => a.key === key).phone)), key);
    }
    const bare = Object.entries(state.accounts).filter(([, a]) => a.storeAsId);
    assert.equal(bare.length, 1);
    assert.notEqual(state.getRow("users", bare[0][0]).store_id, null);
    for (const name of ["Nyota Duka Kilele", "Nyota Duka Mto"]) {
      const staff = users.filter((u) => u.store_id === Number(storeByName(name).id) && u.status === "active");
      assert.equal(staff.filter((u) => u.role === "manager").length, 1, name);
      assert.ok(staff.filter((u) => u.role === "cashier" && u.pin_hash !== null).length >= 2, name);
    }
  });

  test("every account signs in with its demo credentials, hashed", () => {
    for (const a of DEMO_ACCOUNTS) {
      const [id, row] = [...state.table("users")].find(([, r]) => r.phone === a.phone);
      assert.equal(row.email, a.email);
      assert.ok(verifyPin(a.password, state.accounts[id].passwordHash), `${a.key} password`);
      assert.ok(!JSON.stringify(state.accounts[id]).includes(a.password), `${a.key} password kept plain`);
      if (a.pin !== null) assert.ok(verifyPin(a.pin, row.pin_hash), `${a.key} PIN`);
      assert.match(row.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    }
  });

  test("the catalogue's cases", () => {
    const products = rowsOf(state, "products");
    const shopProducts = products.filter((p) => p.tenant_id === 1);
    assert.ok(shopProducts.length >= 140 && shopProducts.length <= 170, `${shopProducts.length} products`);
    assert.ok(products.filter((p) => p.tenant_id === 2).length >= 10);
    assert.ok(shopProducts.filter((p) => /soda/i.test(p.name)).length > 20);
    assert.deepEqual(
      products.filter((p) => p.sell_price === null).map((p) => p.name),
      [DEMO_UNPRICED],
    );
    assert.ok(products.every((p) => /^\d{13}$/.test(p.barcode)));
    assert.equal(new Set(products.map((p) => p.barcode)).size, products.length);
    assert.deepEqual(new Set(products.map((p) => p.tax_rate)), new Set([0, 0.16]));
    assert.ok(products.some((p) => /^Unga/.test(p.name) && p.tax_rate === 0));
    assert.deepEqual(new Set(shopProducts.map((p) => p.max_discount_percent)), new Set([10, 0, null]));
    assert.ok(shopProducts.some((p) => p.is_bundle === 1));
    const overrides = rowsOf(state, "store_product_overrides");
    assert.ok(overrides.length > 0 && overrides.every((o) => state.getRow("products", o.product_id)));
  });

  test("stock of exactly 2, 2.5, none and below zero", () => {
    const kilele = Number(storeByName("Nyota Duka Kilele").id);
    const movements = rowsOf(state, "stock_movements");
    for (const [name, expected] of Object.entries(DEMO_STOCK_CASES)) {
      const product = Number(productByName(name).id);
      const own = movements.filter((m) => m.product_id === product);
      if (expected === null) {
        assert.equal(own.length, 0, name);
        continue;
      }
      const stock = own.filter((m) => m.store_id === kilele).reduce((sum, m) => sum + m.quantity_delta, 0);
      assert.equal(stock, expected, name);
      if (expected < 0)
        assert.deepEqual(
          own.map((m) => m.reason),
          ["receive", "adjust"],
          name,
        );
    }
  });

  test("customers", () => {
    const customers = rowsOf(state, "customers").filter((c) => c.tenant_id === 1);
    assert.equal(customers.length, 30);
    assert.equal(new Set(customers.map((c) => c.phone)).size, 30);
    assert.ok(customers.some((c) => /^[A-Z]/.test(c.name)) && customers.some((c) => /^[a-z]/.test(c.name)));
  });

  test("two weeks of sales with their lines and stock, around midnight too", () => {
    const orders = rowsOf(state, "orders");
    const lines = rowsOf(state, "orders_line_items");
    const movements = rowsOf(state, "stock_movements");
    const midnight = nairobiMidnight(now);
    for (const name of ["Nyota Duka Kilele", "Nyota Duka Mto"]) {
      const own = orders.filter((o) => o.store_id === Number(storeByName(name).id));
      assert.deepEqual(new Set(own.map((o) => o.tender_type)), new Set(["cash", "mpesa", "credit"]), name);
      const days = new Set(
        own.filter((o) => o.created_at < midnight.toISOString()).map((o) => o.created_at.slice(0, 10)),
      );
      assert.ok(days.size >= 14, `${name}: sales on ${days.size} past days`);
    }
    assert.ok(orders.filter((o) => o.created_at < midnight.toISOString() && o.status === "completed").length >= 10);
    assert.ok(orders.some((o) => o.tender_type === "credit" && o.payment_status === "pending"));
    assert.ok(orders.some((o) => o.tender_type === "credit" && o.payment_status === "paid" && o.settled_at !== null));
    const voided = orders.filter((o) => o.status === "voided");
    assert.equal(voided.length, 1);
    assert.ok(movements.some((m) => m.reason === "void" && m.related_order_id === voided[0].id));

    assert.ok(
      orders.some((o) => o.created_at === midnight.toISOString()),
      "a sale at local midnight",
    );
    assert.ok(
      orders.some((o) => o.created_at === new Date(midnight.getTime() - 1).toISOString()),
      "a sale 1 ms before",
    );
    assert.ok(
      lines.some((l) => state.getRow("products", l.product_id) === null),
      "a line of a product not in the catalogue",
    );

    for (const order of orders) {
      const own = lines.filter((l) => l._parent_id === order.id);
      assert.ok(own.length > 0, order.id);
      const total = own.reduce((sum, l) => sum + Math.round((l.quantity * l.unit_price - l.discount) * 100), 0);
      assert.equal(Math.round(order.total * 100), total, `${order.id} total`);
      for (const line of own) {
        const sale = state.getRow("stock_movements", `${order.id}:sale:${line._order}`);
        assert.deepEqual(
          [sale?.reason, sale?.quantity_delta, sale?.product_id],
          ["sale", -line.quantity, line.product_id],
        );
      }
    }
    assert.ok(
      orders.every((o) => o.created_at <= now.toISOString()),
      "no sale after the moment of seeding",
    );
  });

  test("seeded twice at the same moment, the same rows", async () => {
    const again = await open((s) => seedDemo(s, { now }));
    for (const table of state.rows.keys()) {
      assert.deepEqual(Object.fromEntries(again.table(table)), Object.fromEntries(state.table(table)), table);
    }
    assert.deepEqual(again.shifts, state.shifts);
    assert.deepEqual(again.accounts, state.accounts);
  });

  test("the README lists every demo account", () => {
    const readme = readFileSync(new URL("../README.md", import.meta.url), "utf8");
    const rows = readme
      .split("\n")
      .filter((line) => line.startsWith("|"))
      .map((line) => line.split("|").map((cell) => cell.trim().replace(/`/g, "")));
    for (const a of DEMO_ACCOUNTS) {
      const row = rows.find((cells) => cells.includes(a.phone));
      assert.ok(row, a.key);
      for (const value of [a.name, a.pin ?? "—", a.email, a.password, a.role, a.branch ?? "—"])
        assert.ok(row.includes(value), `${a.key}: ${value}`);
    }
  });

  test("the project README's sign-in table names demo accounts with their own PINs", () => {
    const readme = readFileSync(new URL("../../../README.md", import.meta.url), "utf8");
    const rows = readme
      .split("\n")
      .filter((line) => /^\| .* \| `07\d{8}` \|/.test(line))
      .map((line) => line.split("|").map((cell) => cell.trim().replace(/`/g, "")));
    assert.ok(rows.length >= 3);
    for (const cells of rows) {
      const a = DEMO_ACCOUNTS.find((account) => cells.includes(account.phone));
      assert.ok(
        a && a.status !== "inactive" && cells.includes(a.pin) && cells.includes(a.name) && cells.includes(a.role),
        cells.join("|"),
      );
    }
  });
});

describe("large seed", () => {
  test("the demo's people and a generated catalogue, the same every time", async () => {
    const now = new Date();
    const state = await open((s) => seedLarge(s, { products: 3000, now }));
    assert.equal(state.table("users").size, DEMO_ACCOUNTS.length);
    assert.equal(state.table("stores").size, 3);
    const products = rowsOf(state, "products");
    assert.equal(products.length, 3000);
    assert.ok(products.every((p) => p.tenant_id === 1 && /^\d{13}$/.test(p.barcode) && p.sell_price > 0));
    assert.equal(new Set(products.map((p) => p.barcode)).size, 3000);
    const stocked = new Set(rowsOf(state, "stock_movements").map((m) => m.product_id)).size;
    assert.ok(stocked > 600 && stocked < 1500, `${stocked} stocked`);
    const again = await open((s) => seedLarge(s, { products: 3000, now }));
    assert.deepEqual(Object.fromEntries(again.table("products")), Object.fromEntries(state.table("products")));
  });
});

test("scrypt gives the published test vector", () => {
  assert.equal(
    scryptHex("pleaseletmein", "SodiumChloride", 64, { N: 16384, r: 8, p: 1 }),
    "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887",
  );
});
