// The power-cut run's promises held to small fixtures of what the file and the back end may show
// after a kill: each broken promise must be told, and a whole sale must pass. The run itself only
// ever shows the cases its kills bring about, so this is where the checks are seen to fail.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { holdSales } from './lib/power-cut-checks.mjs';

const ORDER = 'a1b2c3d4-0000-4000-8000-000000000001';
const LOCAL_LINE = { id: 'f0e0d0c0-0000-4000-8000-000000000009', order: ORDER, product: 7, quantity: 1, price: 40 };
const SERVER_LINE = { ...LOCAL_LINE, id: `${ORDER}:0` };
const ORDER_ROW = { id: ORDER, total: 40, tender: 'cash', status: 'completed' };
const QUEUED = [
  { op: 'PUT', type: 'orders', id: ORDER },
  { op: 'PUT', type: 'orders_line_items', id: LOCAL_LINE.id },
];
const DOWN = { id: `${ORDER}:sale:0`, order: ORDER, product: 7, delta: -1 };
const REMOTE = {
  orders: [{ id: ORDER }],
  lines: [{ _parent_id: ORDER, product_id: 7 }],
  movements: [{ related_order_id: ORDER, quantity_delta: -1 }],
};
const NOTHING_REMOTE = { orders: [], lines: [], movements: [] };

// One sale of the run, one unit of product 7 at 40.00, and a file and back end around it.
const file = (changes) => ({
  integrity: 'ok',
  orders: [ORDER_ROW],
  lines: [LOCAL_LINE],
  orphans: [],
  movements: [],
  queue: QUEUED,
  ...changes,
});

const CASES = [
  ['a stored sale waiting in the queue', file({}), NOTHING_REMOTE, []],
  ['a sale uploaded and come down again', file({ lines: [SERVER_LINE], movements: [DOWN], queue: [] }), REMOTE, []],
  [
    'a file that fails its integrity check',
    file({ integrity: '*** in database main ***' }),
    NOTHING_REMOTE,
    [/integrity_check says/],
  ],
  ['a sale lost from the file', file({ orders: [], lines: [], queue: [] }), NOTHING_REMOTE, [/in the file 0 times/]],
  [
    'a sale whose lines are there twice',
    file({ lines: [LOCAL_LINE, SERVER_LINE], movements: [DOWN], queue: [] }),
    REMOTE,
    [/has the lines/],
  ],
  ['a sale without its line', file({ lines: [] }), NOTHING_REMOTE, [/has the lines \[\]/]],
  [
    'a sale neither queued nor uploaded',
    file({ queue: [] }),
    NOTHING_REMOTE,
    [/neither in the upload queue nor at the back end/],
  ],
  [
    'a movement down before the order reached the back end',
    file({ movements: [DOWN] }),
    NOTHING_REMOTE,
    [/has the movements/],
  ],
  [
    'a sale movement of an order the file lacks',
    file({ movements: [{ ...DOWN, order: 'gone' }] }),
    NOTHING_REMOTE,
    [/order gone, which the file does not hold/],
  ],
  [
    'a line whose order is not there',
    file({ orphans: [{ id: 'x', order: 'gone' }] }),
    NOTHING_REMOTE,
    [/line x of order gone/],
  ],
  [
    'an order stored at the back end twice over',
    file({ lines: [SERVER_LINE], movements: [DOWN], queue: [] }),
    { ...REMOTE, orders: [{ id: ORDER }, { id: 'b2' }] },
    [/holds order b2, which no sale/],
  ],
  [
    'a back end with two movements for one line',
    file({ lines: [SERVER_LINE], movements: [DOWN], queue: [] }),
    { ...REMOTE, movements: [...REMOTE.movements, ...REMOTE.movements] },
    [/at the back end/],
  ],
];

test('each broken promise after a power cut is told, and a whole sale passes', () => {
  for (const [name, seen, remote, expected] of CASES) {
    const faults = [];
    const run = { sales: new Map([[ORDER, { orderId: ORDER, product: 7, total: 40, seen: true }]]) };
    holdSales({ seen, remote, run, fault: (text) => faults.push(text), label: 'case' });
    assert.equal(faults.length, expected.length, `${name}: ${JSON.stringify(faults)}`);
    expected.forEach((pattern, i) => assert.match(faults[i], pattern, name));
  }
});
