// The till's sign-in as a person meets it, in the real window of a development build against the
// development back end: naming the till, a PIN sign-in that waits for synchronisation, the failures
// as the cashier reads them, the offline resume with its limit on wrong PINs, log-out, and the update
// banner. The steps run in order on one till, as a shop's day would.
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// E2E_OUTPUT_DIR        where the screenshots go (the build folder)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { startTillBackend } from './lib/dev-backend.mjs';
import { eventually, openHarness, saveScreenshot } from './lib/harness.mjs';
import { Keys } from './lib/webdriver.mjs';
import { closeTill, tillPage } from './lib/till-page.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const endpoints = JSON.parse(
  fs.readFileSync(new URL('../../frontend/src/lib/endpoints.local.json', import.meta.url), 'utf8'),
);
const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111', email: 'zawadi@nyota-duka.test', store: 1 };
const SAVED = 'zentic-desk-offline-session';

let backend;
let harness;
let session;
const page = tillPage(() => session);

before(async () => {
  backend = await startTillBackend();
  harness = await openHarness({ binary: process.env.QUORVEL_TILL_BINARY, colorScheme: 'light' });
  session = await harness.session();
  await session.setTimeouts({ pageLoad: 20000, script: 20000 });
  await session.navigate(START_PAGE);
});

after(() => closeTill({ session, harness, backend }));

const stored = (key) => session.execute('return localStorage.getItem(arguments[0]);', key);
const heading = async () => session.text(await session.findElement('main h1'));
// Loads the page afresh and waits until its database has opened.
async function reload() {
  await session.navigate(START_PAGE);
  await eventually(
    () => session.execute("return document.querySelector('main[data-database]')?.dataset.database === 'ready';"),
    20000,
  );
}
async function type(css, text) {
  const field = await session.findElement(css);
  await session.clear(field);
  await session.sendKeys(field, text);
  return field;
}
const lastSeq = async () => (await backend.control.log(0, 0)).last;
const apiRequests = async (after) =>
  (await backend.requests({ server: 'api', type: 'request' }, after)).map((e) => `${e.method} ${e.path}`);
const header = (entry, name) => entry.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);

test('first start: the naming screen, with the terminal id already stored; the name is kept trimmed', async () => {
  await session.waitForText('main h1', 'Name this till');
  assert.match(await stored('zentic-desk-terminal-id'), /^till-[0-9a-f]{8}$/);
  assert.equal(fs.statSync(harness.appDataDir).mode & 0o777, 0o700, "the application data folder is the user's alone");
  const button = await session.findElement('main button[type=submit]');
  await type('#till-name', '   ');
  assert.equal(await session.property(button, 'disabled'), true);
  await session.sendKeys(await session.findElement('#till-name'), Keys.Enter);
  assert.equal(await heading(), 'Name this till');
  assert.equal(await stored('zentic-desk-terminal-name'), null);
  await type('#till-name', '  Front Counter  ');
  assert.equal(await session.property(button, 'disabled'), false);
  await saveScreenshot(session, 'sign-in-naming');
  await session.sendKeys(await session.findElement('#till-name'), Keys.Enter);
  await session.waitForText('main h1', 'Quorvel Till');
  assert.equal(await stored('zentic-desk-terminal-name'), 'Front Counter');
  const id = await stored('zentic-desk-terminal-id');
  assert.equal(await session.text(await session.findElement('.terminal-tag')), `Front Counter · ${id}`);
});

test('PIN sign-in: Connecting... until synchronisation is connected, then the till screen', async () => {
  const from = await lastSeq();
  // The stream is held back a little, so that the wait is there to see.
  await backend.control.armFault({ server: 'sync', path: '/sync/stream', kind: 'delay', ms: 1500 });
  await type('#signin-phone', CASHIER.phone);
  await type('#signin-pin', CASHIER.pin);
  await saveScreenshot(session, 'sign-in-pin');
  await session.sendKeys(await session.findElement('#signin-pin'), Keys.Enter);
  await session.waitForText('main button[type=submit]', 'Connecting...');
  assert.equal(await session.text(await session.findElement('.status-line')), 'Status: connecting');
  const identity = await session.waitForText('.till-identity-sub', CASHIER.name, 20000);
  assert.equal(await session.text(identity), `${CASHIER.name} · cashier · Front Counter`);

  const saved = JSON.parse(await stored(SAVED));
  assert.deepEqual(Object.keys(saved), ['payloadToken', 'user', 'storeId', 'savedAt']);
  assert.equal(saved.storeId, CASHIER.store);
  const entries = (await backend.control.log(from, 0)).entries;
  const signIn = entries.find((e) => e.type === 'request' && e.path === '/api/auth/pin-login');
  const token = entries.find((e) => e.type === 'request' && e.path.startsWith('/api/ostrel/token'));
  const stream = entries.find((e) => e.server === 'sync' && e.type === 'line');
  assert.ok(signIn && token && stream, JSON.stringify(entries.map((e) => [e.type, e.server, e.path])));
  assert.equal(signIn.method, 'POST');
  assert.equal(signIn.body, `{"phone":"${CASHIER.phone}","pin":"${CASHIER.pin}"}`);
  assert.deepEqual(header(signIn, 'Content-Type'), ['application/json']);
  assert.deepEqual(header(signIn, 'Authorization'), []);
  assert.equal(token.method, 'GET');
  assert.equal(token.path, `/api/ostrel/token?storeId=${CASHIER.store}`);
  assert.deepEqual(header(token, 'Authorization'), [`JWT ${saved.payloadToken}`]);
  assert.ok(signIn.seq < token.seq && token.seq < stream.seq, 'sign-in, then the token check, then the stream');
  // The users reach the local table with the first checkpoint; the resume below needs them.
  await eventually(
    async () =>
      (await backend.requests({ server: 'sync', type: 'line' }, from)).some((e) => e.kind === 'checkpoint_complete'),
    20000,
  );
});

