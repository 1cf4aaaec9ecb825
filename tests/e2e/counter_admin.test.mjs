// The till's work beside selling, in the real window of a development build against the development
// back end's demo store and its printer double: the printer settings and their drawer test, the
// cashier switch, voids and settlements under a manager's PIN, reprints, and the branch switch of an
// owner without a fixed branch. The steps run in order on one till.
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// E2E_OUTPUT_DIR        where the screenshots go (the build folder)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import { startTillBackend } from './lib/dev-backend.mjs';
import { saleScreen } from './lib/sale-screen.mjs';
import { closeTill, openTill, settles, tillPage } from './lib/till-page.mjs';

const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111' };
const OTHER_CASHIER = { name: 'Kiprono Lagat', phone: '0711000203', pin: '2222' };
const MANAGER = { name: 'Baraka Otieno', phone: '0711000201', pin: '1357' };
const OWNER = { name: 'Achieng Mwakio', phone: '0711000100', pin: '2580' };
const CUSTOMER = 'Wambui Kariuki';
const PULSE = Buffer.from([0x1b, 0x70, 0x00, 0x19, 0xfa]);

let backend;
let harness;
let session;
let terminal;
const page = tillPage(() => session);
const till = saleScreen(() => session, page);

before(async () => {
  backend = await startTillBackend();
  [harness, session] = await openTill('light');
  await page.nameTill('Front Counter');
  await page.signIn(CASHIER);
  terminal = await page.stored('zentic-desk-terminal-id');
});

after(() => closeTill({ session, harness, backend }));

const userNamed = async (name) => (await backend.rows('users')).find((u) => u.name === name);
const apiSince = async (from) =>
  (await backend.requests({ server: 'api', type: 'request' }, from)).filter((e) => e.path.startsWith('/api/'));
const header = (entry, name) => entry.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);
const jobBytes = async (count) => {
  const { jobs } = await backend.control.get(`/printer/jobs/wait?count=${count}&timeout=15000`);
  assert.equal(jobs.length, count);
  return jobs.map((j) => Buffer.from(j.base64, 'base64'));
};
const clearJobs = () => backend.control.delete('/printer/jobs');
const closeDrawer = async () => {
  await page.click('.drawer-panel .drawer-header button[aria-label="Close"]', /^$/);
  await settles(async () => (await session.findElements('.drawer-overlay')).length, 0);
};
const openDrawer = async (button, title) => {
  await page.click('.quick-actions button', button);
  await session.waitForText('.drawer-panel .drawer-header h2', title);
};
const printerStatus = () =>
  session.execute("return document.querySelector('.printer-settings .printer-status')?.innerText ?? null;");
const voidStatus = () =>
  session.execute("return document.querySelector('.void-panel .void-status')?.innerText ?? null;");
const voidRows = () =>
  session.execute("return [...document.querySelectorAll('.void-panel .void-row > div')].map((d) => d.innerText);");
const findRows = () =>
  session.execute(`return [...document.querySelectorAll('.find-sale-panel .find-sale-row')].map((row) => ({
      title: row.querySelector('.find-sale-title').innerText.replace(/\\s+/g, ' ').trim(),
      buttons: [...row.querySelectorAll('.find-sale-actions button')].map((b) => b.innerText),
    }));`);
const token = async () => JSON.parse(await page.stored('zentic-desk-offline-session')).payloadToken;

async function sellOne(name, tender = 'Cash') {
  await till.add(name);
  await till.tender(tender);
  const mark = await page.toastMark();
  await till.complete();
  await settles(async () => (await page.toastsSince(mark))[0]?.text.startsWith('Sale completed - '), true);
  await settles(page.cartHeader, 'Current sale 0 items');
}

