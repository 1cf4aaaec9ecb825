// The database bridge timed from the till's page, in the real program's real window under Xvfb
// (the e2e harness: WebKitWebDriver, a temporary XDG_DATA_HOME), every figure against its baseline
// taken in the same run:
//   - round trip: ExecuteSql of a one-row SELECT (a product by id) on one held read lease, one call
//     after another, against the bare invoke("plugin:app|version"); batches of ten of each taken in
//     turn, so both see the same machine, with two more kinds that split the difference (a command
//     refused while read, GetSyncStatus). Also the page's lease-execute-close sequence.
//   - rows: a SELECT of every row of `products` (12 columns: texts, integers, reals, some NULLs)
//     from invoke to rows in hand, in rows per second, against the same query stepped with sqlite3
//     on the same file by bridge_window_native (every column read); that program also times the
//     bridge's statement runner and its reply writer on the query, and the page times JSON.parse of
//     a reply of that size, which tells where the time goes.
// The page's clock (performance.now()) ticks in whole milliseconds here, so single round trips are
// timed in batches of ten: p50 and p99 are those of the per-call mean of each batch; the mean over
// all calls is exact.
//
// The full run (build optimised for the figures to mean anything):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && \
//     cmake --build build-release -j4 --target quorvel-till bridge_window_native && \
//     node bench/bridge_window_bench.mjs build-release/src/app/quorvel-till build-release/bench/bridge_window_native
// The e2e suite runs a short one (tests/e2e/bridge_bench.test.mjs).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openHarness } from '../tests/e2e/lib/harness.mjs';
import { invokeInPage } from '../tests/e2e/lib/webdriver.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const SCHEMA = JSON.parse(fs.readFileSync(new URL('../tools/dev-backend/app-schema.json', import.meta.url), 'utf8'));
export const PRODUCT_COLUMNS = [
  'tenant_id',
  'sku',
  'barcode',
  'name',
  'category',
  'cost_price',
  'sell_price',
  'tax_rate',
  'max_discount_percent',
  'is_bundle',
  'updated_at',
  'created_at',
];
const ROWS_SQL = `SELECT ${PRODUCT_COLUMNS.join(', ')} FROM products`;
const LOOKUP_SQL = 'SELECT id, name, sell_price FROM products WHERE id = ?';

export const FULL_COUNTS = { calls: 5000, sequences: 1000, rows: 10000, repeats: 5 };

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// Mean over all calls (exact), p50 and p99 of the per-call means of the batches.
export function spread(perCall, total, count) {
  const sorted = [...perCall].sort((a, b) => a - b);
  return { mean: total / count, p50: median(sorted), p99: percentile(sorted, 99) };
}

// Runs in the page: fills `products` with `rows` rows through one ExecuteBatch inside a transaction.
const FILL = `const [name, schema, rows, done] = arguments;
  const call = (command) => window.__QUORVEL_SHELL__.invoke('plugin:ostrel|ostrel', { command });
  (async () => {
    const { CreatedDatabase: db } = await call({ OpenDatabase: { name, schema } });
    const writer = (await call({ AcquireConnection: { database: db.handle, write: true } })).CreatedHandle;
    const lists = [];
    for (let i = 0; i < rows; i += 1) {
      const cost = (i % 997) * 0.37;
      lists.push([
        'p-' + i, 1 + (i % 3), 'SKU-' + String(i).padStart(6, '0'), i % 3 === 0 ? null : String(6001000000000 + i),
        'Product ' + i + ' ' + 'x'.repeat(i % 20), i % 5 === 0 ? null : 'Category ' + (i % 17), cost, cost * 1.16,
        i % 4 === 0 ? null : 0.16, i % 7 === 0 ? null : (i % 50) / 2, i % 11 === 0 ? 1 : 0,
        new Date(1767225600000 + i * 60000).toISOString(), new Date(1767225600000 + i * 1000).toISOString(),
      ]);
    }
    const insert = 'INSERT INTO products (id, ${PRODUCT_COLUMNS.join(', ')}) VALUES (' + new Array(13).fill('?').join(', ') + ')';
    await call({ ExecuteSql: { connection: writer, sql: 'BEGIN', params: [] } });
    await call({ ExecuteBatch: { connection: writer, sql: insert, params: lists } });
    await call({ ExecuteSql: { connection: writer, sql: 'COMMIT', params: [] } });
    await call({ CloseHandle: writer });
    return db.handle;
  })().then(done, (error) => done({ error: String(error) }));`;

