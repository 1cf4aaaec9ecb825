// Start-up of the till, process start to the first contentful paint of its start screen, without
// WebDriver: the program is started as a cashier's machine starts it, on an Xvfb display of the
// bench's own, with its test probes on (QUORVEL_TEST_PROBES=1, a build with the CMake option of
// that name: every Debug build, or a Release build configured with -DQUORVEL_TEST_PROBES=ON). The
// shell then writes one line on standard error once the page has painted (shell/test_probes.hpp):
// the paint and every stage of start-up, in milliseconds after the process started as the kernel
// counts it (its start time, in ticks of 10 ms).
//
// Cold here means a new process with fresh data, cache and config folders each time: no storage,
// local storage or caches of the webview, nothing of the page's earlier runs. It does not mean an
// empty page cache: dropping that takes root and slows every other process on the machine, and a
// till is started again and again from the same disk. One start before the timed ones, not
// counted, brings the program's files into the page cache so that the first timed start is like
// the others.
//
// Each start ends with SIGTERM to the program once its line is read; the webview's helpers, in the
// program's process group, are waited for before the next start.
//
// With --floor, the platform's floor (bench/startup_floor.cpp: GTK and one webview in the default
// web context showing a line of text, nothing of the till, writing the same line in the same clock)
// is started in turn with the till, the same way and on the same display, and its median and spans
// are reported beside the till's, with the till's medians less the floor's: what the till adds to
// what any WebKitGTK program pays before its first paint. The floor lacks some of the till's stages
// (its context, plugins and asset server); their spans are left out and the next span runs from the
// last stage it has.
//
// The full run (Release, optimised as shipped, with the probes):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TEST_PROBES=ON && \
//     cmake --build build-release -j3 --target quorvel-till && \
//     node bench/startup_bench.mjs build-release/src/app/quorvel-till
// and against the platform's floor:
//   cmake --build build-release -j3 --target quorvel-till startup_floor && \
//     node bench/startup_bench.mjs build-release/src/app/quorvel-till 20 --floor build-release/bench/startup_floor
// tests/e2e/startup_paint.test.mjs runs a short one in the Debug build, and one start of the floor
// beside one of the till's.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { groupMembers } from '../tests/e2e/lib/processes.mjs';
import { startXvfb } from '../tests/e2e/lib/webdriver.mjs';

export const FULL_STARTS = 20;
export const PAINT_LINE = /^startup-paint (\{.*\})$/;

// The stages in the order they happen, each with the span that ends at it.
export const STAGES = [
  ['main', 'process start to main() (the program and its libraries loaded)'],
  ['context', 'the application context (start-up on its own thread)'],
  ['gtk', 'GTK initialised, the display opened'],
  ['plugins', "the plugins' set-up hooks"],
  ['webview', 'window and webview built'],
  ['window', 'window shown, the page asked for'],
  ['first_asset', 'WebKit web process start and navigation, to the first asset request'],
  ['last_asset', 'asset serving, first request to the last answer before the paint'],
  ['paint', "the page's script until the first contentful paint"],
];

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(probe, limit, what) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} within ${limit} ms`);
    await sleep(20);
  }
}

// Starts the program once in fresh folders and gives what its paint line says, with every line it
// wrote on standard error (`stderr`). `env` is added to the program's environment.
export async function startOnce({ binary, display, env = {}, limit = 60000 }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-startup-'));
  const till = spawn(binary, [], {
    env: {
      ...process.env,
      DISPLAY: display,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      QUORVEL_SHELL_OPENER_RECORD: path.join(home, 'opened-urls.txt'),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true, // a process group of its own, which the webview's helpers join
  });
  let stderr = '';
  let exited = null;
  till.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  till.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  try {
    const line = await waitFor(
      () => {
        if (exited) throw new Error(`the program ended (${JSON.stringify(exited)}) before its paint line:\n${stderr}`);
        return stderr.split('\n').find((text) => PAINT_LINE.test(text));
      },
      limit,
      `no paint line:\n${stderr}\nnot written`,
    );
    return { stages: JSON.parse(PAINT_LINE.exec(line)[1]), stderr };
  } finally {
    if (!exited) {
      till.kill('SIGTERM');
      await once(till, 'exit');
    }
    const group = till.pid;
    try {
      await waitFor(() => groupMembers(group).length === 0, 10000, 'the helpers did not end');
    } catch {
      try {
        process.kill(-group, 'SIGKILL');
      } catch {
        // the last of them went meanwhile
      }
      await waitFor(() => groupMembers(group).length === 0, 10000, 'the helpers did not end after SIGKILL');
    }
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// The spans between the stages of one start: each stage's time less the one before it. A stage
// the program lacks (null or absent) has no span, and the next one runs from the last stage before
// it that has a time. `keys` are the stages to take, in order: all of them by default.
export function spans(stages, keys = STAGES.map(([key]) => key)) {
  const out = {};
  let before = 0;
  for (const key of keys) {
    if (stages[key] == null) {
      out[key] = null;
      continue;
    }
    out[key] = stages[key] - before;
    before = stages[key];
  }
  return out;
}

// The median of the figures that are there; null when none is.
const medianOf = (values) => {
  const present = values.filter((v) => v != null);
  return present.length ? median(present) : null;
};

// With `against` (another build of the program, e.g. one from before a change), its starts are
// taken in turn with the program's, the order swapped every pair, so that both see the same load.
// `floor` (the startup_floor program) is taken in turn the same way, and reported as the platform's
// floor with what the program adds to it. `warmUp: false` leaves out the start that is not counted
// (a short run that checks the figures rather than times them).
export async function runStartupBench({
  binary,
  against,
  floor,
  starts = FULL_STARTS,
  warmUp = true,
  log = console.log,
}) {
  const programs = [binary, ...(against ? [against] : []), ...(floor ? [floor] : [])];
  for (const program of programs) if (!program || !fs.existsSync(program)) throw new Error(`no program at ${program}`);
  const display = await startXvfb();
  const runs = programs.map(() => []);
  const start = async (program) =>
    (await startOnce({ binary: program, display: display.name, env: { QUORVEL_TEST_PROBES: '1' } })).stages;
  try {
    if (warmUp) for (const program of programs) await start(program);
    for (let i = 0; i < starts; i += 1) {
      const order = i % 2 ? [...programs.keys()].reverse() : [...programs.keys()];
      for (const k of order) runs[k].push(await start(programs[k]));
    }
  } finally {
    await display.stop();
  }
  const result = summarise(runs[0]);
  report(result, log);
  if (against) {
    result.against = summarise(runs[1]);
    log(`against ${against}, the same turns:`);
    report(result.against, log);
    log(`ratio of the medians, this program / the other: ${(result.median / result.against.median).toFixed(2)}`);
  }
  if (floor) {
    result.floor = summarise(runs[programs.length - 1]);
    log(`the platform's floor, ${floor}, the same turns:`);
    report(result.floor, log);
    result.overFloor = overFloor(runs[0], runs[programs.length - 1]);
    reportOverFloor(result.overFloor, log);
  }
  return result;
}

