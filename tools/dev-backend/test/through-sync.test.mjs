// What a till sees come back through synchronisation after it talks to the store back end: an
// uploaded sale with its server times, lines and sale movements; a void with the stock put back; a
// settlement; a created customer; and write checkpoints in that client's checkpoints.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { startBackend } from "../lib/backend.mjs";
import { DEMO_ACCOUNTS } from "../lib/seeds/demo.mjs";
import { NDJSON, openSyncStream } from "../testing/sync-client.mjs";

let backend;
before(async () => {
  backend = await startBackend({ ports: { api: 0, sync: 0, control: 0, printer: 0 }, state: null, seed: "demo" });
});
after(async () => {
  await backend.close();
});

const account = (key) => DEMO_ACCOUNTS.find((a) => a.key === key);

async function api(method, path, { json, token } = {}) {
  const headers = {};
  if (json !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = `JWT ${token}`;
  const res = await fetch(`http://127.0.0.1:${backend.ports.api}${path}`, {
    method,
    headers,
    body: json === undefined ? undefined : JSON.stringify(json),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function signIn(key) {
  const { phone, pin } = account(key);
  const { status, body } = await api("POST", "/api/auth/pin-login", { json: { phone, pin } });
  assert.equal(status, 200);
  return body;
}

// The stream of one client, read by the tests' plain client; `next` waits for the next line (after
// those already taken) that passes `match`.
function openStream(syncToken, clientId) {
  const stream = openSyncStream(backend.ports.sync, {
    token: syncToken,
    accept: NDJSON,
    request: { buckets: [], client_id: clientId, include_checksum: true, raw_data: true },
  });
  let seen = 0;
  return {
    async next(match, ms = 3000) {
      let found = null;
      const arrived = await stream.res.waitFor(() => {
        while (found === null && seen < stream.lines.length) {
          const line = stream.lines[seen++];
          if (match(line)) found = line;
        }
        return found !== null;
      }, ms);
      if (!arrived) throw new Error("no such line arrived");
      return found;
    },
    close: () => stream.close(),
  };
}

const puts = (line, table) => (line.data?.data ?? []).filter((op) => op.op === "PUT" && op.object_type === table);
const isComplete = (line) => "checkpoint_complete" in line;

test("a sale, a void, a settlement, a customer and write checkpoints come back through the stream", async () => {
  const cashier = await signIn("kileleCashier");
  const manager = await signIn("kileleManager");
  const tenant = cashier.user.tenant.id;
  const store = cashier.user.store.id;
  const { body: sync } = await api("GET", `/api/ostrel/token?storeId=${store}`, { token: cashier.token });
  const stream = openStream(sync.token, "till-under-test");
  try {
    const first = await stream.next((l) => "checkpoint" in l);
    assert.equal(first.checkpoint.write_checkpoint, null);
    await stream.next(isComplete);

    // An uploaded sale comes back as its row with the back end's times, its lines and a sale
    // movement per line.
    const product = [...backend.state.table("products")].find(
      ([, p]) => p.tenant_id === tenant && p.sell_price !== null,
    );
    const orderId = randomUUID();
    const order = {
      cashier: cashier.user.id,
      createdOffline: false,
      customer: null,
      discountTotal: 0,
      id: orderId,
      lineItems: [
        { discount: 0, product: Number(product[0]), quantity: 2, unitPrice: product[1].sell_price, variant: null },
      ],
      paymentStatus: "paid",
      status: "completed",
      store,
      taxTotal: 0,
      tenant,
      tenderType: "cash",
      terminal: "till-0000abcd",
      terminalName: "Front",
      total: 2 * product[1].sell_price,
    };
    assert.equal((await api("POST", "/api/sync/orders", { json: order, token: cashier.token })).status, 201);
    const diff = await stream.next((l) => "checkpoint_diff" in l);
    assert.ok(diff.checkpoint_diff.updated_buckets.some((b) => b.bucket.startsWith(`branch.${store}.`)));
    const saleOps = [];
    for (let line = await stream.next(() => true); !isComplete(line); line = await stream.next(() => true))
      saleOps.push(line);
    const orderRow = saleOps.flatMap((l) => puts(l, "orders")).find((op) => op.object_id === orderId);
    const row = JSON.parse(orderRow.data);
    assert.match(row.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(row.synced_at, row.created_at);
    assert.equal(row.status, "completed");
    const lines = saleOps.flatMap((l) => puts(l, "orders_line_items")).map((op) => JSON.parse(op.data));
    assert.deepEqual(
      lines.map((l) => [l._parent_id, l._order, l.quantity]),
      [[orderId, 0, 2]],
    );
    const movements = saleOps.flatMap((l) => puts(l, "stock_movements")).map((op) => JSON.parse(op.data));
    assert.deepEqual(
      movements.map((m) => [m.reason, m.quantity_delta, m.related_order_id]),
      [["sale", -2, orderId]],
    );

    // The client's write checkpoint reaches its open stream.
    const wc = await fetch(`http://127.0.0.1:${backend.ports.sync}/write-checkpoint2.json?client_id=till-under-test`, {
      headers: { Authorization: `Token ${sync.token}` },
    }).then((r) => r.json());
    const carried = await stream.next((l) => l.checkpoint_diff?.write_checkpoint === wc.data.write_checkpoint);
    assert.ok(carried);

    // A void comes back "voided" with the stock put back.
    const { pin } = account("kileleManager");
    const voided = await api("POST", `/api/orders/${orderId}/authorize-status`, {
      json: { status: "voided", managerId: manager.user.id, pin },
      token: cashier.token,
    });
    assert.equal(voided.status, 204);
    await stream.next((l) => "checkpoint_diff" in l);
    const voidOps = [];
    for (let line = await stream.next(() => true); !isComplete(line); line = await stream.next(() => true))
      voidOps.push(line);
    assert.equal(
      JSON.parse(voidOps.flatMap((l) => puts(l, "orders")).find((op) => op.object_id === orderId).data).status,
      "voided",
    );
    assert.deepEqual(
      voidOps
        .flatMap((l) => puts(l, "stock_movements"))
        .map((op) => JSON.parse(op.data))
        .map((m) => [m.reason, m.quantity_delta]),
      [["void", 2]],
    );

    // A settlement comes back "paid" with its time.
    const pending = [...backend.state.table("orders")].find(
      ([, o]) =>
        o.store_id === store &&
        o.tender_type === "credit" &&
        o.payment_status === "pending" &&
        o.status === "completed",
    );
    const settled = await api("POST", `/api/orders/${pending[0]}/settle`, {
      json: { managerId: manager.user.id, pin },
      token: cashier.token,
    });
    assert.equal(settled.status, 204);
    const settleLine = await stream.next((l) => puts(l, "orders").some((op) => op.object_id === pending[0]));
    const settledRow = JSON.parse(puts(settleLine, "orders").find((op) => op.object_id === pending[0]).data);
    assert.equal(settledRow.payment_status, "paid");
    assert.ok(settledRow.settled_at);

    // A created customer comes down as a row of the catalogue.
    const created = await api("POST", "/api/customers", {
      json: { name: "Wanjiru Test", phone: "0799123456" },
      token: cashier.token,
    });
    assert.equal(created.status, 201);
    const customerLine = await stream.next((l) =>
      puts(l, "customers").some((op) => op.object_id === String(created.body.doc.id)),
    );
    assert.ok(customerLine.data.bucket.startsWith(`catalogue.${tenant}.`));

    // A later stream of that client carries its write checkpoint at once.
    const later = openStream(sync.token, "till-under-test");
    try {
      const again = await later.next((l) => "checkpoint" in l);
      assert.equal(again.checkpoint.write_checkpoint, wc.data.write_checkpoint);
    } finally {
      await later.close();
    }
  } finally {
    await stream.close();
  }
});