// Runs in the page: batches of ten of each kind of call, the kinds in turn; then batches of ten
// lease-execute-close sequences.
const ROUND_TRIPS = `const [database, lookup, calls, sequences, done] = arguments;
  const shell = window.__QUORVEL_SHELL__;
  const call = (command) => shell.invoke('plugin:ostrel|ostrel', { command });
  (async () => {
    const reader = (await call({ AcquireConnection: { database, write: false } })).CreatedHandle;
    const execute = { connection: reader, sql: lookup, params: ['p-42'] };
    const first = (await call({ ExecuteSql: execute })).ExecuteSqlResult;
    for (let i = 0; i < 50; i += 1) {
      await call({ ExecuteSql: execute });
      await shell.invoke('plugin:app|version');
    }
    // Two more kinds in the same turns, to tell the plumbing apart: a command the bridge refuses
    // while reading it (answered on the main thread, as the bare call is) and GetSyncStatus
    // (answered from a runtime task, without the blocking pool or a statement).
    const status = { GetSyncStatus: database };
    const unreadable = 'CloseHandle';
    const kinds = {
      sql: () => call({ ExecuteSql: execute }),
      bare: () => shell.invoke('plugin:app|version'),
      refused: () => call(unreadable).then(() => { throw new Error('a bare name was accepted'); }, () => {}),
      status: () => call(status),
    };
    const perCall = {}, totals = {};
    for (const kind of Object.keys(kinds)) { perCall[kind] = []; totals[kind] = 0; }
    for (let b = 0; b < calls / 10; b += 1) {
      for (const [kind, run] of Object.entries(kinds)) {
        const t = performance.now();
        for (let i = 0; i < 10; i += 1) await run();
        const spent = performance.now() - t;
        perCall[kind].push(spent / 10); totals[kind] += spent;
      }
    }
    await call({ CloseHandle: reader });
    const sequence = [];
    let sequenceTotal = 0;
    for (let b = 0; b < sequences / 10; b += 1) {
      const t = performance.now();
      for (let i = 0; i < 10; i += 1) {
        const lease = (await call({ AcquireConnection: { database, write: false } })).CreatedHandle;
        await call({ ExecuteSql: { connection: lease, sql: lookup, params: ['p-42'] } });
        await call({ CloseHandle: lease });
      }
      const spent = performance.now() - t;
      sequence.push(spent / 10); sequenceTotal += spent;
    }
    return { firstRows: first.rows, perCall, totals, sequence, sequenceTotal };
  })().then(done, (error) => done({ error: String(error) }));`;

// Runs in the page: the whole-table SELECT, invoke to rows in hand, `repeats` times; the checksum of
// the last result's cells (as bridge_window_native makes it) and JSON.parse of a reply of its size.
const ROWS = `const [database, sql, repeats, done] = arguments;
  const call = (command) => window.__QUORVEL_SHELL__.invoke('plugin:ostrel|ostrel', { command });
  (async () => {
    const reader = (await call({ AcquireConnection: { database, write: false } })).CreatedHandle;
    const command = { ExecuteSql: { connection: reader, sql, params: [] } };
    await call(command);
    const runs = [];
    let reply;
    for (let r = 0; r < repeats; r += 1) {
      const t = performance.now();
      reply = await call(command);
      runs.push(performance.now() - t);
    }
    await call({ CloseHandle: reader });
    const { rows, column_names: columns } = reply.ExecuteSqlResult;
    const sum = { nulls: 0, numbers: 0, textLength: 0, blobLength: 0 };
    for (const row of rows) {
      for (const cell of row) {
        if (cell === null) sum.nulls += 1;
        else if (typeof cell === 'number') sum.numbers += cell;
        else if (typeof cell === 'string') sum.textLength += cell.length;
        else sum.blobLength += cell.length;
      }
    }
    const text = '1' + JSON.stringify(reply);
    const parse = [];
    for (let r = 0; r < repeats; r += 1) {
      const t = performance.now();
      JSON.parse(text.slice(1));
      parse.push(performance.now() - t);
    }
    return { runs, parse, rows: rows.length, columns: columns.length, widths: [...new Set(rows.map((row) => row.length))],
             checksum: sum, textBytes: text.length - 1 };
  })().then(done, (error) => done({ error: String(error) }));`;

function native(program, file, repeats, sql) {
  return JSON.parse(execFileSync(program, [file, String(repeats), sql], { encoding: 'utf8' }));
}

function pageValue(value, what) {
  if (value && value.error) throw new Error(`${what} failed in the page: ${value.error}`);
  return value;
}

