// The database bridge as the till's page meets it: the real program in its real window, every call
// made from the page through "plugin:ostrel|ostrel", on a database file in the program's own data
// folder (a temporary XDG_DATA_HOME) with the page's schema (the development back end's
// app-schema.json).
//
// QUORVEL_TILL_BINARY   the program
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { eventually, openHarness } from './lib/harness.mjs';
import { invokeInPage } from './lib/webdriver.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const SCHEMA = JSON.parse(fs.readFileSync(new URL('../../tools/dev-backend/app-schema.json', import.meta.url), 'utf8'));
const NAME_REFUSAL = 'invalid argument: database name must be ":memory:" or a file in the application data folder';

let harness;
let session;
let dataDir;

before(async () => {
  harness = await openHarness({ binary: process.env.QUORVEL_TILL_BINARY });
  session = await harness.session();
  await session.setTimeouts({ pageLoad: 20000, script: 30000 });
  await session.navigate(START_PAGE);
  const made = await invokeInPage(session, 'ensure_app_data_dir', {});
  assert.equal(made.ok, true, JSON.stringify(made));
  dataDir = made.value;
});

after(async () => {
  if (session) await session.close().catch(() => {});
  if (harness) await harness.close();
});

// One bridge command from the page: { ok, value, type, isError } as the page saw it.
const bridge = (command) => invokeInPage(session, 'plugin:ostrel|ostrel', { command });

// The reply's value, failing the test with the page's refusal when there is none.
async function answer(command) {
  const reply = await bridge(command);
  assert.equal(reply.ok, true, `${JSON.stringify(command)} -> ${JSON.stringify(reply.value)}`);
  return reply.value;
}

// The page's refusal, as the plain string it must be.
async function refusal(command) {
  const reply = await bridge(command);
  assert.equal(reply.ok, false, `${JSON.stringify(command)} was answered ${JSON.stringify(reply.value)}`);
  assert.equal(reply.type, 'string', `${JSON.stringify(command)} refused with ${JSON.stringify(reply.value)}`);
  assert.equal(reply.isError, false);
  return reply.value;
}

async function openDatabase(file) {
  const { CreatedDatabase } = await answer({ OpenDatabase: { name: file, schema: SCHEMA } });
  return CreatedDatabase;
}

async function lease(database, write, timeout) {
  const { CreatedHandle } = await answer({ AcquireConnection: { database, write, timeout } });
  return CreatedHandle;
}

async function sql(connection, text, params = []) {
  const { ExecuteSqlResult } = await answer({ ExecuteSql: { connection, sql: text, params } });
  return ExecuteSqlResult;
}

const PRODUCT_INSERT = 'INSERT INTO products (id, tenant_id, sku, name, sell_price, barcode) VALUES (?, ?, ?, ?, ?, ?)';

test('the page opens a file database with its schema, leases, runs statements and closes', async () => {
  const file = path.join(dataDir, 'till.db');
  const database = await openDatabase(file);
  assert.ok(fs.existsSync(file), 'the database is a file in the data folder');

  const writer = await lease(database.handle, true);
  // Through the view's INSTEAD OF trigger, so SQLite counts no change of the statement's own.
  const inserted = await sql(writer, PRODUCT_INSERT, ['p-1', 7, 'SKU-1', 'Soap "bar"\n', 2.5, null]);
  assert.equal(inserted.is_autocommit, true);
  assert.deepEqual(inserted.rows, []);
  assert.deepEqual(await answer({ CloseHandle: writer }), 'Void');

  // A reader, another connection, sees the committed row with its cells as written.
  const reader = await lease(database.handle, false, 5);
  const read = await sql(
    reader,
    'SELECT name, tenant_id, sell_price, barcode, typeof(tenant_id) FROM products WHERE id = ?',
    ['p-1'],
  );
  assert.deepEqual(read.column_names, ['name', 'tenant_id', 'sell_price', 'barcode', 'typeof(tenant_id)']);
  assert.deepEqual(read.rows, [['Soap "bar"\n', 7, 2.5, null, 'integer']]);
  // The engine queued the insert for upload on the same file.
  const queued = await sql(reader, 'SELECT count(*) FROM ot_crud');
  assert.deepEqual(queued.rows, [[1]]);
  assert.equal(await answer({ CloseHandle: reader }), 'Void');
  assert.equal(await refusal({ CloseHandle: reader }), `Handle ${reader} is not valid for the caller.`);

  // A second open of the same name shares the entry: same event key, new handle.
  const again = await openDatabase(file);
  assert.notEqual(again.handle, database.handle);
  assert.equal(again.event_key, database.event_key);
  for (const handle of [again.handle, database.handle]) assert.equal(await answer({ CloseHandle: handle }), 'Void');
});

