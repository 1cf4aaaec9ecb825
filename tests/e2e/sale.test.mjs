// Selling as a cashier does it, in the real window of a development build against the development
// back end's demo store and its printer double: the shift that gates the sale, cash, M-Pesa and
// credit sales with their receipts and the drawer pulse, a till without a printer or with a port no
// printer can have, and sales made while the back end is down. The steps run in order on one till.
//
// What the back end and the printer should receive is worked out here from the back end's own rows
// and from the page's own arithmetic (lib/money).
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// E2E_OUTPUT_DIR        where the screenshots go (the build folder)
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startTillBackend } from './lib/dev-backend.mjs';
import {
  catalogue,
  closeTill,
  displayInput,
  loadMoney,
  openTill,
  productNamed,
  settles,
  startProgram,
  tillPage,
} from './lib/till-page.mjs';
import { saleScreen } from './lib/sale-screen.mjs';

const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111', tenantId: 1, store: 1 };
const TILL_NAME = 'Front Counter';
// The receipt's last bytes: the full cut, and after a cash sale the drawer pulse.
const CUT = Buffer.from([0x1d, 0x56, 0x00]);
const PULSE = Buffer.from([0x1b, 0x70, 0x00, 0x19, 0xfa]);

let backend;
let harness;
let session;
let money;
let terminal;
let user;
const page = tillPage(() => session);
const till = saleScreen(() => session, page);
// Every sale this till completed: { total, tender, lines }.
const sold = [];

before(async () => {
  money = await loadMoney();
  backend = await startTillBackend();
  [harness, session] = await openTill('light');
  await page.nameTill(TILL_NAME);
  await page.signIn(CASHIER);
  terminal = await page.stored('zentic-desk-terminal-id');
  user = JSON.parse(await page.stored('zentic-desk-offline-session')).user;
  await till.usePrinter('127.0.0.1', backend.ports.printer);
});

after(() => closeTill({ session, harness, backend }));

const amount = (value) => value.toFixed(2);
const ours = async () => (await backend.rows('orders')).filter((o) => o.terminal === terminal);
const clearJobs = () => backend.control.delete('/printer/jobs');
async function nextJob() {
  const { jobs } = await backend.control.get('/printer/jobs/wait?count=1&timeout=15000');
  assert.equal(jobs.length, 1, 'one connection to the printer');
  return Buffer.from(jobs[0].base64, 'base64');
}
const endsWith = (bytes, tail) => bytes.subarray(bytes.length - tail.length).equals(tail);

// The named products as the back end holds them, with their stock at the store.
async function priced(names) {
  const products = await catalogue(backend, CASHIER.tenantId, CASHIER.store);
  return names.map((name) => productNamed(products, name));
}
// One unit of each product, and the sale's totals as lib/money works them out.
const cartOf = (lines) => ({
  lines,
  totals: money.computeCartTotals(
    lines.map((p) => ({ quantity: 1, unitPrice: p.sell_price, discount: 0, taxRate: p.tax_rate ?? 0 })),
  ),
});

// Puts the named products in the cart and checks that the screen shows lib/money's total.
async function ring(names) {
  const cart = cartOf(await priced(names));
  for (const product of cart.lines) {
    assert.ok(product.stock >= 1 && product.sell_price !== null, `${product.name} can be sold at the store`);
    await till.add(product.name);
  }
  await settles(till.total, amount(cart.totals.total));
  return cart;
}

const cartNames = async () => (await page.cartLines()).map((l) => l.name);
const cents = (value) => Math.round(value * 100);

// Ends the program as a closed window or a power cut would, and starts it again on the same data;
// the saved sign-in brings the cashier back with the PIN.
async function restartProgram() {
  await session.close();
  session = await startProgram(harness);
  await page.resume(CASHIER);
}

// Completes the sale on screen and waits for its toast; the sale joins `sold`.
async function completeSale(tender, label, cart) {
  await till.tender(label);
  const mark = await page.toastMark();
  await till.complete();
  await page.expectToast(mark, `Sale completed - ${label} ${amount(cart.totals.total)}`, 'toast-success');
  await settles(page.cartHeader, 'Current sale 0 items');
  sold.push({ total: cart.totals.total, tender, lines: cart.lines });
  return mark;
}

