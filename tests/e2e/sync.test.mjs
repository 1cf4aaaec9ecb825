// Synchronisation as the till's page starts it: the real program in its real window against the
// development back end on free loopback ports. The page opens its database in the data folder with
// the back end's schema through the bridge, signs in with a PIN, and sends ostrel_connect with the
// back end's URLs and the sign-in's token; the seed comes down, the page hears that it is connected,
// and a sale written through a write lease goes up and comes back down with the back end's time.
//
// QUORVEL_TILL_BINARY   the program
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startDevBackend } from './lib/dev-backend.mjs';
import { eventually, openHarness } from './lib/harness.mjs';
import { invokeInPage } from './lib/webdriver.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const SCHEMA = JSON.parse(fs.readFileSync(new URL('../../tools/dev-backend/app-schema.json', import.meta.url), 'utf8'));
const CASHIER = { phone: '0711000202', pin: '1111' };
const ORDER_ID = '6b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d';

let backend;
let harness;
let session;
let dataDir;

before(async () => {
  backend = await startDevBackend({ seed: 'demo' });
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
  if (backend) await backend.stop();
});

async function command(name, args) {
  const reply = await invokeInPage(session, name, args);
  assert.equal(reply.ok, true, `${name} -> ${JSON.stringify(reply.value)}`);
  return reply.value;
}
const bridge = (cmd) => command('plugin:ostrel|ostrel', { command: cmd });

async function rows(database, sql, params = []) {
  const { CreatedHandle: reader } = await bridge({ AcquireConnection: { database, write: false } });
  try {
    const { ExecuteSqlResult } = await bridge({ ExecuteSql: { connection: reader, sql, params } });
    return ExecuteSqlResult.rows;
  } finally {
    await bridge({ CloseHandle: reader });
  }
}

async function writeTransaction(database, statements) {
  const { CreatedHandle: writer } = await bridge({ AcquireConnection: { database, write: true, timeout: 120 } });
  try {
    await bridge({ ExecuteSql: { connection: writer, sql: 'BEGIN', params: [] } });
    for (const [sql, params] of statements) await bridge({ ExecuteSql: { connection: writer, sql, params } });
    await bridge({ ExecuteSql: { connection: writer, sql: 'COMMIT', params: [] } });
  } finally {
    await bridge({ CloseHandle: writer });
  }
}

async function pinSignIn() {
  const response = await fetch(`${backend.urls.api}/api/auth/pin-login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(CASHIER),
  });
  assert.equal(response.status, 200);
  return (await response.json()).token;
}

test('ostrel_connect from the page syncs the seed down and a sale up and back', async () => {
  const token = await pinSignIn();
  const { CreatedDatabase: database } = await bridge({
    OpenDatabase: { name: path.join(dataDir, 'zentic-desk.db'), schema: SCHEMA },
  });
  const listening = await session.executeAsync(
    `const [event, done] = arguments;
     window.__syncStatus = [];
     window.__QUORVEL_SHELL__.events
       .listen(event, (e) => window.__syncStatus.push(e.payload))
       .then(() => done(true), (error) => done(String(error)));`,
    `sync-status:${database.event_key}`,
  );
  assert.equal(listening, true);

  assert.equal(
    await command('ostrel_connect', {
      nativeHandle: database.handle,
      apiBaseUrl: backend.urls.api,
      ostrelUrl: backend.urls.sync,
      payloadToken: token,
      storeId: null,
    }),
    null,
  );

  // The seed's products, read through the bridge.
  await eventually(async () => {
    const found = await rows(database.handle, "SELECT count(*) FROM products WHERE name = 'Thermos Flask 1L'");
    return found[0][0] === 1;
  }, 30000);
  const heard = await eventually(
    () => session.execute('return window.__syncStatus.find((s) => s && s.core && s.core.connected === true) ?? null;'),
    20000,
  );
  assert.equal(heard.core.connected, true);

  // A sale of the signed-in cashier, written as the page writes one: no created_at of its own.
  const [[cashier, tenant, store]] = await rows(
    database.handle,
    'SELECT CAST(id AS INTEGER), tenant_id, store_id FROM users WHERE phone = ?',
    [CASHIER.phone],
  );
  const [[product]] = await rows(
    database.handle,
    'SELECT CAST(id AS INTEGER) FROM products WHERE tenant_id = ? ORDER BY id LIMIT 1',
    [tenant],
  );
  const mark = (await backend.control.log(999999999)).last;
  await writeTransaction(database.handle, [
    [
      'INSERT INTO orders (id, tenant_id, store_id, terminal, terminal_name, cashier_id, tax_total, discount_total, ' +
        "total, tender_type, payment_status, status, created_offline) VALUES (?, ?, ?, 'till-e2e-1', 'E2E Till', ?, " +
        "16.0, 0.0, 116.0, 'cash', 'paid', 'completed', 0)",
      [ORDER_ID, tenant, store, cashier],
    ],
    [
      'INSERT INTO orders_line_items (id, _parent_id, _order, product_id, quantity, unit_price, discount) ' +
        'VALUES (?, ?, 0, ?, 1.0, 116.0, 0.0)',
      [`${ORDER_ID}:0`, ORDER_ID, product],
    ],
  ]);

  const posted = await eventually(async () => {
    const { entries } = await backend.control.log(mark, 0, { server: 'api', type: 'request' });
    return entries.find((e) => e.method === 'POST' && e.path === '/api/sync/orders') ?? null;
  }, 20000);
  assert.equal(posted.status, 201);
  assert.equal(JSON.parse(posted.body).id, ORDER_ID);

  const createdAt = await eventually(async () => {
    const found = await rows(database.handle, 'SELECT created_at FROM orders WHERE id = ?', [ORDER_ID]);
    return found.length === 1 && found[0][0] !== null ? found[0][0] : null;
  }, 30000);
  const { rows: remote } = await backend.control.get('/state/rows?table=orders');
  assert.equal(createdAt, remote.find((row) => row.id === ORDER_ID).created_at);
  assert.deepEqual(await rows(database.handle, 'SELECT count(*) FROM ot_crud'), [[0]]);

  assert.equal(await command('ostrel_disconnect', { nativeHandle: database.handle }), null);
  assert.equal(await bridge({ CloseHandle: database.handle }), 'Void');
});
