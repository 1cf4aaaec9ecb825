// The journeys' ground, checked in the real window of a development build (its page and native side
// talk to the development back end on this machine): the back end on the till's ports with a fresh
// demo store, requests from the page through the HTTP plugin and the back end's log of them, a fault
// injected, the back end stopped (the till is offline) and restarted with its store as it was, and the
// WebDriver client's element look-ups, typing and text waits.
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// E2E_OUTPUT_DIR        where the screenshot goes (the build folder)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { startTillBackend } from './lib/dev-backend.mjs';
import { openHarness, saveScreenshot } from './lib/harness.mjs';
import { Keys } from './lib/webdriver.mjs';
import { closeTill } from './lib/till-page.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const endpoints = JSON.parse(
  fs.readFileSync(new URL('../../frontend/src/lib/endpoints.local.json', import.meta.url), 'utf8'),
);

let backend;
let harness;
let session;

before(async () => {
  backend = await startTillBackend();
  harness = await openHarness({ binary: process.env.QUORVEL_TILL_BINARY, colorScheme: 'light' });
  session = await harness.session();
  await session.setTimeouts({ pageLoad: 20000, script: 20000 });
  await session.navigate(START_PAGE);
});

after(() => closeTill({ session, harness, backend }));

// One request from the page through the HTTP plugin's three steps: { status, body } or { error }.
function pageRequest(method, path, { token, body } = {}) {
  return session.executeAsync(
    `const [method, url, token, body, done] = arguments;
     const shell = window.__QUORVEL_SHELL__;
     const headers = [];
     if (body !== null) headers.push(['content-type', 'application/json']);
     if (token !== null) headers.push(['authorization', 'JWT ' + token]);
     const data = body === null ? null : Array.from(new TextEncoder().encode(JSON.stringify(body)));
     (async () => {
       const rid = await shell.invoke('plugin:http|fetch', { clientConfig: { method, url, headers, data } });
       const head = await shell.invoke('plugin:http|fetch_send', { rid });
       const bytes = [];
       for (;;) {
         const chunk = await shell.invoke('plugin:http|fetch_read_body', { rid: head.rid });
         if (chunk[chunk.length - 1] === 1) break;
         bytes.push(...chunk.slice(0, -1));
       }
       return { status: head.status, body: new TextDecoder().decode(new Uint8Array(bytes)) };
     })().then(done, (error) => done({ error: String(error) }));`,
    method,
    endpoints.API_BASE_URL + path,
    token ?? null,
    body ?? null,
  );
}

async function signIn() {
  const reply = await pageRequest('POST', '/api/users/login', {
    body: { email: 'zawadi@nyota-duka.test', password: 'kilele-cashier-1' },
  });
  assert.equal(reply.status, 200, JSON.stringify(reply));
  return JSON.parse(reply.body).token;
}

test('the page reaches the development back end, which logs the request', async () => {
  assert.deepEqual(backend.ports.api, Number(new URL(endpoints.API_BASE_URL).port));
  const token = await signIn();
  assert.ok(token);
  const logged = await backend.requests({ server: 'api', type: 'request' });
  assert.ok(
    logged.some((entry) => JSON.stringify(entry).includes('/api/users/login')),
    `the log shows the sign-in: ${JSON.stringify(logged)}`,
  );
});

test('an injected fault answers in place of the route', async () => {
  await backend.control.armFault({
    server: 'api',
    path: '/api/users/login',
    kind: 'status',
    status: 503,
    body: 'down',
  });
  assert.deepEqual(await pageRequest('POST', '/api/users/login', { body: { email: 'x', password: 'y' } }), {
    status: 503,
    body: 'down',
  });
});

test('stopped, the back end cannot be reached; restarted, it has its store as it was', async () => {
  const token = await signIn();
  const created = await pageRequest('POST', '/api/customers', {
    token,
    body: { name: 'Amina Harness', phone: '0799000111' },
  });
  assert.equal(created.status, 201, JSON.stringify(created));
  await backend.stop();
  const offline = await pageRequest('POST', '/api/users/login', { body: { email: 'x', password: 'y' } });
  assert.ok(offline.error, `a stopped back end answers nothing: ${JSON.stringify(offline)}`);
  await backend.restart();
  const { rows } = await backend.control.get('/state/rows?table=customers');
  assert.ok(
    rows.some((row) => row.name === 'Amina Harness'),
    'the customer made before the stop is still there',
  );
  assert.equal(
    (
      await pageRequest('POST', '/api/users/login', {
        body: { email: 'zawadi@nyota-duka.test', password: 'kilele-cashier-1' },
      })
    ).status,
    200,
  );
});

test('the WebDriver client finds, reads, types, clears and waits for text', async () => {
  // A first start: the till asks for its name.
  await session.waitForText('main h1', 'Name this till');
  const main = await session.waitForElement('main[data-database]');
  assert.equal(await session.attribute(main, 'data-database'), 'ready');
  assert.deepEqual(await session.findElements('.no-such-thing'), []);
  // A form of the test's own on the page, since the till has no fields yet.
  await session.execute(`const form = document.createElement('form');
    form.innerHTML = '<input id="e2e-field"><output id="e2e-out"></output>';
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      form.querySelector('output').textContent = 'sent: ' + form.querySelector('input').value;
    });
    document.body.append(form);`);
  const field = await session.findElement('#e2e-field');
  await session.sendKeys(field, 'first');
  await session.clear(field);
  assert.equal(await session.property(field, 'value'), '');
  await session.sendKeys(field, `0712 345 678${Keys.Enter}`);
  assert.equal(await session.text(await session.waitForText('#e2e-out', /^sent: /)), 'sent: 0712 345 678');
  await assert.rejects(session.waitForText('#e2e-out', 'never shown', 300), /never shown/);
  await saveScreenshot(session, 'dev-build-start-screen');
});
