// The real program in its real window, started by WebKitWebDriver under Xvfb, as a cashier's
// machine starts it.
//
// QUORVEL_TILL_BINARY   the program
// E2E_OUTPUT_DIR        where the screenshot goes (the build folder)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { eventually, openHarness } from './lib/harness.mjs';
import { invokeInPage } from './lib/webdriver.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const endpoints = JSON.parse(
  fs.readFileSync(new URL('../../frontend/src/lib/endpoints.json', import.meta.url), 'utf8'),
);

let harness;
let session;

before(async () => {
  harness = await openHarness({ binary: process.env.QUORVEL_TILL_BINARY });
  session = await harness.session();
  await session.setTimeouts({ pageLoad: 20000, script: 20000 });
  // Under automation the driver, not the shell, loads the window's page.
  await session.navigate(START_PAGE);
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (harness) await harness.close();
});

test('the window "main" shows the page from the custom scheme at 800 x 600', async () => {
  const rect = await session.windowRect();
  assert.equal(rect.width, 800);
  assert.equal(rect.height, 600);
  assert.deepEqual(await invokeInPage(session, 'plugin:window|title', {}), {
    ok: true,
    value: 'Quorvel Till',
    type: 'string',
  });
  const page = await eventually(() =>
    session.execute(`
      const root = document.getElementById('root');
      if (!root || root.childElementCount === 0) return null;
      return {
        origin: location.origin,
        url: location.href,
        secure: isSecureContext,
        text: root.innerText,
        styled: getComputedStyle(document.body).margin !== '8px',
        randomUUID: crypto.randomUUID(),
      };`),
  );
  assert.equal(page.origin, 'quorvel://localhost');
  assert.equal(page.url, START_PAGE);
  assert.equal(page.secure, true);
  // A first start: the till asks for its name.
  assert.match(page.text, /Name this till/);
  assert.equal(page.styled, true, 'the style sheet applies');
  assert.match(page.randomUUID, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  // Painted and settled (no animation still running), so that the picture shows the screen.
  await eventually(() =>
    session.executeAsync(`const [done] = arguments;
      const painted = performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint');
      const settled = document.getAnimations().every((a) => a.playState !== 'running');
      requestAnimationFrame(() => requestAnimationFrame(() => done(painted && settled)));`),
  );
  const folder = process.env.E2E_OUTPUT_DIR ?? '.';
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'till-start-screen.png');
  fs.writeFileSync(file, Buffer.from(await session.screenshot(), 'base64'));
  assert.ok(fs.statSync(file).size > 1000);
});

test('the shell answers the page: version, refusals as plain strings', async () => {
  const cases = [
    ['plugin:app|version', {}, { ok: true, value: '0.1.10', type: 'string' }],
    [
      'plugin:window|close',
      {},
      { ok: false, value: 'Command plugin:window|close not allowed by ACL', type: 'string', isError: false },
    ],
    ['no_such_command', {}, { ok: false, value: 'Command no_such_command not found', type: 'string', isError: false }],
    [
      'plugin:http|fetch',
      { clientConfig: { method: 'POST', url: `${endpoints.SYNC_SERVICE_URL}/sync/stream`, headers: [], data: null } },
      {
        ok: false,
        value: `url not allowed on the configured scope: ${endpoints.SYNC_SERVICE_URL}/sync/stream`,
        type: 'string',
        isError: false,
      },
    ],
  ];
  for (const [command, args, expected] of cases) {
    assert.deepEqual(await invokeInPage(session, command, args), expected, command);
  }
});

test('the data folder of the page is the one the native command creates', async () => {
  const expected = path.join(harness.folders.XDG_DATA_HOME, 'com.quorvelhq.till');
  assert.deepEqual(await invokeInPage(session, 'ensure_app_data_dir', {}), {
    ok: true,
    value: expected,
    type: 'string',
  });
  assert.deepEqual(await invokeInPage(session, 'plugin:path|resolve_directory', { directory: 14 }), {
    ok: true,
    value: expected,
    type: 'string',
  });
  assert.ok(fs.statSync(expected).isDirectory());
});

test('local storage survives a restart of the program', async () => {
  const value = `terminal-${Date.now()}`;
  await session.execute(`localStorage.setItem('e2e-terminal', arguments[0]);`, value);
  await session.close();
  session = null;
  session = await harness.session();
  await session.navigate(START_PAGE);
  assert.equal(await session.execute(`return localStorage.getItem('e2e-terminal');`), value);
});

test('closing the window ends the program with exit status 0', async () => {
  // The driver holds one session at a time.
  await session.close();
  session = null;
  const closing = await harness.recordedSession();
  await closing.navigate(START_PAGE);
  await closing.call('DELETE', '/window');
  assert.equal(await eventually(() => harness.exitStatus()), '0');
  await closing.close().catch(() => {});
});
