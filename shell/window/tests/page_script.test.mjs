// The page-side script in a stand-in of the webview: a global with the one message handler whose
// replies the test scripts. Run by ctest with PAGE_SCRIPT pointing at shell/window/src/page_script.js.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

const source = fs.readFileSync(process.env.PAGE_SCRIPT ?? new URL('../src/page_script.js', import.meta.url), 'utf8');

// A page with the script installed. `answer(frame)` gives the reply string (or a rejected promise).
function page(answer = () => '1null', { handler = true } = {}) {
  const sent = [];
  const sandbox = { crypto: webcrypto, queueMicrotask, uncaught: [] };
  vm.createContext(sandbox);
  sandbox.window = sandbox;
  if (handler) {
    sandbox.webkit = {
      messageHandlers: {
        quorvel: {
          postMessage(frame) {
            sent.push(JSON.parse(frame));
            return Promise.resolve().then(() => answer(JSON.parse(frame)));
          },
        },
      },
    };
  }
  vm.runInContext(`${source}({"key":"KEY","handler":"quorvel"});`, sandbox);
  return { sandbox, sent, shell: sandbox.__QUORVEL_SHELL__ };
}

// What a promise of the page settles with, and how.
async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (value) {
    return { ok: false, value };
  }
}

test('invoke sends the key, the document tag, the name and the JSON of the arguments', async () => {
  const { shell, sent } = page();
  await shell.invoke('plugin:app|version');
  await shell.invoke('print_receipt', { printerHost: 'p', header: undefined, lines: [['a', 1, 2, 2]] });
  await shell.invoke('bytes', {
    buffer: new Uint8Array([0, 7, 255]).buffer,
    view: new Uint16Array([1, 513]),
    data: new DataView(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2),
  });
  assert.equal(sent.length, 3);
  const [first, second, third] = sent;
  assert.equal(first[0], 'KEY');
  assert.match(first[1], /^[0-9a-f]{32}$/);
  assert.equal(second[1], first[1], 'one tag per document');
  assert.deepEqual(first.slice(2), ['plugin:app|version', {}]);
  assert.deepEqual(second.slice(2), ['print_receipt', { printerHost: 'p', lines: [['a', 1, 2, 2]] }]);
  assert.deepEqual(third[3], { buffer: [0, 7, 255], view: [1, 513], data: [8, 7] });
});

test('a reply resolves with its value and a failure rejects with the error value itself', async () => {
  const replies = {
    value: '1{"status":200,"rid":3}',
    text: '0"Command plugin:window|close not allowed by ACL"',
    object: '0{"code":7}',
    malformed: 'x',
    empty: '',
  };
  const { shell } = page((frame) => {
    if (frame[2] === 'broken') return Promise.reject(new Error('channel closed'));
    return replies[frame[2]];
  });
  const value = await settle(shell.invoke('value'));
  assert.equal(value.ok, true);
  assert.equal(JSON.stringify(value.value), '{"status":200,"rid":3}');

  const text = await settle(shell.invoke('text'));
  assert.equal(text.ok, false);
  assert.equal(typeof text.value, 'string');
  assert.equal(text.value, 'Command plugin:window|close not allowed by ACL');

  const object = await settle(shell.invoke('object'));
  assert.equal(object.ok, false);
  assert.equal(JSON.stringify(object.value), '{"code":7}');

  for (const name of ['malformed', 'empty']) {
    assert.deepEqual(await settle(shell.invoke(name)), { ok: false, value: 'malformed reply from the shell' });
  }
  assert.deepEqual(await settle(shell.invoke('broken')), { ok: false, value: 'channel closed' });

  const cyclic = {};
  cyclic.self = cyclic;
  const refused = await settle(shell.invoke('value', cyclic));
  assert.equal(refused.ok, false);
  assert.equal(typeof refused.value, 'string');
});

test('transformCallback registers a function under a fresh id; a once callback runs once', async () => {
  const { shell, sent } = page();
  const calls = [];
  const once = shell.transformCallback((d) => calls.push(['once', d.payload]), true);
  const many = shell.transformCallback((d) => calls.push(['many', d.payload]));
  const gone = shell.transformCallback((d) => calls.push(['gone', d.payload]));
  assert.equal(typeof once, 'number');
  assert.equal(new Set([once, many, gone, 0]).size, 4);
  shell.unregisterCallback(gone);
  await shell.invoke('anything');
  const tag = sent[0][1];
  const pairs = [
    [1, once],
    [2, many],
    [3, gone],
  ];
  shell.deliver(tag, 'e', pairs, 'a');
  shell.deliver(tag, 'e', pairs, 'b');
  assert.deepEqual(calls, [
    ['once', 'a'],
    ['many', 'a'],
    ['many', 'b'],
  ]);
});

test('events reach the listeners of this document only, until they are removed', async () => {
  let nextEventId = 40;
  const { shell, sent, sandbox } = page((frame) => {
    if (frame[2] === 'plugin:event|listen') return `1${nextEventId++}`;
    return '1null';
  });
  const seen = [];
  const removeFirst = await shell.events.listen('sync-status:1', (event) =>
    seen.push(['first', JSON.stringify(event)]),
  );
  await shell.events.listen('sync-status:1', () => {
    throw new Error('a broken handler');
  });
  await shell.events.listen('sync-status:1', (event) => seen.push(['third', event.payload.connected]));
  const tag = sent[0][1];
  const listen = sent[0];
  assert.equal(listen[2], 'plugin:event|listen');
  assert.equal(listen[3].event, 'sync-status:1');
  assert.deepEqual(listen[3].target, { kind: 'Any' });
  assert.equal(typeof listen[3].handler, 'number');

  const pairs = sent.map((frame, i) => [40 + i, frame[3].handler]);
  const failures = [];
  sandbox.queueMicrotask = (fn) => {
    try {
      fn();
    } catch (error) {
      failures.push(error.message);
    }
  };
  shell.deliver('another document', 'sync-status:1', pairs, { connected: true });
  assert.equal(seen.length, 0);
  shell.deliver(tag, 'sync-status:1', pairs, { connected: true });
  assert.deepEqual(seen, [
    ['first', '{"event":"sync-status:1","id":40,"payload":{"connected":true}}'],
    ['third', true],
  ]);
  assert.deepEqual(failures, ['a broken handler'], 'the broken handler still shows as uncaught');

  await removeFirst();
  const unlisten = sent.at(-1);
  assert.deepEqual(unlisten.slice(2), ['plugin:event|unlisten', { event: 'sync-status:1', eventId: 40 }]);
  seen.length = 0;
  shell.deliver(tag, 'sync-status:1', pairs, { connected: false });
  assert.deepEqual(seen, [['third', false]]);
});

test('the global cannot be replaced, and a second install keeps the first', () => {
  const { sandbox, shell } = page();
  assert.throws(() => {
    'use strict';
    sandbox.__QUORVEL_SHELL__ = {};
  });
  assert.equal(sandbox.__QUORVEL_SHELL__, shell);
  assert.ok(Object.isFrozen(shell));
  vm.runInContext(`${source}({"key":"OTHER","handler":"quorvel"});`, sandbox);
  assert.equal(sandbox.__QUORVEL_SHELL__, shell);
});

test("without the shell's message handler nothing is installed", () => {
  const { shell } = page(undefined, { handler: false });
  assert.equal(shell, undefined);
});