test('bridge errors reach the page as plain strings', async () => {
  const database = await openDatabase(path.join(dataDir, 'errors.db'));
  const connection = await lease(database.handle, false);
  const cases = [
    [
      { ExecuteSql: { connection, sql: 'SELEC 1', params: [] } },
      'SQLite: near "SELEC": syntax error in SELEC 1 at offset 0',
    ],
    [{ ExecuteSql: { connection, sql: 'SELECT 1; SELECT 2', params: [] } }, 'SQLite: Multiple statements provided'],
    [
      { ExecuteSql: { connection, sql: 'SELECT ? + ?', params: [1] } },
      'SQLite: Wrong number of parameters passed to query. Got 1, needed 2',
    ],
    [{ ExecuteSql: { connection: database.handle, sql: 'SELECT 1', params: [] } }, 'Passed handle of wrong type'],
    [{ ExecuteSql: { connection: 999999, sql: 'SELECT 1', params: [] } }, 'Handle 999999 is not valid for the caller.'],
    [
      { AcquireConnection: { database: 999999, write: false, timeout: -1 } },
      'invalid argument: timeout must be a number of seconds from 0 to below 2^64',
    ],
    [{ AcquireConnection: { database: connection, write: false } }, 'Passed handle of wrong type'],
    [
      'OpenDatabase',
      'invalid args `command` for command `ostrel`: invalid type: unit variant, expected newtype variant',
    ],
  ];
  for (const [command, text] of cases) {
    assert.equal(await refusal(command), text, JSON.stringify(command));
  }
  // The same lease still serves after its statements failed.
  assert.deepEqual((await sql(connection, 'SELECT ? + ?', [1, 2])).rows, [[3]]);
  for (const handle of [connection, database.handle]) assert.equal(await answer({ CloseHandle: handle }), 'Void');
});

test('names outside the data folder are refused before anything is opened', async () => {
  const outside = fs.mkdtempSync(path.join(path.dirname(dataDir), 'outside-'));
  const refused = [
    'till-relative.db',
    path.join(outside, 'elsewhere.db'),
    `${dataDir}/../escaped.db`,
    `${dataDir}/sub/../../escaped2.db`,
    `file:${path.join(dataDir, 'uri.db')}`,
    ':MEMORY:',
    dataDir,
  ];
  for (const name of refused) {
    assert.equal(await refusal({ OpenDatabase: { name, schema: SCHEMA } }), NAME_REFUSAL, name);
  }
  assert.deepEqual(fs.readdirSync(outside), []);
  for (const file of ['escaped.db', 'escaped2.db']) {
    assert.equal(fs.existsSync(path.join(path.dirname(dataDir), file)), false, file);
  }
  assert.equal(fs.existsSync(path.join(dataDir, 'uri.db')), false);

  // Lexically inside the folder: accepted and made there.
  const inside = await openDatabase(`${dataDir}//sub/../inside.db`);
  assert.ok(fs.existsSync(path.join(dataDir, 'inside.db')));
  const memory = await openDatabase(':memory:');
  for (const handle of [inside.handle, memory.handle]) assert.equal(await answer({ CloseHandle: handle }), 'Void');
});

test('statements on a lease reach no file but their database, outside the data folder or inside it', async () => {
  const outside = fs.mkdtempSync(path.join(path.dirname(dataDir), 'elsewhere-'));
  const database = await openDatabase(path.join(dataDir, 'own-file.db'));
  const memory = await openDatabase(':memory:');
  // Every connection of both pools: the file's writer and its five readers, held at once so that
  // each lease is a connection of its own, and the one connection of ":memory:".
  const leases = [['writer', await lease(database.handle, true)]];
  for (let i = 1; i <= 5; i += 1) leases.push([`reader ${i}`, await lease(database.handle, false, 5)]);
  leases.push(['memory connection', await lease(memory.handle, true)]);

  // Each form, the file it names standing for {}, and the page's refusal: the ATTACHes as they are
  // prepared; VACUUM INTO as it runs, when it would attach its output.
  const forms = [
    ["ATTACH '{}' AS other", 'SQLite: not authorized'],
    ["ATTACH 'file:{}?mode=rwc' AS other", 'SQLite: not authorized'],
    ["ATTACH 'file:{}?vfs=unix-dotfile&mode=rwc' AS other", 'SQLite: not authorized'],
    ["VACUUM INTO '{}'", 'SQLite: authorization denied'],
    ["VACUUM INTO 'file:{}?vfs=unix-dotfile'", 'SQLite: authorization denied'],
    ["SELECT load_extension('{}')", 'SQLite: not authorized'],
  ];
  for (const [where, folder] of [
    ['outside the data folder', outside],
    ['inside the data folder', dataDir],
  ]) {
    for (const [name, connection] of leases) {
      for (const [n, [form, text]] of forms.entries()) {
        const sql = form.replace('{}', path.join(folder, `other-${n}.db`));
        assert.equal(await refusal({ ExecuteSql: { connection, sql, params: [] } }), text, `${sql} on the ${name}`);
      }
    }
  }
  for (const [name, connection] of leases) {
    const command = { ExecuteSql: { connection, sql: 'DETACH other', params: [] } };
    assert.equal(await refusal(command), 'SQLite: not authorized', name);
  }
  assert.deepEqual(fs.readdirSync(outside), []);
  assert.deepEqual(
    fs.readdirSync(dataDir).filter((name) => name.startsWith('other-')),
    [],
  );

  // The page's own statements, and the engine's triggers under them, run on the same leases as
  // before; so does a plain VACUUM, which builds its copy in SQLite's private temporary database.
  const [[, writer], [, reader]] = leases;
  await sql(writer, PRODUCT_INSERT, ['p-own', 3, 'SKU-O', 'Own', 4.0, null]);
  await sql(writer, 'VACUUM');
  assert.deepEqual((await sql(reader, "SELECT name FROM products WHERE id = 'p-own'")).rows, [['Own']]);
  assert.deepEqual((await sql(reader, 'SELECT count(*) FROM ot_crud')).rows, [[1]]);
  for (const [, connection] of leases) assert.equal(await answer({ CloseHandle: connection }), 'Void');
  for (const handle of [database.handle, memory.handle]) assert.equal(await answer({ CloseHandle: handle }), 'Void');
});

