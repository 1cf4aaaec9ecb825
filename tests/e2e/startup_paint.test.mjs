// A short run of the start-up benchmark (bench/startup_bench.mjs) on the test build: the program
// started without the driver, with its test probes on, writes one paint line per start whose
// stages come in the order start-up takes them; and without the probes it writes none. The figures
// are printed, not held to the goal: a Debug build on a shared machine says little about it. One
// start of the platform's floor beside one of the till's checks the floor's line and the spans of
// the stages it lacks.
//
// QUORVEL_TILL_BINARY     the program, a build with QUORVEL_TEST_PROBES
// QUORVEL_STARTUP_FLOOR   the platform's floor (bench/startup_floor)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { PAINT_LINE, runStartupBench, spans, STAGES } from '../../bench/startup_bench.mjs';
import { eventually } from './lib/harness.mjs';
import { groupMembers } from './lib/processes.mjs';
import { startXvfb } from './lib/webdriver.mjs';
import { connectX11 } from './lib/x11.mjs';

const binary = process.env.QUORVEL_TILL_BINARY;
const floor = process.env.QUORVEL_STARTUP_FLOOR;
// Far above what a start takes on a loaded machine; only a start that has stalled fails it.
const SLOW_START_MS = 60000;

test('each cold start with the probes on writes one paint line, its stages in the order of start-up', async () => {
  const logged = [];
  const r = await runStartupBench({ binary, starts: 3, warmUp: false, log: (line) => logged.push(line) });
  console.log(logged.join('\n'));
  assert.equal(r.runs.length, 3);
  for (const run of r.runs) {
    const text = JSON.stringify(run);
    for (const [key] of STAGES) assert.ok(Number.isFinite(run[key]), `${key} in ${text}`);
    // Each span is what one stage took: none is negative, and the kernel's start time (10 ms
    // ticks, rounded down) comes before main().
    for (const [key, span] of Object.entries(spans(run))) assert.ok(span >= 0, `${key} spans ${span} ms in ${text}`);
    assert.ok(run.window <= run.load_started && run.load_started <= run.paint, text);
    // The page's clock is another process's reading of the same wall clock, in whole milliseconds.
    assert.ok(run.page_origin >= run.window - 1 && run.page_origin <= run.first_asset + 1, text);
    // The page and its module script at the least, each asked for once.
    assert.ok(run.assets >= 2, text);
    assert.ok(run.serving > 0 && run.serving <= run.last_asset - run.first_asset + 0.1, text);
    assert.ok(run.paint < SLOW_START_MS, text);
  }
  assert.ok(r.median > 0 && r.p90 >= r.median, JSON.stringify(r));
});

test("the platform's floor writes the till's line with the stages it has, and its spans skip the others", async () => {
  const logged = [];
  const r = await runStartupBench({ binary, floor, starts: 1, warmUp: false, log: (line) => logged.push(line) });
  console.log(logged.join('\n'));
  const [run] = r.floor.runs;
  const text = JSON.stringify(run);
  const has = ['main', 'gtk', 'webview', 'window', 'paint'];
  for (const key of [...has, 'load_started', 'page_origin']) assert.ok(Number.isFinite(run[key]), `${key} in ${text}`);
  for (const key of ['context', 'plugins', 'first_asset', 'last_asset']) {
    assert.equal(run[key], null, `${key} in ${text}`);
  }
  // In the order start-up takes them, each after the kernel's start time; the page's clock in whole
  // milliseconds.
  let before = 0;
  for (const key of has) {
    assert.ok(run[key] >= before, `${key} before the stage ahead of it in ${text}`);
    before = run[key];
  }
  assert.ok(run.window <= run.load_started && run.load_started <= run.paint, text);
  assert.ok(run.page_origin >= run.window - 1, text);
  assert.ok(run.paint < SLOW_START_MS, text);
  // A lacking stage has no span, and the spans of the others still cover start to paint.
  const floorSpans = spans(run);
  for (const [key] of STAGES) assert.equal(floorSpans[key] === null, !has.includes(key), `${key}: ${floorSpans[key]}`);
  const covered = has.reduce((sum, key) => sum + floorSpans[key], 0);
  assert.ok(Math.abs(covered - run.paint) < 0.01, `${covered} against ${run.paint}`);
  // Beside the till, over the stages both have: one start each, so each median is that start's span.
  assert.deepEqual(Object.keys(r.overFloor.split), has);
  const [tillRun] = r.runs;
  const tillCovered = has.reduce((sum, key) => sum + r.overFloor.split[key].program, 0);
  assert.ok(Math.abs(tillCovered - tillRun.paint) < 0.01, `${tillCovered} against ${tillRun.paint}`);
  assert.ok(Math.abs(r.overFloor.split.gtk.program - (tillRun.gtk - tillRun.main)) < 0.01, JSON.stringify(tillRun));
  assert.ok(
    logged.some((line) => line.startsWith("what the till adds to the platform's floor")),
    logged.join('\n'),
  );
});

// ---- Without the probes ----------------------------------------------------------------------------

let display;
let x;
let till;
let home;
let stderr = '';

before(async () => {
  display = await startXvfb();
  x = await connectX11(display.name);
});

after(async () => {
  if (till && till.exitCode === null && till.signalCode === null) {
    till.kill('SIGTERM');
    await once(till, 'exit');
  }
  if (till) {
    await eventually(() => groupMembers(till.pid).length === 0, SLOW_START_MS).catch(() => {
      try {
        process.kill(-till.pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    });
  }
  x?.end();
  await display?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test('started without QUORVEL_TEST_PROBES=1, the program draws its start screen and writes no paint line', async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-startup-off-'));
  const env = {
    ...process.env,
    DISPLAY: display.name,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  // Any value but "1" leaves them off.
  env.QUORVEL_TEST_PROBES = 'yes';
  till = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  till.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const window = await eventually(() => x.windowOfProcess(till.pid), SLOW_START_MS);
  // The start screen has a card, a mark and text on its background: more than one colour.
  await eventually(async () => {
    const { pixels } = await x.windowPixels(window);
    for (let i = 3; i < pixels.length; i += 4) pixels[i] = 0;
    return pixels.some((byte, i) => byte !== pixels[i % 4]);
  }, SLOW_START_MS);
  // The probes' line follows the paint within a frame or two; a second is plenty even under load.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.ok(!stderr.split('\n').some((line) => PAINT_LINE.test(line)), stderr);
});