test('before a shift nothing sells; the shift opens with the float as typed, 250.50 going out as 250.5', async () => {
  await settles(till.shift, { form: 'open', float: '0', message: null }, 20000);
  assert.deepEqual(await till.buttons(), { complete: ['Open a shift to sell', true], hold: ['Hold sale', true] });
  await page.picture('sale-shift-opening-form');

  const from = await backend.lastSeq();
  const mark = await page.toastMark();
  await till.openShift('250.50');
  await page.expectToast(mark, 'Shift opened', 'toast-success');
  await settles(till.shift, { form: 'close', status: 'Shift open (float 250.50)', message: null });
  const opened = (await backend.requests({ server: 'api', type: 'request' }, from)).filter(
    (e) => e.method === 'POST' && e.path === '/api/shifts',
  );
  assert.deepEqual(
    opened.map((e) => [e.status, JSON.parse(e.body)]),
    [[201, { tenant: 1, store: 1, terminal, cashier: user.id, openingFloat: 250.5 }]],
  );
  // A shift, but nothing in the cart yet.
  assert.deepEqual(await till.buttons(), { complete: ['Complete sale', true], hold: ['Hold sale', true] });
});

test('a cash sale of 315.00: the toast, the receipt with its cut and the drawer pulse, the queue, and the order at the back end', async () => {
  const cart = await ring(['Unga wa Mahindi 2kg', 'Maziwa Lala 1L', 'Salt 1kg']);
  assert.equal(amount(cart.totals.total), '315.00');
  assert.deepEqual(await till.buttons(), { complete: ['Complete sale', false], hold: ['Hold sale', false] });
  await page.picture('sale-open-shift-with-cart');

  // The upload is held back, so that the queue's count is there to see before it goes.
  await backend.control.armFault({ server: 'api', method: 'POST', path: '/api/sync/orders', kind: 'delay', ms: 4000 });
  await clearJobs();
  await completeSale('cash', 'Cash', cart);
  assert.deepEqual(await page.cartLines(), []);

  const receipt = await nextJob();
  assert.ok(
    endsWith(receipt, Buffer.concat([CUT, PULSE])),
    `a cash receipt ends with the cut and the pulse: ${receipt.subarray(-8).toString('hex')}`,
  );
  const printed = receipt.toString('utf8');
  for (const text of [
    'Nyota Duka',
    'NYOTA DUKA LTD',
    'Unga wa Mahindi 2kg x1 @ 145.00 = 145.00',
    'Maziwa Lala 1L x1 @ 130.00 = 130.00',
    'Salt 1kg x1 @ 40.00 = 40.00',
    `Tax: ${amount(cart.totals.taxTotal)}`,
    'Total: 315.00 (cash)',
    'Asante kwa kununua! Karibu tena.',
  ]) {
    assert.ok(printed.includes(text), `the receipt prints ${JSON.stringify(text)}`);
  }
  assert.ok(!printed.includes('UNPAID'));

  await settles(till.pending, '· 4 pending', 10000);
  await settles(till.pending, null, 30000);
  const [order] = await ours();
  assert.ok(order, 'the back end holds the order');
  assert.ok(printed.includes(`Order ${order.id.slice(0, 8)}`), 'the receipt names the order');
  assert.deepEqual(
    [
      order.tenant_id,
      order.store_id,
      order.cashier_id,
      order.terminal,
      order.terminal_name,
      order.customer_id,
      order.tax_total,
      order.discount_total,
      order.total,
      order.tender_type,
      order.payment_status,
      order.status,
    ],
    [1, 1, user.id, terminal, TILL_NAME, null, cart.totals.taxTotal, 0, 315, 'cash', 'paid', 'completed'],
  );
  const lines = (await backend.rows('orders_line_items'))
    .filter((l) => l._parent_id === order.id)
    .sort((a, b) => a._order - b._order);
  assert.deepEqual(
    lines.map((l) => [l._order, l.product_id, l.quantity, l.unit_price, l.discount]),
    cart.lines.map((p, i) => [i, Number(p.id), 1, p.sell_price, 0]),
  );
});

