// The till's window when its web process is killed: the real program on an Xvfb display of the
// test's own, started as a cashier's machine starts it (no driver: a driver's session ends with
// the web process, and the program with the session), looked at and closed from outside through
// the display (lib/x11.mjs).
//
// The page comes back after a kill, once: a second kill within 10 s of the reload gets no new
// document (the dead page's last picture stays in the window), so that a page that brings its
// process down at once cannot reload in a loop. What the bridge gives back when the web process ends is tested in the bridge's own tests
// (bridge/tests/web_process_end_test.cpp).
//
// QUORVEL_TILL_BINARY   the program
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';
import { eventually } from './lib/harness.mjs';
import { childOf, isAlive, processStartEpochMs } from './lib/processes.mjs';
import { startXvfb } from './lib/webdriver.mjs';
import { connectX11 } from './lib/x11.mjs';

const RELOADING = /^shell: the web process (crashed|was ended); reloading the page$/;
const NOT_RELOADING = /^shell: the web process (crashed|was ended) again within 10 s of the last reload; not reloading$/;

let home;
let display;
let x;
let till;
let stderr = '';
let exited = null; // { code, signal } once the program has ended
let window;
let startPicture; // the first document's settled window
let firstKillAt;

const shellLines = () => stderr.split('\n').filter((line) => line.startsWith('shell: '));

// The window as it shows now; the fourth byte of a pixel is padding, whatever the server left in it.
async function picture() {
  const { pixels } = await x.windowPixels(window);
  for (let i = 3; i < pixels.length; i += 4) pixels[i] = 0;
  return pixels;
}
// Something is drawn: the start screen has a card, a mark and text on its background, while an
// empty view, and a page whose styles have come but nothing else, are one colour.
const drawn = (pixels) => pixels.some((byte, i) => byte !== pixels[i % 4]);
// The start screen as the first document drew it. A new document's drawing of it may differ at the
// edges of text and shadows, so a few pixels in a hundred may differ.
function looksLikeStart(pixels) {
  let differing = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels.readUInt32LE(i) !== startPicture.readUInt32LE(i)) differing += 1;
  }
  return drawn(pixels) && differing * 20 < pixels.length / 4;
}

const webProcess = () => childOf(till.pid, 'WebKitWebProcess');

async function kill(pid) {
  process.kill(pid, 'SIGKILL');
  await eventually(() => !isAlive(pid));
}

before(async () => {
  const binary = process.env.QUORVEL_TILL_BINARY;
  assert.ok(binary && fs.existsSync(binary), `no program to test at ${binary}`);
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-kill-'));
  display = await startXvfb();
  till = spawn(binary, [], {
    env: {
      ...process.env,
      DISPLAY: display.name,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      QUORVEL_SHELL_OPENER_RECORD: path.join(home, 'opened-urls.txt'),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  till.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  till.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  x = await connectX11(display.name);
  window = await eventually(() => x.windowOfProcess(till.pid), 20000);
  await eventually(webProcess, 20000); // the web process is a child of the program
  // Settled: the same picture twice, a little apart, and a page in it.
  startPicture = await eventually(async () => {
    const first = await picture();
    await sleep(300);
    const second = await picture();
    return drawn(first) && first.equals(second) && first;
  }, 20000);
});

after(async () => {
  if (till && !exited) {
    till.kill('SIGKILL');
    await once(till, 'exit');
  }
  x?.end();
  await display?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('a killed web process is replaced and the page comes back by itself', async () => {
  const killed = webProcess();
  firstKillAt = Date.now();
  await kill(killed);

  // The killed document's last picture stays until the reload starts; then the view empties and
  // the new document draws the start screen again. The captures run back to back, so that the
  // empty view, which lasts a few tenths of a second, is not missed between them.
  let emptied = false;
  await eventually(async () => {
    for (let i = 0; i < 20; i += 1) {
      const now = await picture();
      if (!drawn(now)) emptied = true;
      else if (emptied && looksLikeStart(now)) return true;
    }
    return false;
  }, 20000);
  await eventually(() => shellLines().some((line) => RELOADING.test(line)));
  const replacement = await eventually(() => {
    const pid = webProcess();
    return pid !== killed && pid;
  }, 20000);
  assert.ok(processStartEpochMs(replacement) >= firstKillAt - 200, 'started after the kill');
  assert.equal(exited, null, 'the program still runs');
  assert.deepEqual(
    shellLines().map((line) => RELOADING.test(line)),
    [true],
    stderr,
  );
});

test('a second kill within 10 s of the reload is not reloaded', async () => {
  assert.ok(firstKillAt, 'the first kill came first');
  const killed = webProcess();
  assert.ok(killed, 'the reloaded page has its web process');
  // Margin under the shell's 10 s for the time the program takes to hear of the termination.
  assert.ok(Date.now() - firstKillAt < 8000, 'the page took too long to come back to test the second kill');
  const lastPicture = await picture();
  await kill(killed);

  await eventually(() => shellLines().some((line) => NOT_RELOADING.test(line)));
  // No new document, now or later (the shell keeps no timer to retry): the dead page's last
  // picture stays as it was, and no view empties for a load.
  const watchUntil = Date.now() + 3000;
  while (Date.now() < watchUntil) {
    assert.equal(webProcess(), null, 'a web process was started after the second kill');
    assert.ok((await picture()).equals(lastPicture), 'the window was drawn into after the second kill');
    await sleep(100);
  }
  assert.equal(exited, null, 'the program still runs');
  assert.deepEqual(
    shellLines().map((line) => [RELOADING.test(line), NOT_RELOADING.test(line)]),
    [
      [true, false],
      [false, true],
    ],
    stderr,
  );
});

test('closing the window then ends the program with exit status 0', async () => {
  const network = childOf(till.pid, 'WebKitNetworkProcess');
  assert.ok(network, 'the network process of the webview is a child of the program');
  await x.closeWindow(window);
  await eventually(() => exited, 10000);
  assert.deepEqual(exited, { code: 0, signal: null }, stderr);
  // The webview's helper goes with the program rather than lingering.
  await eventually(() => !isAlive(network));
});
