// The till's window when its web process is killed: the real program on an Xvfb display of the
// test's own, started as a cashier's machine starts it (no driver: a driver's session ends with
// the web process, and the program with the session), looked at, marked with the mouse and closed
// from outside through the display (lib/x11.mjs).
//
// The page comes back after a kill, but at most once in 10 s counted from the last reload the
// shell allowed, so that a page that brings its process down at once cannot reload in a loop: a
// kill 10 s after that reload is reloaded, and a kill of the process that reload starts is not
// (the view is left as it is). What the bridge gives back when the web process ends is tested in
// the bridge's own tests (bridge/tests/web_process_end_test.cpp).
//
// The CI runs this beside other tests, so the machine may be slow by seconds: no limit below is
// close to the time the step takes on a quiet machine, and each says why it holds under load.
//
// QUORVEL_TILL_BINARY   the program
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';
import { eventually } from './lib/harness.mjs';
import { childOf, groupMembers, isAlive, processStartEpochMs, threadNames } from './lib/processes.mjs';
import { startXvfb } from './lib/webdriver.mjs';
import { connectX11 } from './lib/x11.mjs';

const RELOADING = /^shell: the web process (crashed|was ended); reloading the page$/;
const NOT_RELOADING =
  /^shell: the web process (crashed|was ended) again within 10 s of the last reload; not reloading$/;
const RELOAD_INTERVAL_MS = 10000; // the shell's ReloadThrottle::kInterval

// Limits for steps whose time depends only on how busy the machine is (a process starting, a page
// drawing): far above the second or two they take on a loaded machine, and failing only a step
// that has stalled.
const SLOW_STEP_MS = 60000;

let home;
let display;
let x;
let till;
let stderrText = '';
const shellLines = []; // { text, at }: `at` (performance.now()) is when the test read the line
let exited = null; // { code, signal } once the program has ended
let window;
let startPicture; // the first document's start screen as it drew it, before anything was done to it

const shellTexts = () => shellLines.map((line) => line.text);

// The window as it shows now; the fourth byte of a pixel is padding, whatever the server left in it.
async function picture() {
  const { pixels } = await x.windowPixels(window);
  for (let i = 3; i < pixels.length; i += 4) pixels[i] = 0;
  return pixels;
}
// Something is drawn: the start screen has a card, a mark and text on its background, while an
// empty view, and a page whose styles have come but nothing else, are one colour.
const drawn = (pixels) => pixels.some((byte, i) => byte !== pixels[i % 4]);
// Whether the pixel at `i` differs between two pictures: one of its colours by more than 8 levels.
// The background's gradient is dithered afresh each time the page is drawn, so two drawings of the
// same screen differ by a level or two in thousands of its pixels; a selection, a caret or a
// different screen changes a colour by tens of levels.
const COLOUR_TOLERANCE = 8;
function differsAt(a, b, i) {
  for (let c = 0; c < 3; c++) if (Math.abs(a[i + c] - b[i + c]) > COLOUR_TOLERANCE) return true;
  return false;
}
// The pixel indices at which two pictures differ.
function differing(a, b) {
  const at = [];
  for (let i = 0; i < a.length; i += 4) if (differsAt(a, b, i)) at.push(i);
  return at;
}
// A picture that stays the same over a little while, is drawn, and passes `check`.
function settled(check, limit) {
  return eventually(async () => {
    const first = await picture();
    await sleep(300);
    const second = await picture();
    return drawn(first) && first.equals(second) && check(first) && first;
  }, limit);
}

const webProcess = () => childOf(till.pid, 'WebKitWebProcess');

// Waits for the next shell line after the first `count` and gives it.
const shellLine = (count) => eventually(() => shellLines[count], SLOW_STEP_MS);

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
    detached: true, // a process group of its own, which its helpers join: the clean-up waits for it
  });
  let partial = '';
  till.stderr.on('data', (chunk) => {
    stderrText += chunk;
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    const at = performance.now();
    for (const text of lines) if (text.startsWith('shell: ')) shellLines.push({ text, at });
  });
  till.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  x = await connectX11(display.name);
  window = await eventually(() => x.windowOfProcess(till.pid), SLOW_STEP_MS);
  await eventually(webProcess, SLOW_STEP_MS); // the web process is a child of the program
  startPicture = await settled(() => true, SLOW_STEP_MS);
});

