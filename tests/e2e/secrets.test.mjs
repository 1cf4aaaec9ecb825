// Where a cashier's secrets go: one journey through the real window of a development build with an
// account of distinctive credentials that the development back end makes for it, through the
// sign-ins, the PIN checks, a sale, its upload and synchronisation, log-out and the saved sign-in
// on a restart, wrong credentials and a back end that refuses or fails along the way. Afterwards
// none of the PINs and passwords typed, the API and sync tokens the back end issued, nor the PIN's
// hash shows in the program's output, the page's console (a development build writes it to
// standard output), the back end's console, or the till's files, except where the till keeps them:
// the saved sign-in's token in the page's local storage, and the PIN hash in the synchronised users
// rows of the page's database.
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// OSTREL_SQL            tools/ostrel-sql, which reads the databases' cells
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startTillBackend } from './lib/dev-backend.mjs';
import { eventually } from './lib/harness.mjs';
import { processesWithEnvironment } from './lib/processes.mjs';
import { saleScreen } from './lib/sale-screen.mjs';
import { databaseCells, findIn, forms, scanFolders } from './lib/secrets.mjs';
import { closeTill, openTill, SAVED_SIGN_IN, settles, startProgram, tillPage } from './lib/till-page.mjs';
import { Keys } from './lib/webdriver.mjs';

const PIN = '804613';
const PASSWORD = 'Tembo "kijani" \\ mlima#47 & x=9';
// Each form's wrong PIN is a PIN of its own, so that a leak says which form let it out.
const WRONG = { signIn: '804671', switch: '804672', approval: '804673', resume: '804674' };
const WRONG_PASSWORD = 'Tembo "kijani" \\ mlima#48 & x=9';
const ACCOUNT = {
  tenant: 1,
  store: 1,
  role: 'manager',
  name: 'Wairimu Secrets',
  phone: '0799246801',
  pin: PIN,
  email: 'wairimu@nyota-duka.test',
  password: PASSWORD,
};
const CONSOLE_MARK = 'e2e-console-reaches-the-output';
// Where the page's database keeps the synchronised users: the rows themselves, and the bucket
// operations that brought them.
const USERS_PLACES = [
  ['ot_data__users', 'data'],
  ['ot_oplog', 'data'],
];

let backend;
let harness;
let session;
let userId;
const page = tillPage(() => session);
const till = saleScreen(() => session, page);

before(async () => {
  backend = await startTillBackend();
  ({ id: userId } = await backend.control.post('/accounts', ACCOUNT));
  [harness, session] = await openTill('light');
});

after(() => closeTill({ session, harness, backend }));

const banner = (text) => session.waitForText('.error-banner', text, 20000);
const identity = () => session.waitForText('.till-identity-sub', `${ACCOUNT.name} · manager · Front Counter`, 30000);
const voidStatus = () =>
  session.execute("return document.querySelector('.void-panel .void-status')?.innerText ?? null;");
const issued = async (kind) =>
  (await backend.control.get(`/tokens?user=${userId}`)).tokens.filter((t) => t.kind === kind).map((t) => t.token);

test('the search finds each form of a secret inside longer encoded texts, and a PIN only as a number of its own', () => {
  const secret = { name: 'password', value: PASSWORD };
  const around = (text) => `{"before":1,"x":${text},"after":2}`;
  const cases = [
    ['plain', Buffer.from(around(PASSWORD))],
    ['UTF-16', Buffer.from(around(PASSWORD), 'utf16le')],
    ['JSON-escaped', Buffer.from(around(JSON.stringify(PASSWORD)))],
    ['JSON-escaped twice', Buffer.from(JSON.stringify(around(JSON.stringify(PASSWORD))))],
    ['URL-encoded', Buffer.from(`a=1&p=${encodeURIComponent(PASSWORD)}&b=2`)],
    ['form-encoded', Buffer.from(new URLSearchParams({ a: '1', p: PASSWORD }).toString())],
    ['hex', Buffer.from(Buffer.from(around(PASSWORD)).toString('hex'))],
    ['HEX', Buffer.from(Buffer.from(around(PASSWORD)).toString('hex').toUpperCase())],
    ...[0, 1, 2].flatMap((shift) => [
      [`base64 (shift ${shift})`, Buffer.from(Buffer.from('x'.repeat(shift) + PASSWORD + 'tail').toString('base64'))],
      [
        `base64url (shift ${shift})`,
        Buffer.from(Buffer.from('x'.repeat(shift) + PASSWORD + 'tail').toString('base64url')),
      ],
    ]),
  ];
  for (const [form, text] of cases) {
    assert.ok(
      findIn(text, [secret]).some((hit) => hit.form.split(' = ').includes(form)),
      `${form} in ${text}`,
    );
  }
  assert.deepEqual(findIn(Buffer.from(around('"no secret here"')), [secret]), []);
  assert.equal(
    forms(PASSWORD).flatMap((f) => f.form.split(' = ')).length,
    cases.length,
    'every form is in the table above',
  );

  const pin = { name: 'PIN', value: PIN, digits: true };
  const pinCases = [
    [`{"pin":"${PIN}"}`, 1],
    [`pin=${PIN}&`, 1],
    [`t=17${PIN}99`, 0],
    [`${PIN}0`, 0],
    [`0${PIN}`, 0],
    [`${PIN}`, 1],
  ];
  for (const [text, count] of pinCases) {
    assert.equal(
      findIn(Buffer.from(text), [pin]).filter((h) => h.form.split(' = ').includes('plain')).length,
      count,
      text,
    );
    assert.equal(
      findIn(Buffer.from(text, 'utf16le'), [pin]).filter((h) => h.form === 'UTF-16').length,
      count,
      `UTF-16 ${text}`,
    );
  }
});

