// What the long run holds its samples to (lib/long-work.mjs judge): a table of runs, each a few
// samples as the run takes them, and what the judge finds in them. No window: the samples are data.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { judge } from './lib/long-work.mjs';

const MiB = 1024 * 1024;
const REST = {
  databases: 1,
  connections: 0,
  subscriptions: 0,
  readersOut: 0,
  writersOut: 0,
  statements: 0,
  sqliteBytes: 0,
  heapInUse: 10 * MiB,
  heapHeld: 12 * MiB,
};
const PAGE = { elements: 102, listeners: 0, timeouts: 1, intervals: 0 };
// Samples at 10, 20 and 30 sales, each from the resting one with `changes[i]` on top.
const run = (...changes) =>
  changes.map((change, i) => ({
    sales: (i + 1) * 10,
    seconds: i + 1,
    tillKiB: 100000,
    webKiB: 300000,
    ...PAGE,
    ...change,
    bridge: { ...REST, ...change.bridge },
  }));

test("a run is held to a flat own heap and resident memory outside malloc from its base, SQLite's caches within their bound, a bridge at rest and a page that does not grow", () => {
  const cases = [
    ['flat', run({}, {}, {}), []],
    // The resident memory outside malloc's heap: 100000 KiB less malloc's 12 MiB.
    ['memory within the bound', run({}, { tillKiB: 100000 }, { tillKiB: 108000 }), []],
    [
      'memory past the bound',
      run({}, { tillKiB: 100000 }, { tillKiB: 110000 }),
      [
        "the program's resident memory outside malloc went from 85.7 MiB at 20 sales to 95.4 MiB at 30 (x1.114, bound x1.1)",
      ],
    ],
    ['memory before the base does not count', run({ tillKiB: 50000 }, { tillKiB: 100000 }, { tillKiB: 101000 }), []],
    // The page cache filling as the file grows, and malloc keeping some of what was freed around it:
    // 25 MiB more resident, none of it the till's own.
    [
      'SQLite caches filling within their bound',
      run(
        {},
        { bridge: { sqliteBytes: 20 * MiB, heapInUse: 30 * MiB, heapHeld: 35 * MiB } },
        { tillKiB: 125600, bridge: { sqliteBytes: 40 * MiB, heapInUse: 50 * MiB, heapHeld: 60 * MiB } },
      ),
      [],
    ],
    [
      'the own heap growing beside the caches',
      run(
        {},
        { bridge: { sqliteBytes: 20 * MiB, heapInUse: 30 * MiB, heapHeld: 35 * MiB } },
        { tillKiB: 125600, bridge: { sqliteBytes: 40 * MiB, heapInUse: 52 * MiB, heapHeld: 60 * MiB } },
      ),
      [
        "the program's own heap (malloc's in use less SQLite's) went from 10.0 MiB at 20 sales to 12.0 MiB at 30 (x1.200, bound x1.1)",
      ],
    ],
    [
      'SQLite past its bound',
      run({}, {}, { tillKiB: 170000, bridge: { sqliteBytes: 70 * MiB, heapInUse: 80 * MiB, heapHeld: 82 * MiB } }),
      ['at 30 sales SQLite holds 70.0 MiB, bound 63.8 MiB for 1 databases'],
    ],
    [
      'no reading of the heap',
      run({}, {}, { bridge: { heapInUse: -1 } }),
      [
        "the program's own heap (malloc's in use less SQLite's) went from 10.0 MiB at 20 sales to - MiB at 30 (xNaN, bound x1.1)",
      ],
    ],
    [
      'no reading of SQLite',
      run({}, {}, { bridge: { sqliteBytes: undefined } }),
      [
        'at 30 sales SQLite holds - MiB, bound 63.8 MiB for 1 databases',
        "the program's own heap (malloc's in use less SQLite's) went from 10.0 MiB at 20 sales to - MiB at 30 (xNaN, bound x1.1)",
      ],
    ],
    [
      'a lease held at rest',
      run({}, { bridge: { connections: 1, writersOut: 1 } }, {}),
      [
        'at 20 sales the bridge holds {"databases":1,"connections":1,"subscriptions":0,"readersOut":0,"writersOut":1,"statements":0} at rest',
      ],
    ],
    [
      'a statement left',
      run({}, {}, { bridge: { statements: 1 } }),
      [
        'at 30 sales the bridge holds {"databases":1,"connections":0,"subscriptions":0,"readersOut":0,"writersOut":0,"statements":1} at rest',
      ],
    ],
    [
      'a second database',
      run({}, {}, { bridge: { databases: 2 } }),
      ['at 30 sales the bridge holds 2 databases and 0 subscriptions, at 10 1 and 0'],
    ],
    ['listeners within the slack', run({}, {}, { listeners: 5 }), []],
    [
      'a listener per sale',
      run({}, { listeners: 10 }, { listeners: 20 }),
      ["the page's listeners went from 10 at 20 sales to 20 at 30"],
    ],
    [
      'timers, intervals and elements',
      run({}, {}, { timeouts: 12, intervals: 6, elements: 110 }),
      [
        "the page's elements went from 102 at 20 sales to 110 at 30",
        "the page's timeouts went from 1 at 20 sales to 12 at 30",
        "the page's intervals went from 0 at 20 sales to 6 at 30",
      ],
    ],
    ['no sample after the base', run({}, {}), ['no sample after the base of 20 sales to compare with']],
  ];
  for (const [name, samples, failed] of cases) {
    assert.deepEqual(judge(samples, { base: 20, memoryBound: 1.1 }), failed, name);
  }
});