test('M-Pesa: no pulse and no notice; credit waits for a customer, then prints the notice and raises "Unpaid credit"', async () => {
  let cart = await ring(['Salt 1kg']);
  await clearJobs();
  await completeSale('mpesa', 'M-Pesa', cart);
  let receipt = await nextJob();
  assert.ok(endsWith(receipt, CUT), 'an M-Pesa receipt ends with the cut, no pulse');
  assert.ok(receipt.toString('utf8').includes('Total: 40.00 (mpesa)'));
  assert.ok(!receipt.toString('utf8').includes('UNPAID'));

  const unpaid = async () => Number((await page.topBar()).stats[1][1].split(' ')[0]);
  const before = await unpaid();
  cart = await ring(['Maziwa Lala 1L']);
  await till.tender('Credit');
  assert.deepEqual((await till.buttons()).complete, ['Select a customer', true]);
  await till.chooseCustomer('Wambui', /^Wambui Kariuki/);
  assert.deepEqual((await till.buttons()).complete, ['Complete sale', false]);
  await clearJobs();
  await completeSale('credit', 'Credit', cart);
  receipt = await nextJob();
  assert.ok(endsWith(receipt, CUT), 'a credit receipt ends with the cut, no pulse');
  assert.ok(receipt.toString('utf8').includes('UNPAID - PAY LATER'));
  assert.ok(receipt.toString('utf8').includes('Total: 130.00 (credit)'));
  await settles(unpaid, before + 1, 10000);
  await till.tender('Cash');
});

test('without a printer the sale is stored and the receipt fails; a port no printer can have is the native refusal', async () => {
  await till.usePrinter(null, null);
  let cart = await ring(['Salt 1kg']);
  await clearJobs();
  let mark = await completeSale('cash', 'Cash', cart);
  await settles(
    async () => (await page.toastsSince(mark)).map((t) => t.text),
    ['Sale completed - Cash 40.00', 'Receipt print failed: No printer configured'],
  );

  await till.usePrinter('127.0.0.1', 70000);
  cart = await ring(['Salt 1kg']);
  mark = await completeSale('cash', 'Cash', cart);
  await settles(
    async () => (await page.toastsSince(mark)).map((t) => t.text),
    [
      'Sale completed - Cash 40.00',
      'Receipt print failed: invalid args `printerPort` for command `print_receipt`: invalid value: integer `70000`, expected uint16_t',
    ],
  );
  assert.deepEqual(await backend.printerJobs(), [], 'nothing reached the printer');
  await till.usePrinter('127.0.0.1', backend.ports.printer);
  await settles(async () => (await ours()).length, sold.length, 30000);
});

test('with the back end down two sales complete and wait in the queue; back up, each reaches it once', async () => {
  await settles(till.pending, null, 30000);
  // The store's servers go down; the printer on the shop's own network stays.
  await backend.control.stopServers(['api', 'sync']);
  try {
    await clearJobs();
    const first = await ring(['Salt 1kg']);
    await completeSale('cash', 'Cash', first);
    const second = await ring(['Maziwa Lala 1L', 'Unga wa Mahindi 2kg']);
    await completeSale('mpesa', 'M-Pesa', second);
    // One queued row for each order and each of its lines.
    await settles(till.pending, `· ${1 + first.lines.length + 1 + second.lines.length} pending`, 10000);
    await settles(async () => (await backend.printerJobs()).length, 2);
    assert.equal((await ours()).length, sold.length - 2, 'nothing reached the back end meanwhile');
  } finally {
    await backend.control.startServers(['api', 'sync']);
  }
  await settles(till.pending, null, 60000);
  const held = await ours();
  assert.equal(held.length, sold.length, 'each sale once');
  assert.deepEqual(held.map((o) => [o.tender_type, o.total]).sort(), sold.map((s) => [s.tender, s.total]).sort());
});

