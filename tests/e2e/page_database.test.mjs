// The page's own start in the real window: it opens its database through the real bridge, in the
// program's data folder, with the till's schema; a reload opens the same file again and leaves its
// schema alone; and the page follows the desktop's light or dark preference.
//
// QUORVEL_TILL_BINARY   the program
// OSTREL_SQL            tools/ostrel-sql, which reads the file natively
// E2E_OUTPUT_DIR        where the screenshots go (the build folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { eventually, openHarness, saveScreenshot } from './lib/harness.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const VIEWS = [
  'customers',
  'orders',
  'orders_line_items',
  'products',
  'stock_movements',
  'store_product_overrides',
  'stores',
  'tenants',
  'users',
];
// Declared indexes per table (tenants has none).
const INDEXES = {
  customers: 1,
  orders: 3,
  orders_line_items: 1,
  products: 1,
  stock_movements: 3,
  store_product_overrides: 3,
  stores: 1,
  users: 2,
};

// Rows of one query, each a list of its cells as ostrel-sql prints them.
function sql(file, statement) {
  const out = execFileSync(process.env.OSTREL_SQL, [file], { input: statement, encoding: 'utf8' });
  return out
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split('|'));
}

// The state the start screen carries once the page's database has opened, or failed to.
async function databaseState(session) {
  return eventually(
    () =>
      session.execute(`const main = document.querySelector('main[data-database]');
      const state = main && main.dataset.database;
      return state === 'opening' ? null : state;`),
    20000,
  );
}

async function openTill(colorScheme) {
  const harness = await openHarness({ binary: process.env.QUORVEL_TILL_BINARY, colorScheme });
  const session = await harness.session();
  await session.setTimeouts({ pageLoad: 20000, script: 20000 });
  await session.navigate(START_PAGE);
  return { harness, session };
}

describe('the page database', () => {
  let till;
  after(async () => {
    if (till) {
      await till.session.close().catch(() => {});
      await till.harness.close();
    }
  });

  test('opens zentic-desk.db in the data folder with the nine views, their triggers and indexes', async () => {
    till = await openTill('light');
    assert.equal(await databaseState(till.session), 'ready');
    const file = path.join(till.harness.appDataDir, 'zentic-desk.db');
    assert.ok(fs.existsSync(file), `${file} exists`);

    const views = sql(file, "SELECT name FROM sqlite_master WHERE type = 'view' ORDER BY name;").map(([name]) => name);
    assert.deepEqual(views, VIEWS);

    // Every view takes inserts, updates and deletes through its own INSTEAD OF triggers.
    const triggers = sql(file, "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY tbl_name;");
    for (const view of VIEWS) {
      const kinds = triggers
        .filter(([table]) => table === view)
        .map(([, text]) => /INSTEAD OF (INSERT|UPDATE|DELETE)/.exec(text)?.[1])
        .sort();
      assert.deepEqual(kinds, ['DELETE', 'INSERT', 'UPDATE'], `triggers of ${view}`);
    }

    const indexes = Object.fromEntries(
      sql(
        file,
        "SELECT tbl_name, count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name LIKE 'ot\\_data\\_\\_%' ESCAPE '\\' GROUP BY tbl_name;",
      ).map(([table, count]) => [table, Number(count)]),
    );
    const expected = Object.fromEntries(Object.entries(INDEXES).map(([table, count]) => [`ot_data__${table}`, count]));
    assert.deepEqual(indexes, expected);
    // Each view has every declared column besides the implicit id.
    assert.deepEqual(
      sql(file, "SELECT name FROM pragma_table_info('orders_line_items') ORDER BY cid;").map(([n]) => n),
      ['id', '_parent_id', '_order', 'product_id', 'variant', 'quantity', 'unit_price', 'discount'],
    );
  });

  test('a reload opens the same file again without changing its schema', async () => {
    const file = path.join(till.harness.appDataDir, 'zentic-desk.db');
    const [[before]] = sql(file, 'PRAGMA schema_version;');
    await till.session.execute('setTimeout(() => location.reload(), 0);');
    // The reloaded document, once its database object has opened the file again.
    await eventually(async () => {
      try {
        return await till.session.execute(`return performance.getEntriesByType('navigation')[0]?.type === 'reload'
          && document.querySelector('main[data-database]')?.dataset.database !== 'opening';`);
      } catch {
        return false; // between the two documents
      }
    }, 20000);
    assert.equal(await databaseState(till.session), 'ready');
    const [[afterReload]] = sql(file, 'PRAGMA schema_version;');
    assert.equal(afterReload, before);
    assert.deepEqual(
      fs.readdirSync(till.harness.appDataDir).filter((name) => name.endsWith('.db')),
      ['zentic-desk.db'],
    );
  });

  test('follows the light preference: canvas, ink and the primary colour', async () => {
    const colours = await pageColours(till.session);
    assert.deepEqual(colours, {
      scheme: 'light',
      background: 'rgb(247, 243, 240)',
      text: 'rgb(28, 19, 16)',
      primary: '#df5102',
    });
    await saveScreenshot(till.session, 'start-screen-light');
  });
});

function pageColours(session) {
  return session.execute(`const body = getComputedStyle(document.body);
    return {
      scheme: matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light',
      background: body.backgroundColor,
      text: body.color,
      primary: getComputedStyle(document.documentElement).getPropertyValue('--primary').trim(),
    };`);
}

describe("under GTK's dark preference", () => {
  let till;
  after(async () => {
    if (till) {
      await till.session.close().catch(() => {});
      await till.harness.close();
    }
  });

  test('the page takes the dark palette and keeps the primary colour', async () => {
    till = await openTill('dark');
    assert.equal(await databaseState(till.session), 'ready');
    const colours = await pageColours(till.session);
    assert.deepEqual(colours, {
      scheme: 'dark',
      background: 'rgb(23, 17, 15)',
      text: 'rgb(243, 236, 231)',
      primary: '#df5102',
    });
    await saveScreenshot(till.session, 'start-screen-dark');
  });
});
