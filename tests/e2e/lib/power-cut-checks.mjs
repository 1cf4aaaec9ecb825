// What a till that lost its power must still hold, read from its database file (through ostrel-sql,
// which registers the engine, so the file is read as the till reads it) and from the development
// back end: the checks of power_cut.test.mjs after each restart and at the end, the back office that
// keeps downloads coming meanwhile, and where a kill landed by what was seen of its sale.
//
//   const seen = readTill(tillFile(harness), terminals);   // { integrity, orders, lines, movements, queue, restocks }
//   const order = await checkAfterRestart({ seen, backend, run, cut, fault });
//   await landing({ backend, run, cut, order, logFrom })   // 'in the upload, in flight', ...
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { eventually } from './harness.mjs';

// The file the page's database lives in.
export const tillFile = (harness) => path.join(harness.appDataDir, 'zentic-desk.db');

const quote = (text) => `'${String(text).replace(/'/g, "''")}'`;

// Each statement gives one JSON text per row; a row that is not JSON (an error line) is thrown.
function query(file, statements) {
  const out = execFileSync(process.env.OSTREL_SQL, [file], { input: statements.join('\n'), encoding: 'utf8' });
  return out.split('\n').filter(Boolean);
}

// The till's side of the sales of the given terminals, and the back office's movements it has.
export function readTill(file, terminals) {
  const ours = `SELECT id FROM orders WHERE terminal IN (${[...terminals].map(quote).join(', ') || "''"})`;
  const [integrity, ...rows] = query(file, [
    'PRAGMA integrity_check;',
    `SELECT json_object('k', 'order', 'id', id, 'total', total, 'tender', tender_type, 'status', status) FROM orders WHERE id IN (${ours});`,
    `SELECT json_object('k', 'line', 'id', id, 'order', _parent_id, 'product', product_id, 'quantity', quantity, 'price', unit_price) FROM orders_line_items WHERE _parent_id IN (${ours});`,
    // Lines and movements of an order that is not there: a sale in part.
    "SELECT json_object('k', 'orphan', 'id', id, 'order', _parent_id) FROM orders_line_items WHERE _parent_id NOT IN (SELECT id FROM orders);",
    `SELECT json_object('k', 'movement', 'id', id, 'order', related_order_id, 'product', product_id, 'delta', quantity_delta) FROM stock_movements WHERE reason = 'sale' AND (related_order_id IN (${ours}) OR related_order_id NOT IN (SELECT id FROM orders));`,
    "SELECT json_object('k', 'queue', 'data', json(data)) FROM ot_crud ORDER BY id;",
    "SELECT json_object('k', 'restock', 'id', id) FROM stock_movements WHERE reason = 'restock';",
  ]);
  const seen = { integrity, orders: [], lines: [], orphans: [], movements: [], queue: [], restocks: new Set() };
  for (const text of rows) {
    const row = JSON.parse(text);
    if (row.k === 'order') seen.orders.push(row);
    else if (row.k === 'line') seen.lines.push(row);
    else if (row.k === 'orphan') seen.orphans.push(row);
    else if (row.k === 'movement') seen.movements.push(row);
    else if (row.k === 'queue') seen.queue.push(row.data);
    else seen.restocks.add(row.id);
  }
  return seen;
}

// The back end's orders of these terminals, with their lines and their sale movements.
async function readBackend(backend, terminals) {
  const orders = (await backend.rows('orders')).filter((o) => terminals.has(o.terminal));
  const ids = new Set(orders.map((o) => o.id));
  const lines = (await backend.rows('orders_line_items')).filter((l) => ids.has(l._parent_id));
  const movements = (await backend.rows('stock_movements')).filter(
    (m) => m.reason === 'sale' && ids.has(m.related_order_id),
  );
  return { orders, lines, movements };
}

const byOrder = (rows, key) => {
  const map = new Map();
  for (const row of rows) map.set(row[key], [...(map.get(row[key]) ?? []), row]);
  return map;
};