// A loopback port that never answers a connect: a listener that accepts nothing, whose queue one
// connection of its own has filled, so the kernel drops every further SYN. Node accepts whatever
// reaches its listeners, hence a few lines of Python, which can leave a listener alone.
async function silentPort() {
  const code = [
    'import socket, sys, time',
    's = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)',
    'port = s.getsockname()[1]',
    'fillers = []',
    'for _ in range(2):',
    '    f = socket.socket(); f.setblocking(False); f.connect_ex(("127.0.0.1", port)); fillers.append(f)',
    'time.sleep(1); print(port, flush=True); sys.stdin.read()',
  ].join('\n');
  const child = spawn('python3', ['-c', code], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await once(child.stdout, 'data');
  return { port: Number(String(line).trim()), close: () => child.kill() };
}

test('printer settings: none at first, saved as typed, the drawer test and its failures', async () => {
  await page.click('.till-utilitybar button[aria-label="Terminal settings"]', /^$/);
  // The panel slides in: its texts read once it shows.
  await session.waitForText(
    '.drawer-panel .printer-settings .printer-settings-label',
    'Receipt printer (network, port 9100 typical):',
  );
  const fields = () =>
    session.execute(`const form = document.querySelector('.printer-settings');
    return [form.querySelector('input[placeholder="Printer IP"]').value, form.querySelector('input[placeholder="Port"]').value];`);
  assert.deepEqual(await fields(), ['', '9100']);
  await page.click('.printer-settings button', /^Test drawer kick$/);
  await settles(printerStatus, 'Failed: No printer configured');

  await page.type('.printer-settings input[placeholder="Port"]', '70000');
  await page.type('.printer-settings input[placeholder="Printer IP"]', '127.0.0.1');
  await page.click('.printer-settings button', /^Save$/);
  await settles(printerStatus, 'Saved.');
  await page.click('.printer-settings button', /^Test drawer kick$/);
  await settles(
    printerStatus,
    'Failed: invalid args `printerPort` for command `kick_cash_drawer`: invalid value: integer `70000`, expected uint16_t',
  );

  // A printer that never answers: the button stays disabled until the command gives up.
  const silent = await silentPort();
  try {
    await page.type('.printer-settings input[placeholder="Port"]', String(silent.port));
    await page.click('.printer-settings button', /^Save$/);
    await settles(printerStatus, 'Saved.');
    await session.execute(`const form = document.querySelector('.printer-settings');
      const button = [...form.querySelectorAll('button')].find((b) => b.innerText === 'Test drawer kick');
      const seen = (window.__kick = []);
      new MutationObserver(() => seen.push([button.disabled, form.querySelector('.printer-status')?.innerText ?? null]))
        .observe(form, { subtree: true, childList: true, attributes: true, characterData: true });`);
    const pressed = Date.now();
    await page.click('.printer-settings button', /^Test drawer kick$/);
    await settles(async () => (await printerStatus())?.startsWith('Failed: ') ?? false, true, 20000);
    const took = Date.now() - pressed;
    assert.match(await printerStatus(), new RegExp(`^Failed: connect to 127\\.0\\.0\\.1:${silent.port} failed: .+`));
    const seen = await session.execute('return window.__kick;');
    const waiting = seen.filter(([, status]) => status === null);
    assert.ok(
      waiting.length > 0 && waiting.every(([disabled]) => disabled === true),
      `disabled while the command was out: ${JSON.stringify(seen)}`,
    );
    assert.deepEqual(seen.at(-1)[0], false);
    assert.ok(took < 15000, `the command gave up within its connect bound: ${took} ms`);
  } finally {
    silent.close();
  }

  await page.type('.printer-settings input[placeholder="Port"]', String(backend.ports.printer));
  await page.click('.printer-settings button', /^Save$/);
  await settles(printerStatus, 'Saved.');
  assert.deepEqual(
    [await page.stored('zentic-desk-printer-host'), await page.stored('zentic-desk-printer-port')],
    ['127.0.0.1', String(backend.ports.printer)],
  );
  await clearJobs();
  await page.click('.printer-settings button', /^Test drawer kick$/);
  await settles(printerStatus, 'Drawer kick sent.');
  assert.deepEqual(await jobBytes(1), [PULSE]);
  await page.picture('admin-printer-settings');
  await closeDrawer();
});

test('cashier switch: refused for a wrong PIN or another way of writing the phone, then the new cashier sells under their own id', async () => {
  const other = await userNamed(OTHER_CASHIER.name);
  await settles(async () => (await till.shift())?.form, 'open', 20000);
  await page.click('.cashier-switcher button', /^Switch$/);
  await session.waitForElement('.cashier-switch-form');
  const error = () => session.execute("return document.querySelector('.cashier-switch-error')?.innerText ?? null;");
  for (const [phone, pin] of [
    [OTHER_CASHIER.phone, '9999'],
    [`+254${OTHER_CASHIER.phone.slice(1)}`, OTHER_CASHIER.pin],
  ]) {
    await page.type('.cashier-switch-form input[placeholder="Phone number"]', phone);
    await page.type('.cashier-switch-form input[placeholder="PIN"]', pin);
    await page.click('.cashier-switch-form button', /^Confirm$/);
    await settles(error, 'Incorrect phone number or PIN.');
  }
  await page.type('.cashier-switch-form input[placeholder="Phone number"]', OTHER_CASHIER.phone);
  await page.type('.cashier-switch-form input[placeholder="PIN"]', OTHER_CASHIER.pin);
  await page.picture('admin-cashier-form');
  const from = await backend.lastSeq();
  await page.click('.cashier-switch-form button', /^Confirm$/);
  await session.waitForText('.cashier-switcher > span', `Cashier: ${OTHER_CASHIER.name}`);
  assert.equal(
    (await page.topBar()).sub,
    `${CASHIER.name} · cashier · Front Counter`,
    'the signed-in user stays on top',
  );
  await settles(
    async () =>
      (await apiSince(from))
        .filter((e) => e.path.startsWith('/api/shifts?'))
        .map((e) => new URL(e.path, 'http://x').searchParams.get('where[cashier][equals]')),
    [String(other.id)],
  );

  await settles(async () => (await till.shift())?.form, 'open');
  const mark = await page.toastMark();
  await till.openShift('0');
  await page.expectToast(mark, 'Shift opened', 'toast-success');
  await sellOne('Salt 1kg');
  const ours = async () =>
    (await backend.rows('orders')).filter((o) => o.terminal === terminal).map((o) => String(o.cashier_id));
  await settles(ours, [String(other.id)], 30000);

  await page.click('.cashier-switcher button', /^Switch$/);
  await session.waitForText('.confirm-dialog h2', /^Close your shift first$/);
  await page.click('.confirm-actions button', /^Got it$/);
  assert.deepEqual(await session.findElements('.cashier-switch-form'), []);
});

test('void: the newest sale heads the list before its copy is back; a wrong PIN sends nothing, a refusal says why, the right PIN voids it', async () => {
  const manager = await userNamed(MANAGER.name);
  assert.ok(
    (await backend.rows('orders')).filter((o) => o.store_id === 1 && o.status === 'completed').length >= 10,
    'ten older sales at the store',
  );
  // Sold while the store's servers are down: its copy cannot come back yet.
  await backend.control.stopServers(['api', 'sync']);
  let prefix;
  try {
    await clearJobs();
    await sellOne('Maziwa Lala 1L');
    prefix = /Order ([0-9a-f]{8})/.exec((await jobBytes(1))[0].toString('utf8'))[1];
    await openDrawer(/^Void \/ refund$/, /^Void or refund a sale$/);
    await settles(async () => (await voidRows())[0], `#${prefix} - 130.00 (cash)`);
    assert.equal((await voidRows()).length, 10);
    await closeDrawer();
    // Queued: the order and its line.
    await settles(till.pending, '· 2 pending', 10000);
  } finally {
    await backend.control.startServers(['api', 'sync']);
  }
  await settles(async () => (await backend.rows('orders')).some((o) => o.id.startsWith(prefix)), true, 60000);
  await settles(till.pending, null, 30000);

  await openDrawer(/^Void \/ refund$/, /^Void or refund a sale$/);
  await settles(async () => (await voidRows())[0], `#${prefix} - 130.00 (cash)`);
  await page.press((await session.findElements('.void-row button'))[0]);
  await page.type('.void-form input[placeholder="Manager phone"]', MANAGER.phone);
  await page.type('.void-form input[placeholder="Manager PIN"]', '0000');
  let from = await backend.lastSeq();
  await page.click('.void-form button', /^Confirm void$/);
  await settles(voidStatus, 'Manager PIN incorrect.');
  assert.deepEqual(await apiSince(from), [], 'a wrong PIN sends nothing');

  await backend.control.armFault({
    server: 'api',
    method: 'POST',
    path: '/api/orders/',
    kind: 'status',
    status: 403,
    headers: { 'Content-Type': 'application/json' },
    body: '{"error":"Manager PIN rejected"}',
  });
  await page.type('.void-form input[placeholder="Manager PIN"]', MANAGER.pin);
  await page.picture('admin-void-form');
  await page.click('.void-form button', /^Confirm void$/);
  await settles(voidStatus, 'Void failed: Manager PIN rejected');

  from = await backend.lastSeq();
  await page.click('.void-form button', /^Confirm void$/);
  await settles(voidStatus, 'Order voided - stock restored.');
  const [sent] = await apiSince(from);
  const id = /^\/api\/orders\/([^/]+)\/authorize-status$/.exec(sent.path)?.[1];
  assert.ok(id?.startsWith(prefix), sent.path);
  assert.equal(sent.body, `{"status":"voided","managerId":"${manager.id}","pin":"${MANAGER.pin}"}`);
  assert.deepEqual(header(sent, 'Authorization'), [`JWT ${await token()}`]);
  assert.equal(sent.status, 204);
  await closeDrawer();

  // Once synchronisation has brought the voided order, the list no longer shows it.
  await settles(async () => (await backend.rows('orders')).find((o) => o.id === id)?.status, 'voided');
  let shown;
  for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
    await openDrawer(/^Void \/ refund$/, /^Void or refund a sale$/);
    await new Promise((resolve) => setTimeout(resolve, 500));
    shown = await voidRows();
    await closeDrawer();
    if (shown.length > 0 && !shown.some((row) => row.startsWith(`#${prefix}`))) break;
  }
  assert.ok(shown.length > 0 && !shown.some((row) => row.startsWith(`#${prefix}`)), JSON.stringify(shown));
});

