// Long work, the full run by hand: 10,000 cash sales in a row through the real window of a
// development build (lib/long-work.mjs), a sample every 500 sales printed as it is taken and the
// table at the end, then what must hold, from the sample after the first 1,000 sales to the last:
// the program's own heap (malloc's in use less SQLite's) and its resident memory outside malloc each
// within 10 %, less what the webview alone kept for the same input (below), and SQLite's allocations
// within what the pools' caches may hold (the writer's page cache of 50 MiB fills as the file grows,
// about 8 KB a sale, so the whole resident figure keeps growing until it is full); at rest the bridge
// holds no lease and no statement and the same databases and subscriptions throughout; the page's
// elements, listeners and timers flat.
//
// The back end takes the till's fixed ports, which one run on the machine holds at a time, and this
// run lasts an hour or more (in a Debug build, 3.1 sales a second at first and 2.1 at the end on a
// quiet machine, slower beside the test command): it runs in a network namespace of its own, where
// the ports (and the lock on them, an abstract socket) are its own and other runs of the journeys
// are not held up.
//
//   source scripts/node-env.sh && cmake --build build-dev -j 3 --target quorvel-till input_floor dev_backend_packages && \
//     tests/e2e/lib/own-network.sh node tests/e2e/long_work.mjs build-dev/src/app/quorvel-till
//
// Then the webview alone (bench/input_floor, lib/input-floor.mjs) is given the same keys and clicks,
// sale by sale, and the judge counts what it kept outside malloc as the webview's, not the till's.
//
// Options: --sales N (10000), --every N (500), --base N (1000), --floor PATH (bench/input_floor of
// the till's build).
import path from 'node:path';
import { runInputFloor } from './lib/input-floor.mjs';
import { formatFloor, formatSamples, judge, startLongWork, WEBVIEW_ENV } from './lib/long-work.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : fallback);
const binary = args.find((a, i) => !a.startsWith('--') && !(args[i - 1] ?? '').startsWith('--'));
if (!binary) {
  console.error('usage: node tests/e2e/long_work.mjs <quorvel-till> [--sales N] [--every N] [--base N]');
  process.exit(2);
}
process.env.QUORVEL_TILL_BINARY = path.resolve(binary);
const sales = option('--sales', 10000);
const every = option('--every', 500);
const base = option('--base', 1000);
const floorAt = args.includes('--floor')
  ? args[args.indexOf('--floor') + 1]
  : path.join(path.dirname(process.env.QUORVEL_TILL_BINARY), '../../bench/input_floor');

const run = await startLongWork({
  sales,
  every,
  log: (s) => process.stdout.write(`${JSON.stringify(s)}\n`),
});
try {
  await run.sell();
} finally {
  await run.close();
}
const floor = await runInputFloor({
  binary: path.resolve(floorAt),
  sales,
  every,
  lines: run.lines,
  env: WEBVIEW_ENV,
  log: (f) => process.stdout.write(`floor ${JSON.stringify(f)}\n`),
});
console.log(
  `${sales} cash sales of three lines, a sample every ${every} (at rest: queue drained, every sale at the back end once)`,
);
console.log(
  "resident memory from /proc/<pid>/status VmRSS, SQLite's from sqlite3_memory_used(), the rest the difference; the page's listeners and timers counted from the run's start",
);
console.log(formatSamples(run.samples));
console.log('the webview alone (bench/input_floor), given the same keys and clicks:');
console.log(formatFloor(floor));
const failed = judge(run.samples, { base, memoryBound: 1.1, floor });
for (const text of failed) console.log(`FAILED: ${text}`);
console.log(failed.length === 0 ? 'held' : `${failed.length} failed`);
process.exitCode = failed.length === 0 ? 0 : 1;