test('a page listener hears table-updates of its database after a write', async () => {
  const database = await openDatabase(path.join(dataDir, 'events.db'));
  const event = `table-updates:${database.event_key}`;
  const listening = await session.executeAsync(
    `const [event, done] = arguments;
     window.__tableUpdates = [];
     window.__QUORVEL_SHELL__.events
       .listen(event, (e) => window.__tableUpdates.push({ event: e.event, payload: e.payload }))
       .then(() => done(true), (error) => done(String(error)));`,
    event,
  );
  assert.equal(listening, true);

  const writer = await lease(database.handle, true);
  await sql(writer, PRODUCT_INSERT, ['p-event', 1, 'SKU-E', 'Event', 1.0, 'B-1']);
  await answer({ CloseHandle: writer });
  // The first write lease also initialised the database; its tables may come in an event of their own.
  const heard = await eventually(() =>
    session.execute(
      `return window.__tableUpdates.find((e) => Array.isArray(e.payload) && e.payload.includes('ot_data__products')) ?? null;`,
    ),
  );
  assert.equal(heard.event, event);
  // The tables SQLite wrote, by their own names: the synced table's data table and the upload
  // queue, not the view.
  assert.ok(heard.payload.includes('ot_crud'), JSON.stringify(heard.payload));
  assert.ok(!heard.payload.includes('products'), JSON.stringify(heard.payload));
  assert.equal(new Set(heard.payload).size, heard.payload.length, 'each name once');
  assert.equal(await answer({ CloseHandle: database.handle }), 'Void');
});

// A write lease left inside a transaction with an uncommitted row; `retire` makes its document go
// away. The next document's write lease must then get the writer, rolled back.
async function writerLeftOpenThenRetired(file, retire) {
  const database = await openDatabase(file);
  const writer = await lease(database.handle, true);
  assert.equal((await sql(writer, 'BEGIN IMMEDIATE')).is_autocommit, false);
  await sql(writer, PRODUCT_INSERT, ['p-uncommitted', 1, 'SKU-U', 'Uncommitted', 3.0, null]);
  assert.deepEqual((await sql(writer, "SELECT count(*) FROM products WHERE id = 'p-uncommitted'")).rows, [[1]]);
  // The writer is held: without the retirement no second write lease gets it.
  assert.equal(
    await refusal({ AcquireConnection: { database: database.handle, write: true, timeout: 0 } }),
    'Could not obtain connection within timeout',
  );

  await retire();

  // Database handles outlive their document; leases do not.
  const next = await lease(database.handle, true, 5);
  const count = await sql(next, "SELECT count(*) FROM products WHERE id = 'p-uncommitted'");
  assert.deepEqual(count.rows, [[0]]);
  assert.equal(count.is_autocommit, true);
  assert.equal(
    await refusal({ ExecuteSql: { connection: writer, sql: 'SELECT 1', params: [] } }),
    `Handle ${writer} is not valid for the caller.`,
  );
  const reopened = await openDatabase(file);
  assert.equal(reopened.event_key, database.event_key, 'the entry stayed: no second pool');
  for (const handle of [next, reopened.handle, database.handle])
    assert.equal(await answer({ CloseHandle: handle }), 'Void');
}

const markDocument = () => session.execute('window.__e2eOldDocument = true; return true;');
const newDocumentShows = () =>
  eventually(async () => {
    try {
      return await session.execute(
        'return !window.__e2eOldDocument && document.readyState === "complete" && !!window.__QUORVEL_SHELL__;',
      );
    } catch {
      return false; // between documents
    }
  }, 20000);

test('a reload gives back the write lease its document left inside a transaction', async () => {
  await writerLeftOpenThenRetired(path.join(dataDir, 'reload.db'), async () => {
    await markDocument();
    await session.navigate(START_PAGE);
    await newDocumentShows();
  });
});

// A killed web process is not driven from here: WebKitWebDriver ends its session when the web
// process dies, and the program closes its window with the session. The window's side of a kill
// (the page reloaded once, a second kill left alone, a clean close after) is web_process_kill.test.mjs,
// run without the driver; the leases the killed process's documents held, given back and rolled
// back, are bridge/tests/web_process_end_test.cpp.