test('e-mail sign-in: a wrong password, a back end that fails, then the right password', async () => {
  await page.nameTill('Front Counter');
  await page.click('[role=tab]', 'Password login');
  await page.type('#signin-email', ACCOUNT.email);
  await page.type('#signin-password', `${WRONG_PASSWORD}${Keys.Enter}`);
  await banner('The email or password provided is incorrect.');
  await backend.control.armFault({ server: 'api', path: '/api/users/login', kind: 'status', status: 500, body: '' });
  await page.type('#signin-password', `${PASSWORD}${Keys.Enter}`);
  await banner('Login failed (HTTP 500)');
  await page.type('#signin-password', `${PASSWORD}${Keys.Enter}`);
  await identity();
  assert.equal(JSON.parse(await page.stored(SAVED_SIGN_IN)).payloadToken, (await issued('api')).at(-1));
});

test('a sale whose upload fails twice (a 500, a dropped connection), then a sync stream refused with 401', async () => {
  await till.usePrinter('127.0.0.1', backend.ports.printer);
  // The open form shows only once the shift lookup has answered, which a loaded machine takes a while to.
  await settles(async () => (await till.shift())?.form, 'open', 20000);
  await till.openShift('100');
  await settles(async () => (await till.shift())?.form, 'close', 20000);
  await backend.control.armFault({ server: 'api', path: '/api/sync/orders', kind: 'status', status: 500, body: '' });
  await backend.control.armFault({ server: 'api', path: '/api/sync/orders', kind: 'drop' });
  await till.add('Maziwa Lala 1L');
  await till.tender('Cash');
  const mark = await page.toastMark();
  await till.complete();
  await settles(async () => (await page.toastsSince(mark))[0]?.text.startsWith('Sale completed - '), true);
  const uploads = async () =>
    (await backend.requests({ server: 'api', type: 'request' }))
      .filter((e) => e.path === '/api/sync/orders')
      .map((e) => [e.fault ?? null, e.status]);
  await settles(
    uploads,
    [
      ['status', 500],
      ['drop', null],
      [null, 201],
    ],
    40000,
  );
  await settles(till.pending, null, 20000);

  const syncTokens = (await issued('sync')).length;
  const from = await backend.lastSeq();
  await backend.control.armFault({
    server: 'sync',
    path: '/sync/stream',
    kind: 'status',
    status: 401,
    body: '{"error":"Invalid or expired sync token"}',
  });
  await backend.control.post('/streams/close');
  await eventually(async () => (await issued('sync')).length > syncTokens, 30000);
  await settles(async () => (await backend.control.streams()).length, 1, 30000);
  const streams = (await backend.requests({ server: 'sync', type: 'request' }, from)).filter((e) =>
    e.path.includes('/sync/stream'),
  );
  assert.ok(
    streams.some((e) => e.fault === 'status' && e.status === 401),
    JSON.stringify(streams.map((e) => [e.fault, e.status])),
  );
});