test('log out: the saved sign-in is gone and the phone field keeps the last number', async () => {
  // The store's name and figures on screen first, as the cashier sees them before pressing: until
  // the first checkpoint's rows are read, the top bar of this narrow window wraps otherwise as each
  // arrives, and a press can land on the button that moved under it (Switch, beside Log out).
  const unpaid = (await backend.rows('orders')).filter(
    (o) =>
      o.store_id === CASHIER.store &&
      o.status === 'completed' &&
      o.tender_type === 'credit' &&
      o.payment_status === 'pending',
  ).length;
  assert.ok(unpaid > 0, 'the demo store has unpaid credit sales');
  await session.waitForText('.till-identity-title', 'Nyota Duka', 20000);
  await session.waitForText('.today-stat-credit .today-stat-value', new RegExp(`^${unpaid} · `), 20000);
  await page.click('.till-topbar-actions button', /^Log out$/);
  await page.click('.confirm-dialog .confirm-actions button', /^Log out$/);
  await session.waitForText('main h1', 'Quorvel Till');
  assert.equal(await stored(SAVED), null);
  assert.equal(await session.property(await session.findElement('#signin-phone'), 'value'), CASHIER.phone);
  assert.equal(await session.property(await session.findElement('#signin-pin'), 'value'), '');
});

test('failures of the sign-in as the cashier reads them', async () => {
  const banner = () => session.findElement('.error-banner').then((e) => session.text(e));
  const submitPin = async (pin) => {
    await type('#signin-pin', `${pin}${Keys.Enter}`);
  };
  // Each failure's text replaces the one before; a sign-in clears it first.
  const expectBanner = (text) => session.waitForText('.error-banner', text, 20000);

  await submitPin('9999');
  await expectBanner('Invalid phone or PIN');
  assert.equal(await session.text(await session.findElement('.status-line')), 'Status: error');

  await backend.control.armFault({
    server: 'api',
    path: '/api/auth/pin-login',
    kind: 'status',
    status: 500,
    headers: { 'Content-Type': 'text/html' },
    body: '<html><body>Internal error</body></html>',
  });
  await submitPin(CASHIER.pin);
  await expectBanner('PIN login failed (HTTP 500)');

  const from = await lastSeq();
  await backend.control.armFault({ server: 'api', path: '/api/ostrel/token', kind: 'status', status: 403, body: '' });
  await submitPin(CASHIER.pin);
  await expectBanner('Ostrel token fetch failed (HTTP 403)');
  await saveScreenshot(session, 'sign-in-error');
  assert.deepEqual(await apiRequests(from), [
    'POST /api/auth/pin-login',
    `GET /api/ostrel/token?storeId=${CASHIER.store}`,
  ]);
  assert.deepEqual(await backend.control.streams(), [], 'no stream opened');
  assert.deepEqual(
    (await backend.requests({ server: 'sync' }, from)).map((e) => e.path),
    [],
  );
  assert.equal(await stored(SAVED), null, 'nothing saved');

  await session.click(await session.waitForText('[role=tab]', 'Password login'));
  assert.equal(
    await session.attribute(await session.waitForText('[role=tab]', 'Password login'), 'aria-selected'),
    'true',
  );
  await type('#signin-email', CASHIER.email);
  await type('#signin-password', 'not-the-password');
  await saveScreenshot(session, 'sign-in-password');
  await session.sendKeys(await session.findElement('#signin-password'), Keys.Enter);
  await expectBanner('The email or password provided is incorrect.');
  assert.equal(await banner(), 'The email or password provided is incorrect.');
  await session.click(await session.waitForText('[role=tab]', 'PIN login'));
});

