// The shell's machinery in a real window: a small application of its own (shell/window/tests/window_app)
// driven through WebKitWebDriver under Xvfb. What the shell promises the page beyond what the till
// itself shows: answers from other threads, error values as they are, events and their documents,
// navigation that never leaves the origin, the invoke key, HTTP through the native client.
//
// SHELL_WINDOW_APP   the test application
import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import { eventually, openHarness } from './lib/harness.mjs';
import { invokeInPage } from './lib/webdriver.mjs';

const START_PAGE = 'quorvel://localhost/index.html';

let harness;
let session;
let server;
const served = [];

before(async () => {
  server = http.createServer((request, response) => {
    served.push(`${request.method} ${request.url}`);
    if (request.url === '/hello') {
      response.writeHead(200, { 'Content-Type': 'text/plain', 'X-Served-By': 'e2e' });
      response.write('hello, ');
      setTimeout(() => response.end('till'), 50);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  harness = await openHarness({ binary: process.env.SHELL_WINDOW_APP, env: { SHELL_TEST_HTTP_ORIGIN: origin } });
  session = await harness.session();
  await session.setTimeouts({ pageLoad: 20000, script: 20000 });
  await session.navigate(START_PAGE);
  await eventually(() => session.execute('return window.moduleRan === true'));
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (harness) await harness.close();
  if (server) server.close();
});

test('answers given on other threads reach the page, and errors stay the values they were', async () => {
  const cases = [
    [
      'reply_from_thread',
      { value: { n: 5, list: [1, 'x'] } },
      { ok: true, value: { n: 5, list: [1, 'x'] }, type: 'object' },
    ],
    ['drop', {}, { ok: false, value: 'Command drop ended without a reply', type: 'string', isError: false }],
    ['reject_object', {}, { ok: false, value: { code: 7 }, type: 'object', isError: false }],
    [
      'plugin:window|close',
      {},
      { ok: false, value: 'Command plugin:window|close not allowed by ACL', type: 'string', isError: false },
    ],
  ];
  for (const [command, args, expected] of cases) {
    assert.deepEqual(await invokeInPage(session, command, args), expected, command);
  }
});

test('events reach the listeners of the document showing, emitted on any thread', async () => {
  const deliveries = () => session.execute('return window.deliveries;');
  const listen = `const [done] = arguments;
    window.deliveries = [];
    window.__QUORVEL_SHELL__.events.listen('e2e-event', (e) => window.deliveries.push(e.payload))
      .then((remove) => { window.removeListener = remove; done(true); }, (e) => done(String(e)));`;
  assert.equal(await session.executeAsync(listen), true);
  await invokeInPage(session, 'emit_from_thread', { event: 'e2e-event', payload: { from: 'thread' } });
  await invokeInPage(session, 'plugin:event|emit', { event: 'e2e-event', payload: 'from the page' });
  assert.deepEqual(await eventually(async () => ((await deliveries()).length === 2 ? deliveries() : null)), [
    { from: 'thread' },
    'from the page',
  ]);

  // A new document: the old one's listeners are gone, so one emission gives one delivery.
  await session.navigate(START_PAGE);
  assert.equal(await session.executeAsync(listen), true);
  await invokeInPage(session, 'emit_from_thread', { event: 'e2e-event', payload: 1 });
  await eventually(async () => (await deliveries()).length > 0);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(await deliveries(), [1]);

  // Removed: nothing more arrives.
  await session.executeAsync('const [done] = arguments; window.removeListener().then(() => done(true));');
  await invokeInPage(session, 'emit_from_thread', { event: 'e2e-event', payload: 2 });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(await deliveries(), [1]);
});

test('the page never leaves its origin; links to elsewhere go to the URL opener', async () => {
  await session.execute(`setTimeout(() => { location.href = 'https://example.com/scripted'; }, 0);`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await session.currentUrl(), START_PAGE);

  await session.click(await session.findElement('#away'));
  await session.click(await session.findElement('#new-window'));
  await eventually(() => harness.openedUrls().length >= 2);
  await new Promise((resolve) => setTimeout(resolve, 300));
  // The scripted navigation is not a link the user followed.
  assert.deepEqual(harness.openedUrls(), ['https://example.com/away', 'https://example.com/new']);
  assert.equal(await session.currentUrl(), START_PAGE);
  assert.equal((await session.call('GET', '/window/handles')).length, 1);

  assert.deepEqual(await invokeInPage(session, 'plugin:opener|open_url', { url: 'file:///etc/passwd' }), {
    ok: false,
    value: 'Not allowed to open url file:///etc/passwd',
    type: 'string',
    isError: false,
  });
  assert.deepEqual(await invokeInPage(session, 'plugin:opener|open_url', { url: 'mailto:shop@example.com' }), {
    ok: true,
    value: null,
    type: 'object',
  });
  assert.equal(harness.openedUrls().at(-1), 'mailto:shop@example.com');
});

test('a frame without the page-side script cannot invoke', async () => {
  const report = await eventually(() => session.execute('return window.frameReport || null;'));
  assert.deepEqual(report, { hasShell: 'undefined', reply: '0"invalid invoke key"' });
  assert.match(harness.driver.log(), /shell: refused an invocation with a wrong invoke key/);
});

test('HTTP requests of the page go through the native client and stream their body', async () => {
  const result = await session.executeAsync(
    `const [url, done] = arguments;
    const shell = window.__QUORVEL_SHELL__;
    (async () => {
      const rid = await shell.invoke('plugin:http|fetch',
        { clientConfig: { method: 'GET', url, headers: [['Accept', 'text/plain']], data: null } });
      const head = await shell.invoke('plugin:http|fetch_send', { rid });
      const chunks = [];
      for (;;) {
        const bytes = await shell.invoke('plugin:http|fetch_read_body', { rid: head.rid });
        if (bytes[bytes.length - 1] === 1) break;
        chunks.push(String.fromCharCode(...bytes.slice(0, -1)));
      }
      return { status: head.status, statusText: head.statusText, served: head.headers.find(([n]) => n.toLowerCase() === 'x-served-by'), body: chunks.join('') };
    })().then(done, (e) => done({ error: e }));`,
    `http://127.0.0.1:${server.address().port}/hello`,
  );
  assert.deepEqual(result, { status: 200, statusText: 'OK', served: ['X-Served-By', 'e2e'], body: 'hello, till' });
  assert.deepEqual(served, ['GET /hello']);
});

test('every path of the origin serves the page; other hosts of the scheme serve nothing', async () => {
  await session.navigate('quorvel://localhost/settings');
  assert.equal(await session.execute('return document.title'), 'window test page');
  await session.navigate('quorvel://localhost/%69ndex.html');
  assert.equal(await session.execute('return document.title'), 'window test page');
  const other = await session.executeAsync(`const [done] = arguments;
    fetch('quorvel://elsewhere/index.html').then((r) => r.text().then((t) => done({ status: r.status, text: t })),
                                                  (e) => done({ error: String(e) }));`);
  assert.ok(other.error || other.status === 404, JSON.stringify(other));
  // Navigating the main frame there is refused outright: the page stays where it is.
  await session.execute(`setTimeout(() => { location.href = 'quorvel://elsewhere/index.html'; }, 0);`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await session.currentUrl(), 'quorvel://localhost/%69ndex.html');
  await session.navigate(START_PAGE);
});

// Last: it ends the program.
test('the program asked twice in one turn to end ends once, with the status asked for', async () => {
  // The driver holds one session at a time.
  await session.close();
  session = null;
  const ending = await harness.recordedSession();
  await ending.navigate(START_PAGE);
  await eventually(() => ending.execute('return window.moduleRan === true'));
  // The answer may not get back before the window is gone.
  await ending.execute(`window.__QUORVEL_SHELL__.invoke('exit_twice', {}); return true;`).catch(() => {});
  assert.equal(await eventually(() => harness.exitStatus()), '3');
  // Nothing of the window was used after it was destroyed.
  assert.doesNotMatch(harness.driver.log(), /CRITICAL/);
  await ending.close().catch(() => {});
});