test("with the webview alone as a floor, what it keeps outside malloc of the same input is the webview's, not the till's", () => {
  // The till's samples with 100 keys and 10 clicks a sale, and the floor's after the same.
  const till = run(
    { keys: 1000, clicks: 100 },
    { keys: 2000, clicks: 200 },
    { tillKiB: 112000, keys: 3000, clicks: 300 },
  );
  const floor = (lastKiB, input = {}) =>
    [10, 20, 30].map((sales, i) => ({
      sales,
      tillKiB: i === 2 ? lastKiB : 50000,
      keys: sales * 100,
      clicks: sales * 10,
      bridge: { heapInUse: 4 * MiB, heapHeld: 5 * MiB },
      ...(i === 2 ? input : {}),
    }));
  const cases = [
    // 12000 KiB more: 10 % of 85.7 MiB is 8.6 MiB, and the floor kept 5000 KiB of it.
    ['within the bound less the floor', floor(55000), []],
    [
      'past the bound less the floor',
      floor(51000),
      [
        "the program's resident memory outside malloc went from 85.7 MiB at 20 sales to 97.4 MiB at 30, 1.0 MiB of it the webview's own for the same input (x1.125, bound x1.1)",
      ],
    ],
    [
      'a floor that shrank allows nothing',
      floor(40000),
      [
        "the program's resident memory outside malloc went from 85.7 MiB at 20 sales to 97.4 MiB at 30, 0.0 MiB of it the webview's own for the same input (x1.137, bound x1.1)",
      ],
    ],
    [
      'a floor given other input',
      floor(55000, { keys: 2900 }),
      [
        'the floor was given 2900 keys and 300 clicks, the till 3000 and 300',
        "the program's resident memory outside malloc went from 85.7 MiB at 20 sales to 97.4 MiB at 30, 0.0 MiB of it the webview's own for the same input (x1.137, bound x1.1)",
      ],
    ],
    [
      'a floor without the base sample',
      floor(55000).filter((f) => f.sales !== 20),
      [
        'the floor has no sample at 20 and 30 sales',
        "the program's resident memory outside malloc went from 85.7 MiB at 20 sales to 97.4 MiB at 30, 0.0 MiB of it the webview's own for the same input (x1.137, bound x1.1)",
      ],
    ],
  ];
  for (const [name, samples, failed] of cases) {
    assert.deepEqual(judge(till, { base: 20, memoryBound: 1.1, floor: samples }), failed, name);
  }
});