test('a sync service that never answers: the sign-in is saved and the screen stays at Connecting...', async () => {
  await backend.control.armFault({ server: 'sync', path: '/sync/stream', kind: 'hang', count: 1000 });
  await type('#signin-pin', `${CASHIER.pin}${Keys.Enter}`);
  await session.waitForText('main button[type=submit]', 'Connecting...');
  await eventually(async () => (await stored(SAVED)) !== null, 10000);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  assert.equal(await session.text(await session.findElement('main button[type=submit]')), 'Connecting...');
  assert.equal(await session.property(await session.findElement('main button[type=submit]'), 'disabled'), true);
  assert.deepEqual(await session.findElements('.till-identity-sub'), []);
  await backend.control.clearFaults();
});

test('reload: Welcome back; a wrong PIN sends nothing; a different account, then a reload, offers it again', async () => {
  await reload();
  await session.waitForText('main h1', 'Welcome back');
  assert.equal(await session.text(await session.findElement('.login-brand-text p')), CASHIER.name);
  const from = await lastSeq();
  await type('#resume-pin', `0000${Keys.Enter}`);
  await session.waitForText('.error-banner', 'Incorrect PIN');
  // The page's one look at the update bucket may land meanwhile; nothing else may.
  assert.deepEqual(
    (await apiRequests(from)).filter((r) => r !== 'GET /latest/version.json'),
    [],
  );
  await session.click(await session.waitForText('main button', 'Use a different account'));
  await session.waitForText('main h1', 'Quorvel Till');
  await reload();
  await session.waitForText('main h1', 'Welcome back');
});

test('with the back end stopped, the right PIN shows the till screen at once', async () => {
  await backend.stop();
  try {
    await type('#resume-pin', `${CASHIER.pin}${Keys.Enter}`);
    // No wait for a connected status, which cannot come: the sync client's first retry is 5 s away.
    await session.waitForText('.till-identity-sub', CASHIER.name, 5000);
  } finally {
    await backend.restart();
  }
});

test('after five wrong PINs in a row the next try is refused, the right PIN included', async () => {
  await reload();
  await session.waitForText('main h1', 'Welcome back');
  const { user } = JSON.parse(await stored(SAVED));
  for (let wrong = 1; wrong <= 5; wrong++) {
    await type('#resume-pin', `000${wrong}${Keys.Enter}`);
    await eventually(
      async () => JSON.parse((await stored('zentic-desk-pin-lockout')) ?? '{}')[user.id]?.failures === wrong,
    );
    await session.waitForText('.error-banner', 'Incorrect PIN');
  }
  await type('#resume-pin', `${CASHIER.pin}${Keys.Enter}`);
  const refusal = await session.waitForText('.error-banner', 'Too many wrong PINs');
  const [, seconds] = /^Too many wrong PINs\. Try again in (\d+) seconds\.$/.exec(await session.text(refusal)) ?? [];
  assert.ok(Number(seconds) >= 1 && Number(seconds) <= 30, `a wait of at most 30 s: ${seconds}`);
  assert.equal(await heading(), 'Welcome back');
});

test('a newer published version: the banner on Welcome back and sign-in; a click hands the download to the opener', async () => {
  await backend.control.settings({ version: '9.9.9', versionMode: 'value' });
  await reload();
  await session.waitForText('main h1', 'Welcome back');
  const text = "A newer version (v9.9.9) is available - you're on v0.1.10. Tap to download.";
  await session.waitForText('button.update-banner', text);
  await saveScreenshot(session, 'sign-in-welcome-back-update');
  await session.click(await session.waitForText('main button', 'Use a different account'));
  const banner = await session.waitForText('button.update-banner', text);
  assert.doesNotMatch(await session.execute('return navigator.userAgent;'), /mac/i);
  await session.click(banner);
  await eventually(() => harness.openedUrls().length > 0);
  assert.deepEqual(harness.openedUrls(), [`${endpoints.UPDATE_BUCKET_URL}/latest/QuorvelTill-Setup.exe`]);
});

test('an equal version, a missing version file or one that is not JSON: no banner', async () => {
  for (const settings of [
    { version: '0.1.10', versionMode: 'value' },
    { versionMode: 'missing' },
    { versionMode: 'not-json' },
  ]) {
    await backend.control.settings(settings);
    const from = await lastSeq();
    await reload();
    await eventually(async () => (await apiRequests(from)).includes('GET /latest/version.json'));
    // The answer has come; give the page a moment to draw whatever it makes of it.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(await session.findElements('.update-banner'), [], JSON.stringify(settings));
  }
});