// Opens the program, fills a database and takes every figure; gives them, and logs them through `log`.
export async function runBridgeWindowBench({ binary, nativeProgram, counts = FULL_COUNTS, log = console.log }) {
  const { calls, sequences, rows, repeats } = counts;
  const harness = await openHarness({ binary });
  let session;
  try {
    session = await harness.session();
    await session.setTimeouts({ pageLoad: 20000, script: 600000 });
    await session.navigate(START_PAGE);
    const dir = await invokeInPage(session, 'ensure_app_data_dir', {});
    if (!dir.ok) throw new Error(`no data folder: ${dir.value}`);
    const file = path.join(dir.value, 'bench.db');
    const database = pageValue(await session.executeAsync(FILL, file, SCHEMA, rows), 'filling the table');

    const trips = pageValue(
      await session.executeAsync(ROUND_TRIPS, database, LOOKUP_SQL, calls, sequences),
      'round trips',
    );
    const page = pageValue(await session.executeAsync(ROWS, database, ROWS_SQL, repeats), 'the whole-table SELECT');
    const lookupNative = native(nativeProgram, file, 1000, LOOKUP_SQL.replace('?', "'p-42'"));
    const rowsNative = native(nativeProgram, file, repeats, ROWS_SQL);

    const result = {
      counts,
      lookupRows: trips.firstRows,
      sql: spread(trips.perCall.sql, trips.totals.sql, calls),
      bare: spread(trips.perCall.bare, trips.totals.bare, calls),
      refused: spread(trips.perCall.refused, trips.totals.refused, calls),
      status: spread(trips.perCall.status, trips.totals.status, calls),
      sequence: spread(trips.sequence, trips.sequenceTotal, sequences),
      page,
      pageMs: median(page.runs),
      parseMs: median(page.parse),
      lookupNative,
      rowsNative,
    };
    result.pageRate = rows / (result.pageMs / 1000);
    result.nativeRate = rowsNative.rows / (rowsNative.native.medianMs / 1000);
    report(result, log);
    return result;
  } finally {
    if (session) await session.close().catch(() => {});
    await harness.close();
  }
}

function report(r, log) {
  const ms = (v) => `${v.toFixed(3)} ms`;
  const line = (name, s) => `${name}: mean ${ms(s.mean)}, p50 ${ms(s.p50)}, p99 ${ms(s.p99)}`;
  log(`round trips from the page, ${r.counts.calls} of each, one after another (p50/p99 over batches of ten):`);
  log(`  ${line('ExecuteSql of a one-row SELECT on a held read lease', r.sql)}`);
  log(`  ${line('bare invoke("plugin:app|version")', r.bare)}`);
  log(
    `  ratio ExecuteSql / bare: p50 ${(r.sql.p50 / r.bare.p50).toFixed(2)}x, mean ${(r.sql.mean / r.bare.mean).toFixed(2)}x (goal: p50 at most 2x)`,
  );
  log('  where the difference goes, the same turns:');
  log(`    ${line('a bridge command refused while read (main thread only)', r.refused)}`);
  log(`    ${line('GetSyncStatus (a runtime task, answered through the cross-thread queue)', r.status)}`);
  log(`    the statement alone (bridge's runner, natively, median of 1000): ${ms(r.lookupNative.execute.medianMs)}`);
  log(`  ${line(`lease-execute-close sequence (${r.counts.sequences})`, r.sequence)}`);
  log(`${r.page.rows} rows of ${r.page.columns} columns, median of ${r.counts.repeats}:`);
  log(`  page, invoke to rows in hand: ${ms(r.pageMs)} = ${Math.round(r.pageRate)} rows/s`);
  log(
    `  sqlite3 stepped natively, every column read: ${ms(r.rowsNative.native.medianMs)} = ${Math.round(r.nativeRate)} rows/s`,
  );
  log(`  ratio page / native: ${((100 * r.pageRate) / r.nativeRate).toFixed(1)} % (goal: at least 50 %)`);
  const execute = r.rowsNative.execute.medianMs;
  const encode = r.rowsNative.encode.medianMs;
  const rest = r.pageMs - execute - encode - r.parseMs;
  log(`  where the page's ${ms(r.pageMs)} go (reply ${r.rowsNative.replyBytes} bytes):`);
  log(`    statement runner, step and cells (C++): ${ms(execute)}`);
  log(`    reply written as JSON (C++): ${ms(encode)}`);
  log(`    JSON.parse in the page: ${ms(r.parseMs)}`);
  // The three parts were timed in another process or on another copy of the reply, so what is left
  // over is rough: the command read, the task hops, the reply through the script message, and the
  // noise of the three.
  log(`    left over (command read, task hops, the script message; rough): ${ms(rest)}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [binary, nativeProgram] = process.argv.slice(2);
  if (!binary || !nativeProgram) {
    console.error('usage: node bench/bridge_window_bench.mjs <quorvel-till> <bridge_window_native>');
    process.exit(2);
  }
  await runBridgeWindowBench({ binary, nativeProgram });
}