// Holds every known sale to the promises, in the file and at the back end; gives what it read.
// A sale is one line of one product, quantity 1, at `total`.
export function holdSales({ seen, remote, run, fault, label }) {
  if (seen.integrity !== 'ok') fault(`${label}: integrity_check says ${seen.integrity}`);
  for (const orphan of seen.orphans)
    fault(`${label}: line ${orphan.id} of order ${orphan.order}, which the file does not hold`);
  const localOrders = byOrder(seen.orders, 'id');
  const localLines = byOrder(seen.lines, 'order');
  const localMovements = byOrder(seen.movements, 'order');
  const remoteLines = byOrder(remote.lines, '_parent_id');
  const remoteMovements = byOrder(remote.movements, 'related_order_id');
  const queued = new Set(seen.queue.filter((e) => e.type === 'orders').map((e) => e.id));
  for (const movement of seen.movements) {
    if (!run.sales.has(movement.order) && !localOrders.has(movement.order))
      fault(`${label}: sale movement ${movement.id} of order ${movement.order}, which the file does not hold`);
  }
  for (const sale of run.sales.values()) {
    const id = sale.orderId;
    const orders = localOrders.get(id) ?? [];
    if (orders.length !== 1) {
      fault(`${label}: order ${id} is in the file ${orders.length} times`);
      continue;
    }
    if (
      Math.round(orders[0].total * 100) !== Math.round(sale.total * 100) ||
      orders[0].tender !== 'cash' ||
      orders[0].status !== 'completed'
    ) {
      fault(`${label}: order ${id} is stored as ${JSON.stringify(orders[0])}, sold as ${sale.total} cash`);
    }
    const lines = localLines.get(id) ?? [];
    if (lines.length !== 1 || lines[0].product !== sale.product || lines[0].quantity !== 1) {
      fault(
        `${label}: order ${id} has the lines ${JSON.stringify(lines)} in the file; sold one of product ${sale.product}`,
      );
    }
    const movements = localMovements.get(id) ?? [];
    const atBackend = remote.orders.some((o) => o.id === id);
    // The till writes no movement of its own: one comes down with the back end's copy of the order.
    if (
      movements.length > 1 ||
      (movements.length === 1 && (!atBackend || movements[0].product !== sale.product || movements[0].delta !== -1))
    ) {
      fault(`${label}: order ${id} has the movements ${JSON.stringify(movements)} in the file`);
    }
    if (!atBackend && !queued.has(id))
      fault(`${label}: order ${id} is neither in the upload queue nor at the back end`);
    if (atBackend) {
      const lines = remoteLines.get(id) ?? [];
      const movements = remoteMovements.get(id) ?? [];
      if (lines.length !== 1 || lines[0].product_id !== sale.product)
        fault(`${label}: order ${id} has the lines ${JSON.stringify(lines)} at the back end`);
      if (movements.length !== 1 || movements[0].quantity_delta !== -1)
        fault(`${label}: order ${id} has the movements ${JSON.stringify(movements)} at the back end`);
    }
    sale.local = { queued: queued.has(id), movementDown: movements.length === 1, atBackend };
  }
  for (const order of remote.orders) {
    if (!run.sales.has(order.id))
      fault(`${label}: the back end holds order ${order.id}, which no sale of the run made`);
  }
}

// After the kill `cut` ({ kill, notice, at, pressed, product, total }), with the file `seen` as the
// kill left it (readTill before the next start): the sale of that program's life is taken into the
// run (once it is in the file), and every sale is held to the promises. Gives the sale's order in the file, or null.
export async function checkAfterRestart({ seen, backend, run, cut, fault }) {
  const label = `after kill ${cut.kill}`;
  const remote = await readBackend(backend, run.terminals);
  const fresh = seen.orders.filter((o) => !run.sales.has(o.id));
  if (fresh.length > 1)
    fault(`${label}: ${fresh.length} new orders in the file for one sale: ${JSON.stringify(fresh)}`);
  if (fresh.length === 0 && cut.notice !== null) fault(`${label}: the sale whose notice was shown is not in the file`);
  const [order = null] = fresh;
  if (order)
    run.sales.set(order.id, { orderId: order.id, product: cut.product, total: cut.total, seen: cut.notice !== null });
  holdSales({ seen, remote, run, fault, label });
  return order;
}