// What the program adds to the platform's floor: its medians less the floor's, for the paint and
// for each span between the stages that both programs have in every start.
export function overFloor(programRuns, floorRuns) {
  const all = [...programRuns, ...floorRuns];
  const shared = STAGES.map(([key]) => key).filter((key) => all.every((run) => Number.isFinite(run[key])));
  const figure = (of) => {
    const program = median(programRuns.map(of));
    const floor = median(floorRuns.map(of));
    return { program, floor, adds: program - floor };
  };
  const split = {};
  for (const key of shared) split[key] = figure((run) => spans(run, shared)[key]);
  return {
    paint: figure((run) => run.paint),
    fromMain: figure((run) => run.paint - run.main),
    split,
    loadStarted: figure((run) => run.load_started - run.window),
  };
}

function reportOverFloor(o, log) {
  const ms = (v) => `${v.toFixed(1)} ms`;
  const line = (what, f) => log(`${what}: ${ms(f.program)} less ${ms(f.floor)}, adds ${ms(f.adds)}`);
  log("what the till adds to the platform's floor (the till's median less the floor's, the same turns):");
  line('  process start to first contentful paint', o.paint);
  line('  main() to first contentful paint', o.fromMain);
  log('  span by span, between the stages both have:');
  let before = 'process start';
  let last = '';
  for (const [key, f] of Object.entries(o.split)) {
    last = `${before} to ${key}`;
    line(`    ${last}`, f);
    before = key;
  }
  line(`    of ${last}, the page asked for to the webview's load start`, o.loadStarted);
}

export function summarise(runs) {
  const paints = runs.map((r) => r.paint).sort((a, b) => a - b);
  const fromMain = runs.map((r) => r.paint - r.main);
  const split = {};
  for (const [key] of STAGES) split[key] = medianOf(runs.map((r) => spans(r)[key]));
  return {
    runs,
    median: median(paints),
    p90: percentile(paints, 90),
    medianFromMain: median(fromMain),
    split,
    loadStarted: medianOf(runs.map((r) => (r.load_started == null ? null : r.load_started - r.window))),
    serving: medianOf(runs.map((r) => r.serving)),
    assets: medianOf(runs.map((r) => r.assets)),
  };
}

function report(r, log) {
  const ms = (v) => `${v.toFixed(1)} ms`;
  log(
    `start-up, ${r.runs.length} cold starts (fresh data, cache and config folders; program files in the page cache):`,
  );
  log(
    `  process start to first contentful paint: median ${ms(r.median)}, p90 ${ms(r.p90)} (goal: median under 300 ms)`,
  );
  log(`    runs: ${r.runs.map((run) => run.paint.toFixed(0)).join(', ')} ms`);
  log(`  main() to first contentful paint: median ${ms(r.medianFromMain)}`);
  log('  where the time goes (median of each span over the starts; medians do not add up exactly):');
  let lacking = [];
  for (const [key, what] of STAGES) {
    if (r.split[key] == null) {
      lacking.push(key);
      continue;
    }
    const also = lacking.length
      ? ` (with the span${lacking.length > 1 ? 's' : ''} of ${lacking.join(' and ')}, which this program lacks)`
      : '';
    log(`    ${what}${also}: ${ms(r.split[key])}`);
    lacking = [];
  }
  if (r.loadStarted != null) {
    log(`    of the web process span, the page asked for to the webview's load start: ${ms(r.loadStarted)}`);
  }
  if (r.serving != null) {
    log(`    of asset serving, time inside the asset server (${r.assets} requests): ${ms(r.serving)}`);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--against');
  const against = at >= 0 ? args.splice(at, 2)[1] : undefined;
  const floorAt = args.indexOf('--floor');
  const floor = floorAt >= 0 ? args.splice(floorAt, 2)[1] : undefined;
  const [binary, count] = args;
  if (!binary || (floorAt >= 0 && !floor)) {
    console.error(
      'usage: node bench/startup_bench.mjs <quorvel-till> [starts] [--against <another quorvel-till>]' +
        ' [--floor <startup_floor>]',
    );
    process.exit(2);
  }
  await runStartupBench({ binary, against, floor, starts: count ? Number(count) : FULL_STARTS });
}