test('find a sale: by the first 8 characters of its id, in capitals too, or by the customer; an unpaid credit sale settled', async () => {
  const manager = await userNamed(MANAGER.name);
  const customer = (await backend.rows('customers')).find((c) => c.name === CUSTOMER);
  await till.add('Salt 1kg');
  await till.tender('Credit');
  await till.chooseCustomer('Wambui', /^Wambui Kariuki/);
  const mark = await page.toastMark();
  await till.complete();
  await page.expectToast(mark, 'Sale completed - Credit 40.00', 'toast-success');
  await till.tender('Cash');
  const credit = async () =>
    (await backend.rows('orders')).find((o) => o.terminal === terminal && o.tender_type === 'credit');
  await settles(async () => (await credit()) !== undefined, true, 30000);
  const order = await credit();
  const prefix = order.id.slice(0, 8);

  await openDrawer(/^Find a sale$/, /^Find a sale$/);
  const box = '.find-sale-panel .search-box input';
  for (const text of [prefix, prefix.toUpperCase()]) {
    await page.type(box, text);
    await settles(findRows, [{ title: `#${prefix} · 40.00 Unpaid`, buttons: ['Reprint', 'Settle'] }]);
  }
  // The customer's sales at this store, newest first, as many as the panel lists.
  const time = (o) => o.created_at ?? o.synced_at;
  const hers = (await backend.rows('orders'))
    .filter((o) => o.store_id === 1 && String(o.customer_id) === String(customer.id))
    .sort((a, b) => (time(a) < time(b) ? 1 : time(a) > time(b) ? -1 : 0))
    .slice(0, 30);
  await page.type(box, 'Wambui');
  await settles(
    async () => (await findRows()).map((r) => r.title.split(' ')[0]),
    hers.map((o) => `#${o.id.slice(0, 8)}`),
    20000,
  );
  await page.picture('admin-sale-finder');

  await page.type(box, prefix);
  await settles(async () => (await findRows()).length, 1);
  await page.click('.find-sale-actions button', /^Settle$/);
  await page.type('.find-sale-row .void-form input[placeholder="Manager phone"]', MANAGER.phone);
  await page.type('.find-sale-row .void-form input[placeholder="Manager PIN"]', MANAGER.pin);
  const from = await backend.lastSeq();
  const settled = await page.toastMark();
  await page.click('.void-form button', /^Confirm settle$/);
  await page.expectToast(settled, 'Sale marked as settled', 'toast-success');
  const sent = (await apiSince(from)).filter((e) => e.method === 'POST');
  assert.deepEqual(
    sent.map((e) => [e.path, e.body, e.status]),
    [[`/api/orders/${order.id}/settle`, `{"managerId":"${manager.id}","pin":"${MANAGER.pin}"}`, 204]],
  );
  // Once the settled order has arrived, a search shows it without the badge.
  await settles(
    async () => {
      await page.type(box, '');
      await page.type(box, prefix);
      await new Promise((resolve) => setTimeout(resolve, 300));
      return (await findRows())[0]?.title;
    },
    `#${prefix} · 40.00`,
    30000,
  );
  await closeDrawer();
});