test('held sales outlive the program: listed newest first, and resuming with lines on screen swaps the two carts', async () => {
  const held = [['Salt 1kg', 'Maziwa Lala 1L'], ['Unga wa Mahindi 2kg']];
  for (const [k, names] of held.entries()) {
    for (const name of names) await till.add(name);
    const mark = await page.toastMark();
    await till.hold();
    await page.expectToast(mark, 'Sale held', 'toast-success');
    await settles(page.cartHeader, 'Current sale 0 items');
    await settles(till.heldBadge, String(k + 1));
  }

  await restartProgram();
  // The same cashier at the same till: the shift opened before is found again.
  await settles(till.shift, { form: 'close', status: 'Shift open (float 250.50)', message: null }, 20000);
  await settles(till.heldBadge, '2', 20000);
  await till.add('Salt 1kg');
  await till.openHeld();
  const shown = await till.heldRows();
  assert.equal(shown.length, 2);
  for (const row of shown)
    assert.match(row, /^\d{1,2}:\d{2}:\d{2}( [AP]M)? Resume$/, 'the time of day it was held, and Resume');
  await page.picture('sale-held-sales-drawer');

  // The newest first: the one-line cart. The line on screen is held in its place.
  let mark = await page.toastMark();
  await till.resumeRow(0);
  await settles(cartNames, held[1]);
  await page.expectToast(mark, 'Sale resumed', 'toast-success');
  await settles(till.heldBadge, '2');
  // Now the line just held is the newest and the two-line cart the oldest.
  await till.openHeld();
  await till.resumeRow(1);
  await settles(cartNames, held[0]);
  await settles(till.heldBadge, '2');
  await till.openHeld();
  mark = await page.toastMark();
  await till.resumeRow(1);
  await settles(cartNames, ['Salt 1kg']);
  await page.expectToast(mark, 'Sale resumed', 'toast-success');

  // A resumed cart sells like any other.
  await completeSale('cash', 'Cash', cartOf(await priced(['Salt 1kg'])));
});

// The presses are the display's mouse's, and the scans are typed on its keyboard into whatever has
// the focus, as a scanner's are.
test('a scan after a press on Hold sale, Complete sale or Resume reaches the search and goes into the next sale', async () => {
  await till.tender('Cash');
  const input = await displayInput(harness, session);
  try {
    const scan = (name) => input.type(`${name}\n`);

    await till.add('Salt 1kg');
    let mark = await page.toastMark();
    await input.press(await session.waitForText('.cart-actions button.btn-secondary', /^Hold sale$/));
    await page.expectToast(mark, 'Sale held', 'toast-success');
    await scan('Maziwa Lala 1L');
    await settles(cartNames, ['Maziwa Lala 1L'], 20000);

    const cart = cartOf(await priced(['Maziwa Lala 1L']));
    mark = await page.toastMark();
    await input.press(await session.waitForText('.cart-actions button.btn-primary', /^Complete sale$/));
    await page.expectToast(mark, `Sale completed - Cash ${amount(cart.totals.total)}`, 'toast-success');
    sold.push({ total: cart.totals.total, tender: 'cash', lines: cart.lines });
    await scan('Unga wa Mahindi 2kg');
    await settles(cartNames, ['Unga wa Mahindi 2kg'], 20000);

    // The newest held sale is the one just held; the line on screen is held in its place.
    await till.openHeld();
    mark = await page.toastMark();
    await input.press((await session.findElements('.drawer-panel .held-sale-row button'))[0]);
    await page.expectToast(mark, 'Sale resumed', 'toast-success');
    await scan('Maziwa Lala 1L');
    await settles(cartNames, ['Salt 1kg', 'Maziwa Lala 1L'], 20000);
  } finally {
    input.end();
  }
  await completeSale('cash', 'Cash', cartOf(await priced(['Salt 1kg', 'Maziwa Lala 1L'])));
});