test("a manager's approval: a wrong PIN, then the right one voids the sale", async () => {
  await page.click('.quick-actions button', /^Void \/ refund$/);
  await session.waitForText('.drawer-panel .drawer-header h2', /^Void or refund a sale$/);
  // The drawer reads its sales after it opens.
  await page.press(await session.waitForElement('.void-row button'));
  await page.type('.void-form input[placeholder="Manager phone"]', ACCOUNT.phone);
  await page.type('.void-form input[placeholder="Manager PIN"]', WRONG.approval);
  await page.click('.void-form button', /^Confirm void$/);
  await settles(voidStatus, 'Manager PIN incorrect.');
  await page.type('.void-form input[placeholder="Manager PIN"]', PIN);
  await page.click('.void-form button', /^Confirm void$/);
  await settles(voidStatus, 'Order voided - stock restored.', 20000);
  await page.click('.drawer-panel .drawer-header button[aria-label="Close"]', /^$/);
  await settles(async () => (await session.findElements('.drawer-overlay')).length, 0);
});

test('the cashier switch: the shift closed, a wrong PIN, then the right one', async () => {
  await till.closeShift('100');
  await settles(async () => (await till.shift())?.form, 'open', 20000);
  await page.click('.cashier-switcher button', /^Switch$/);
  await page.type('.cashier-switch-form input[placeholder="Phone number"]', ACCOUNT.phone);
  await page.type('.cashier-switch-form input[placeholder="PIN"]', WRONG.switch);
  await page.click('.cashier-switch-form button', /^Confirm$/);
  await settles(
    () => session.execute("return document.querySelector('.cashier-switch-error')?.innerText ?? null;"),
    'Incorrect phone number or PIN.',
  );
  await page.type('.cashier-switch-form input[placeholder="PIN"]', PIN);
  await page.click('.cashier-switch-form button', /^Confirm$/);
  await session.waitForText('.cashier-switcher > span', `Cashier: ${ACCOUNT.name}`);
});

test('log out, then PIN sign-in: a wrong PIN, a dropped connection, then the right PIN', async () => {
  // Signed in by e-mail, the sign-in screen comes back on its password form.
  await page.click('.till-topbar-actions button', /^Log out$/);
  await page.click('.confirm-dialog .confirm-actions button', /^Log out$/);
  await page.click('[role=tab]', 'PIN login');
  await page.type('#signin-phone', ACCOUNT.phone);
  await page.type('#signin-pin', `${WRONG.signIn}${Keys.Enter}`);
  await banner('Invalid phone or PIN');
  // Twice: the HTTP client tries a request again once on a fresh connection when a kept one dies.
  await backend.control.armFault({ server: 'api', path: '/api/auth/pin-login', kind: 'drop', count: 2 });
  const from = await backend.lastSeq();
  await page.type('#signin-pin', `${PIN}${Keys.Enter}`);
  await eventually(
    async () => (await backend.requests({ server: 'api', type: 'request' }, from)).some((e) => e.fault === 'drop'),
    20000,
  );
  await session.waitForText('.status-line', 'Status: error', 20000);
  await page.type('#signin-pin', `${PIN}${Keys.Enter}`);
  await identity();
});

test('a restart: the saved sign-in on Welcome back, a wrong PIN, then the right one', async () => {
  await session.close();
  session = await startProgram(harness);
  await session.waitForText('main h1', 'Welcome back', 20000);
  await page.type('#resume-pin', `${WRONG.resume}${Keys.Enter}`);
  await banner('Incorrect PIN');
  await page.resume({ pin: PIN, name: ACCOUNT.name });
  await session.execute('console.info(arguments[0]);', CONSOLE_MARK);
});