test("reprint: a cash sale's receipt again without the drawer pulse; a line whose product is not on the till prints under its id", async () => {
  await clearJobs();
  await sellOne('Salt 1kg');
  const [original] = await jobBytes(1);
  assert.ok(original.subarray(-PULSE.length).equals(PULSE), 'the sale opened the drawer');
  const prefix = /Order ([0-9a-f]{8})/.exec(original.toString('utf8'))[1];
  await clearJobs();
  await openDrawer(/^Find a sale$/, /^Find a sale$/);
  const box = '.find-sale-panel .search-box input';
  await page.type(box, prefix);
  await settles(async () => (await findRows()).length, 1);
  let mark = await page.toastMark();
  await page.click('.find-sale-actions button', /^Reprint$/);
  await page.expectToast(mark, 'Receipt sent to printer', 'toast-success');
  const [again] = await jobBytes(1);
  assert.equal(again.toString('hex'), original.subarray(0, original.length - PULSE.length).toString('hex'));

  // The demo store's sale with a line of a product the catalogue no longer has.
  const line = (await backend.rows('orders_line_items')).find((l) => l.product_id === 90001);
  assert.ok(line, 'the seed has a line of a product not in the catalogue');
  await clearJobs();
  await page.type(box, line._parent_id.slice(0, 8));
  await settles(async () => (await findRows()).length, 1);
  mark = await page.toastMark();
  await page.click('.find-sale-actions button', /^Reprint$/);
  await page.expectToast(mark, 'Receipt sent to printer', 'toast-success');
  const [missing] = await jobBytes(1);
  assert.match(missing.toString('utf8'), new RegExp(`Item 90001 x${line.quantity} @ `));
  await closeDrawer();
});