test("closing the shift: a refusal keeps it and log-out stays blocked; counting 1450 gives the back end's own figures", async () => {
  await settles(till.pending, null, 30000);
  await settles(async () => (await ours()).length, sold.length, 30000);
  await backend.control.armFault({
    server: 'api',
    method: 'PATCH',
    path: '/api/shifts/',
    kind: 'status',
    status: 400,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ errors: [{ message: 'Count the drawer again' }] }),
  });
  let mark = await page.toastMark();
  await till.closeShift('1450');
  await page.expectToast(mark, 'Count the drawer again');
  await settles(till.shift, { form: 'close', status: 'Shift open (float 250.50)', message: 'Count the drawer again' });

  await page.click('.till-topbar-actions button', /^Log out$/);
  const dialog = await session.waitForElement('.confirm-dialog[role=alertdialog]');
  assert.deepEqual(
    await session.execute(`const box = document.querySelector('.confirm-dialog');
      return [box.querySelector('h2').innerText, box.querySelector('p').innerText, ...[...box.querySelectorAll('.confirm-actions button')].map((b) => b.innerText)];`),
    [
      'Close your shift first',
      'You have an open shift on this terminal. Close it below before switching cashiers, switching branches, or logging out.',
      'Got it',
    ],
  );
  assert.ok(dialog);
  await page.click('.confirm-actions button', /^Got it$/);
  await settles(async () => (await session.findElements('.confirm-dialog')).length, 0);

  // The back end expects the float and this cashier's cash sales at this till since the shift opened.
  const cash = (await ours()).filter(
    (o) => o.tender_type === 'cash' && o.status !== 'voided' && String(o.cashier_id) === String(user.id),
  );
  const expected = cents(250.5) + cash.reduce((sum, o) => sum + cents(o.total), 0);
  const from = await backend.lastSeq();
  mark = await page.toastMark();
  await till.closeShift('1450');
  await page.expectToast(mark, 'Shift closed', 'toast-success');
  const message = `Shift closed. Expected ${amount(expected / 100)}, counted 1450.00, variance ${amount((cents(1450) - expected) / 100)}.`;
  await settles(till.shift, { form: 'open', float: '0', message });
  const closed = (await backend.requests({ server: 'api', type: 'request' }, from)).filter((e) => e.method === 'PATCH');
  assert.deepEqual(
    closed.map((e) => [e.status, e.body]),
    [[200, '{"status":"closed","closingCashCounted":1450}']],
  );
  await page.picture('sale-shift-closed');
  assert.deepEqual((await till.buttons()).complete, ['Open a shift to sell', true]);
});

test('a shift lookup answered 500 offers Retry and no form, is made again when synchronisation connects, and Retry finds the shift', async () => {
  const mark = await page.toastMark();
  await till.openShift('100');
  await page.expectToast(mark, 'Shift opened', 'toast-success');
  // Armed for more lookups than the page makes: it is cleared before Retry.
  await backend.control.armFault({
    server: 'api',
    method: 'GET',
    path: '/api/shifts',
    kind: 'status',
    status: 500,
    body: '<h1>Internal Server Error</h1>',
    count: 10,
  });
  const from = await backend.lastSeq();
  const failed = {
    form: 'failed',
    error: "Couldn't check shift status: Shift lookup failed (HTTP 500)",
    message: null,
  };
  // The sync service is kept down until the lookup has failed, so that synchronisation connects
  // after the failure: a till whose synchronisation was connected when its lookup failed has no
  // reconnection to take as a sign, and offers Retry alone.
  await backend.control.stopServers(['sync']);
  try {
    await restartProgram();
    await settles(till.shift, failed, 20000);
  } finally {
    await backend.control.startServers(['sync']);
  }
  // Once synchronisation has connected, the lookup that failed is made again without Retry, and
  // meets the same answer.
  const lookups = async () =>
    (await backend.requests({ server: 'api', type: 'request' }, from))
      .filter((e) => e.method === 'GET' && e.path.startsWith('/api/shifts?'))
      .map((e) => e.status);
  await settles(lookups, [500, 500], 20000);
  await settles(till.shift, failed);
  await till.add('Salt 1kg');
  assert.deepEqual((await till.buttons()).complete, ['Open a shift to sell', true]);
  await backend.control.clearFaults();
  await page.click('.shift-lookup-failed button', /^Retry$/);
  await settles(till.shift, { form: 'close', status: 'Shift open (float 100.00)', message: null });
  assert.deepEqual((await till.buttons()).complete, ['Complete sale', false]);
});

test('restarted without the back end the till resumes, and sells once the back end is back and has found the shift by itself', async () => {
  await backend.control.stopServers(['api', 'sync']);
  try {
    await restartProgram();
    await settles(async () => (await till.shift())?.form, 'failed', 20000);
    const { error } = await till.shift();
    assert.match(error, /^Couldn't check shift status: .+/);
    await till.add('Salt 1kg');
    assert.deepEqual((await till.buttons()).complete, ['Open a shift to sell', true]);
  } finally {
    await backend.control.startServers(['api', 'sync']);
  }
  // No Retry: synchronisation connecting again is the sign that the back end can be asked.
  await settles(till.shift, { form: 'close', status: 'Shift open (float 100.00)', message: null }, 20000);
  await completeSale('cash', 'Cash', cartOf(await priced(['Salt 1kg'])));
});