// Where the kill landed, by what was seen of its sale: its order in the file, the printer double's
// jobs, the back end's log of the order's upload (requests after `logFrom`) and whether the back
// end's movement of it was in the file. The receipt goes out as the notice is raised, before the
// page draws it, so whether the notice was seen is counted apart (`cut.notice`). A receipt counts
// as printed only when the printer double had all of it (the cut and the pulse at its end) before
// the kill.
const CUT_AND_PULSE = Buffer.from([0x1d, 0x56, 0x00, 0x1b, 0x70, 0x00, 0x19, 0xfa]);
export async function landing({ backend, run, cut, order, logFrom }) {
  if (!order) return 'in the transaction, before its commit';
  const jobs = await backend.printerJobs();
  const whole = (j) => Buffer.from(j.base64, 'base64').subarray(-CUT_AND_PULSE.length).equals(CUT_AND_PULSE);
  if (!jobs.some((j) => j.endedAt <= cut.at && whole(j))) {
    return jobs.some((j) => j.startedAt <= cut.at)
      ? 'in the receipt, while it was sent'
      : 'after the commit, before the receipt reached the printer';
  }
  const requests = (await backend.requests({ server: 'api', type: 'request' }, logFrom)).filter(
    (e) => e.method === 'POST' && e.path === '/api/sync/orders' && JSON.parse(e.body).id === order.id,
  );
  const answered = requests.some((r) => r.status !== null && r.status < 300 && r.endedAt <= cut.at);
  if (!answered)
    return requests.some((r) => r.startedAt <= cut.at)
      ? 'in the upload, in flight'
      : 'in the upload, before its request';
  if (!run.sales.get(order.id).local.movementDown) return 'in the download of the sale';
  return 'after the sale had come down';
}

// A back office at the same store: stock movements of the sold products, posted through the store
// back end as another till would, about one a second, so that the till downloads rows it did not
// make while it sells and is killed. `stop()` waits for the post on its way.
export async function backOffice(backend, productNames) {
  const signIn = await fetch(`${backend.urls.api}/api/auth/pin-login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ phone: '0711000201', pin: '1357' }),
  });
  if (!signIn.ok) throw new Error(`the back office's sign-in: ${signIn.status}`);
  const { token } = await signIn.json();
  const products = (await backend.rows('products')).filter((p) => p.tenant_id === 1 && productNames.includes(p.name));
  const appended = [];
  let stopped = false;
  let failure = null;
  const loop = (async () => {
    for (let n = 0; !stopped; n += 1) {
      const id = `restock-${Date.now()}-${n}`;
      const response = await fetch(`${backend.urls.api}/api/sync/stock-movements`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `JWT ${token}` },
        body: JSON.stringify({
          id,
          tenant: 1,
          store: 1,
          product: Number(products[n % products.length].id),
          quantityDelta: 1,
          reason: 'restock',
          variant: null,
          relatedOrder: null,
          sourceTerminal: 'back-office',
          clientTimestamp: null,
        }),
      });
      if (response.status !== 201) {
        failure = new Error(`the back office's movement: ${response.status} ${await response.text()}`);
        return;
      }
      appended.push(id);
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  })();
  return {
    appended: () => [...appended],
    async stop() {
      stopped = true;
      await loop;
      if (failure) throw failure;
    },
  };
}

// With the program running and the back end reachable: the queue drains, the page shows nothing
// pending, the back end holds each sale exactly once, and the back office's movements have come down.
export async function checkSettled({ file, backend, run, office, pending, fault }) {
  const label = 'at the end';
  try {
    await eventually(
      async () => (await pending()) === null && readTill(file, run.terminals).queue.length === 0,
      120000,
    );
  } catch {
    fault(
      `${label}: the queue did not drain: ${JSON.stringify(readTill(file, run.terminals).queue.map((e) => [e.type, e.id]))}`,
    );
  }
  try {
    await eventually(() => {
      const seen = readTill(file, run.terminals);
      return (
        office.appended().every((id) => seen.restocks.has(id)) &&
        [...run.sales.keys()].every((id) => seen.movements.some((m) => m.order === id))
      );
    }, 60000);
  } catch {
    fault(`${label}: the back end's rows did not all come down`);
  }
  const seen = readTill(file, run.terminals);
  const remote = await readBackend(backend, run.terminals);
  holdSales({ seen, remote, run, fault, label });
  const remoteIds = remote.orders.map((o) => o.id).sort();
  const soldIds = [...run.sales.keys()].sort();
  if (JSON.stringify(remoteIds) !== JSON.stringify(soldIds)) {
    fault(`${label}: the back end holds ${remoteIds.length} orders of the till, the till made ${soldIds.length}`);
  }
  for (const sale of run.sales.values()) {
    if (!sale.local?.movementDown)
      fault(`${label}: the back end's movement of order ${sale.orderId} is not in the file`);
  }
}