test('branch switch for an owner without a fixed branch: both branches by name, the cart emptied, a new stream; a refused switch keeps the branch and its synchronisation', async () => {
  const stores = (await backend.rows('stores'))
    .filter((s) => s.tenant_id === 1)
    .sort((a, b) => (a.name < b.name ? -1 : 1));
  assert.deepEqual(
    stores.map((s) => s.name),
    ['Nyota Duka Kilele', 'Nyota Duka Mto'],
  );
  const [kilele, mto] = stores.map((s) => Number(s.id));
  let mark = await page.toastMark();
  await till.closeShift('0');
  await page.expectToast(mark, 'Shift closed', 'toast-success');
  await page.logOut();
  await page.signIn(OWNER);

  const menu = () =>
    session.execute(
      "return [...document.querySelectorAll('.branch-switcher-menu .branch-switcher-item')].map((b) => b.className + ': ' + b.innerText);",
    );
  await page.click('.branch-switcher > button', /^Select a branch$/);
  assert.deepEqual(
    await menu(),
    stores.map((s) => `branch-switcher-item: ${s.name}`),
  );
  await page.picture('admin-branch-menu');
  let from = await backend.lastSeq();
  await page.click('.branch-switcher-menu button', /^Nyota Duka Kilele$/);
  await session.waitForText('.branch-switcher > button', /^Nyota Duka Kilele$/, 20000);
  await settles(async () => (await backend.control.streams()).map((s) => s.store), [kilele], 20000);
  await till.add('Salt 1kg');

  // The active branch again: the menu closes, and nothing goes out.
  from = await backend.lastSeq();
  await page.click('.branch-switcher > button', /^Nyota Duka Kilele$/);
  await page.click('.branch-switcher-menu button', /^Nyota Duka Kilele$/);
  await page.drawn();
  assert.deepEqual(await session.findElements('.branch-switcher-menu'), []);
  assert.deepEqual(
    (await apiSince(from)).filter((e) => !e.path.startsWith('/api/shifts')),
    [],
  );
  assert.equal(await page.cartHeader(), 'Current sale 1 item');

  // The other one: the cart goes, the token is checked for it, and a new stream serves it.
  await page.click('.branch-switcher > button', /^Nyota Duka Kilele$/);
  await page.click('.branch-switcher-menu button', /^Nyota Duka Mto$/);
  await session.waitForText('.branch-switcher > button', /^Nyota Duka Mto$/, 20000);
  assert.equal(await page.cartHeader(), 'Current sale 0 items');
  await settles(async () => (await backend.control.streams()).map((s) => s.store), [mto], 20000);
  const checks = (await apiSince(from)).filter((e) => e.path.startsWith('/api/ostrel/token')).map((e) => e.path);
  assert.ok(checks.length > 0 && checks.every((p) => p === `/api/ostrel/token?storeId=${mto}`), JSON.stringify(checks));

  // Refused by the back end: the branch stays, and so does its synchronisation.
  await backend.control.armFault({ server: 'api', path: '/api/ostrel/token', kind: 'status', status: 403, body: '' });
  mark = await page.toastMark();
  await page.click('.branch-switcher > button', /^Nyota Duka Mto$/);
  await page.click('.branch-switcher-menu button', /^Nyota Duka Kilele$/);
  await page.expectToast(mark, "Couldn't switch store: Ostrel token fetch failed (HTTP 403)");
  await session.waitForText('.branch-switcher > button', /^Nyota Duka Mto$/);
  await settles(async () => (await backend.control.streams()).map((s) => s.store), [mto], 20000);
  await settles(async () => (await till.shift())?.form, 'open', 20000);
  mark = await page.toastMark();
  await till.openShift('0');
  await page.expectToast(mark, 'Shift opened', 'toast-success');
  const owner = await userNamed(OWNER.name);
  await sellOne('Salt 1kg');
  await settles(
    async () =>
      (await backend.rows('orders'))
        .filter((o) => o.terminal === terminal && String(o.cashier_id) === String(owner.id))
        .map((o) => o.store_id),
    [mto],
    30000,
  );
});
