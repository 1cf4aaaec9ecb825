// A short run of the window benchmark of the database bridge (bench/bridge_window_bench.mjs), so
// that the benchmark keeps working and the page and sqlite3 are seen to read the same cells. The
// figures are printed, not judged: a short run on a shared machine says little about the goals.
//
// QUORVEL_TILL_BINARY        the program
// BRIDGE_WINDOW_NATIVE       the benchmark's native side (bench/bridge_window_native)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PRODUCT_COLUMNS, runBridgeWindowBench } from '../../bench/bridge_window_bench.mjs';

test('a short run of the bridge benchmark: the page gets every row and cell that sqlite3 reads', async () => {
  const counts = { calls: 200, sequences: 50, rows: 1000, repeats: 2 };
  const r = await runBridgeWindowBench({
    binary: process.env.QUORVEL_TILL_BINARY,
    nativeProgram: process.env.BRIDGE_WINDOW_NATIVE,
    counts,
  });
  assert.deepEqual(r.lookupRows, [['p-42', 'Product 42 xx', 42 * 0.37 * 1.16]]);
  assert.equal(r.page.rows, counts.rows);
  assert.deepEqual(r.page.widths, [PRODUCT_COLUMNS.length]);
  assert.equal(r.rowsNative.rows, counts.rows);
  assert.equal(r.rowsNative.columns, PRODUCT_COLUMNS.length);
  assert.deepEqual(r.page.checksum, r.rowsNative.checksum);
  // The fill's NULLs: barcode every third row, category every fifth, tax_rate every fourth,
  // max_discount_percent every seventh.
  const nulls = [3, 5, 4, 7].reduce((sum, step) => sum + Math.ceil(counts.rows / step), 0);
  assert.equal(r.page.checksum.nulls, nulls);
  for (const figure of [r.sql.mean, r.bare.mean, r.sequence.mean, r.pageMs, r.rowsNative.native.medianMs]) {
    assert.ok(Number.isFinite(figure) && figure > 0, String(figure));
  }
});