test('afterwards no secret shows outside the places the till keeps it', async () => {
  await session.close();
  session = null;
  // The program and its web processes end, writing what they hold; the driver alone stays.
  const entry = `XDG_CACHE_HOME=${harness.folders.XDG_CACHE_HOME}`;
  await eventually(() => processesWithEnvironment(entry).every((pid) => pid === harness.driver.pid), 15000);

  const apiTokens = await issued('api');
  const syncTokens = await issued('sync');
  const [pinHash] = (await backend.rows('users')).filter((u) => u.id === String(userId)).map((u) => u.pin_hash);
  // One API token for each of the two sign-ins; sync tokens for each connection besides.
  assert.ok(
    apiTokens.length === 2 && syncTokens.length >= 2 && pinHash,
    `${apiTokens.length} API and ${syncTokens.length} sync tokens, hash ${pinHash}`,
  );
  const secrets = [
    { name: 'PIN', value: PIN, digits: true },
    ...Object.entries(WRONG).map(([form, value]) => ({ name: `wrong PIN (${form})`, value, digits: true })),
    { name: 'password', value: PASSWORD },
    { name: 'wrong password', value: WRONG_PASSWORD },
    ...apiTokens.map((value, i) => ({ name: `API token ${i + 1}`, value })),
    ...syncTokens.map((value, i) => ({ name: `sync token ${i + 1}`, value })),
    // The scrypt key, with or without the salt before it.
    { name: 'PIN hash', value: pinHash.slice(pinHash.indexOf(':') + 1) },
  ];
  const savedToken = `API token ${apiTokens.length}`;

  const output = harness.driver.log();
  assert.ok(output.includes(CONSOLE_MARK), "the page's console reaches the program's output");
  assert.deepEqual(findIn(Buffer.from(output), secrets), [], "the program's output and the page's console");
  assert.deepEqual(findIn(Buffer.from(backend.console()), secrets), [], "the back end's console");

  const database = path.join(harness.appDataDir, 'zentic-desk.db');
  const folders = [harness.folders.XDG_DATA_HOME, harness.folders.XDG_CACHE_HOME, harness.folders.XDG_CONFIG_HOME];
  const { found, scanned, databases } = scanFolders(folders, secrets, process.env.OSTREL_SQL);
  // WebKit's local storage: the databases with its one table of keys and values.
  const localStorage = [...databases].filter(([, tables]) => tables.includes('ItemTable')).map(([file]) => file);
  assert.ok(
    databases.has(database) && localStorage.length === 1,
    `${scanned} files; databases ${JSON.stringify([...databases])}`,
  );
  const withLog = (file) => [file, `${file}-wal`];
  const allowed = (file, secret) =>
    (secret === 'PIN hash' && withLog(database).includes(file)) ||
    (secret === savedToken && withLog(localStorage[0]).includes(file));
  const allowedCell = (file, cell) =>
    (cell.secret === 'PIN hash' &&
      file === database &&
      USERS_PLACES.some(([table, column]) => cell.table === table && cell.column === column)) ||
    (cell.secret === savedToken && file === localStorage[0] && cell.table === 'ItemTable' && cell.column === 'value');
  const where = (file) => path.relative(harness.folders.XDG_DATA_HOME, file);
  const leaks = found.flatMap(({ file, hits, cells }) => [
    ...hits
      .filter((h) => !allowed(file, h.secret))
      .map((h) => `${where(file)}: ${h.secret} (${h.form}) at byte ${h.offset}`),
    ...cells
      .filter((c) => !allowedCell(file, c))
      .map((c) => `${where(file)}: ${c.table}.${c.column} row ${c.row}: ${c.secret} (${c.form})`),
  ]);
  assert.deepEqual(leaks, []);

  // The places allowed hold what they should: the last sign-in's token in the saved sign-in (and
  // in no other item), and the hash, never the PIN, in the till's copy of the user.
  const items = databaseCells(localStorage[0], process.env.OSTREL_SQL).filter((c) => c.table === 'ItemTable');
  const keyOf = (row) => {
    const key = items.find((c) => c.column === 'key' && c.row === row).bytes;
    return key.includes(0) ? key.toString('utf16le') : key.toString('utf8');
  };
  const tokenItems = items
    .filter((c) => c.column === 'value' && findIn(c.bytes, secrets).length > 0)
    .map((c) => keyOf(c.row));
  assert.deepEqual(tokenItems, [SAVED_SIGN_IN]);
  const saved = JSON.parse(
    items.find((c) => c.column === 'value' && keyOf(c.row) === SAVED_SIGN_IN).bytes.toString('utf16le'),
  );
  assert.equal(saved.payloadToken, apiTokens.at(-1));
  assert.equal(saved.user.id, userId);
  const hashCells = found.find((f) => f.file === database)?.cells.filter((c) => c.secret === 'PIN hash') ?? [];
  assert.deepEqual(
    [...new Set(hashCells.map((c) => `${c.table}.${c.column}`))].sort(),
    USERS_PLACES.map((p) => p.join('.')).sort(),
  );
  const [row] = databaseCells(database, process.env.OSTREL_SQL)
    .filter((c) => c.table === 'ot_data__users' && c.column === 'data')
    .map((c) => JSON.parse(c.bytes.toString('utf8')))
    .filter((r) => r.phone === ACCOUNT.phone);
  assert.equal(row.pin_hash, pinHash);
});