after(async () => {
  if (till && !exited) {
    till.kill('SIGKILL');
    await once(till, 'exit');
  }
  if (till) {
    // The webview's helpers end by themselves once the program has gone, writing their caches on
    // the way out: the folder goes only after the last of them. One that lingers is ended.
    const group = till.pid;
    try {
      await eventually(() => groupMembers(group).length === 0, 10000);
    } catch {
      try {
        process.kill(-group, 'SIGKILL');
      } catch {
        // the last of them went meanwhile
      }
      await eventually(() => groupMembers(group).length === 0, SLOW_STEP_MS);
    }
  }
  x?.end();
  await display?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('a killed web process is replaced and the page comes back by itself', async () => {
  // The first document's text is selected with the mouse before the kill, so that the dead page's
  // last picture, which stays in the window until the new document draws, differs from a fresh
  // start screen: only a new document shows the start screen without the selection, however
  // seldom the window is looked at.
  const { width, height } = await x.windowPixels(window);
  await x.drag(window, [2, 2], [width - 3, height - 3]);
  // The start screen's field has a blinking caret, one pixel wide and 16 high, so a picture differs
  // from the first in those 16 pixels half the time; on a loaded machine the selection may be drawn
  // after the caret has blinked, so only a change larger than the caret's counts as the selection.
  let changed = 0;
  const marked = await settled((now) => (changed = differing(now, startPicture).length) >= 100, SLOW_STEP_MS).catch(
    (error) => {
      if (error.message !== 'condition not reached in time') throw error;
      assert.fail(`the selection changed only ${changed} pixels`);
    },
  );
  const selection = differing(marked, startPicture);

  const killed = webProcess();
  const killedAt = Date.now();
  process.kill(killed, 'SIGKILL');
  await eventually(() => !isAlive(killed), SLOW_STEP_MS);

  // A new document's drawing of the start screen may differ at the edges of text and shadows from
  // the first one's, so a few pixels in a hundred may differ; but nearly all of the selection is gone.
  await settled((now) => {
    const unselected = selection.filter((i) => !differsAt(now, startPicture, i));
    return differing(now, startPicture).length * 20 < now.length / 4 && unselected.length * 10 >= selection.length * 9;
  }, SLOW_STEP_MS);
  const reload = await shellLine(0);
  assert.match(reload.text, RELOADING, stderrText);
  const replacement = await eventually(() => {
    const pid = webProcess();
    return pid !== killed && pid;
  }, SLOW_STEP_MS);
  assert.ok(processStartEpochMs(replacement) >= killedAt - 200, 'started after the kill');
  assert.equal(exited, null, 'the program still runs');
  assert.deepEqual(
    shellTexts().map((line) => RELOADING.test(line)),
    [true],
    stderrText,
  );
});

test('a kill 10 s after the last reload is reloaded, and a kill just after that reload is not', async () => {
  const [firstReload] = shellLines;
  assert.ok(firstReload && RELOADING.test(firstReload.text), 'the first kill was reloaded');
  // The shell decided on that reload before it wrote the line the test read, so once 10 s have
  // passed since the reading they have passed since the decision too, however late the line came;
  // the half second more covers the two clocks' rounding.
  await sleep(Math.max(0, firstReload.at + RELOAD_INTERVAL_MS + 500 - performance.now()));
  const second = webProcess();
  assert.ok(second, 'the reloaded page has its web process');
  const secondKilledAt = performance.now();
  const secondKilledEpoch = Date.now();
  process.kill(second, 'SIGKILL');
  assert.match((await shellLine(1)).text, RELOADING, stderrText);

  // The reload this kill brings starts a new web process at once; it is killed as soon as it has
  // its page, well within the 10 s of the reload that started it. Not sooner: the webview aborts
  // the whole program when its new process dies before telling its id, which it does before the
  // program sends it anything; the page's compositor thread comes only after the program's first
  // messages, so the launch is over by then.
  const third = await eventually(() => {
    const pid = webProcess();
    return pid !== second && pid;
  }, SLOW_STEP_MS);
  await eventually(() => threadNames(third).some((name) => name.endsWith('Compositor')), SLOW_STEP_MS);
  process.kill(third, 'SIGKILL');
  assert.ok(processStartEpochMs(third) >= secondKilledEpoch - 200, 'the new web process started after the second kill');
  await eventually(() => !isAlive(third), SLOW_STEP_MS);

  const verdict = await shellLine(2);
  // The shell's second reload came after the second kill and its hearing of the third before the
  // test read its line, so this bounds the time between them: under it the shell must refuse.
  // It stands for a web process starting as far as its page (a second or so here with the machine
  // loaded) and two kills being heard, with several seconds to spare.
  assert.ok(
    verdict.at - secondKilledAt < RELOAD_INTERVAL_MS,
    `the third kill was heard ${Math.round(verdict.at - secondKilledAt)} ms after the second; too late to test the rule`,
  );
  assert.match(verdict.text, NOT_RELOADING, stderrText);

  // No new document, now or later (the shell keeps no timer to retry): no web process, and the
  // window keeps the picture it had when the refusal was read.
  const left = await picture();
  const watchUntil = Date.now() + 3000;
  while (Date.now() < watchUntil) {
    assert.equal(webProcess(), null, 'a web process was started after the refused reload');
    assert.ok((await picture()).equals(left), 'the window was drawn into after the refused reload');
    await sleep(100);
  }
  assert.equal(exited, null, 'the program still runs');
  assert.deepEqual(
    shellTexts().map((line) => [RELOADING.test(line), NOT_RELOADING.test(line)]),
    [
      [true, false],
      [true, false],
      [false, true],
    ],
    stderrText,
  );
});

test('closing the window then ends the program with exit status 0', async () => {
  const network = childOf(till.pid, 'WebKitNetworkProcess');
  assert.ok(network, 'the network process of the webview is a child of the program');
  await x.closeWindow(window);
  await eventually(() => exited, SLOW_STEP_MS);
  assert.deepEqual(exited, { code: 0, signal: null }, stderrText);
  // The webview's helper goes with the program rather than lingering.
  await eventually(() => !isAlive(network));
});
