// Looking for secrets where they should not be: each secret in the forms a leak would give it (as
// written, as UTF-16 the way WebKit keeps its local storage, JSON-escaped once and twice, URL- and
// form-encoded, base64 and base64url at each of the three alignments it can have inside a longer
// encoded text, hexadecimal), in a text, in every file under some folders, and in every cell of the
// SQLite databases among them.
//
//   const secrets = [{ name: 'PIN', value: '804613', digits: true }, { name: 'API token', value: token }];
//   findIn(Buffer.from(consoleText), secrets);        // [{ secret: 'PIN', form: 'hex', offset: 120 }]
//   const files = scanFolders([dataDir], secrets);    // [{ file, hits, cells }]
//
// A secret marked `digits` (a PIN) counts only where it is not part of a longer run of digits: the
// same six digits inside a timestamp or an id are not the PIN.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SQLITE_HEADER = Buffer.from('SQLite format 3\0', 'latin1');

// The part of base64(prefix + secret) that the secret's bytes alone decide, for a prefix of 0, 1 or
// 2 bytes: where a longer text holding the secret is encoded, one of the three is in the output.
function base64Fragments(bytes, url) {
  const fragments = [];
  for (let shift = 0; shift < 3; shift++) {
    const encoded = Buffer.concat([Buffer.alloc(shift), bytes]).toString(url ? 'base64url' : 'base64');
    const first = Math.ceil((8 * shift) / 6);
    const last = Math.floor((8 * (shift + bytes.length)) / 6);
    fragments.push(encoded.slice(first, last));
  }
  return fragments;
}

// Every form of `value` searched for, each { form, bytes, unit } (unit: the bytes of one character,
// for the digit-run rule). Forms of the same bytes are searched once, under their names joined by
// " = ".
export function forms(value) {
  const utf8 = Buffer.from(value, 'utf8');
  const json = JSON.stringify(value).slice(1, -1);
  const candidates = [
    ['plain', utf8, 1],
    ['UTF-16', Buffer.from(value, 'utf16le'), 2],
    ['JSON-escaped', Buffer.from(json), 1],
    ['JSON-escaped twice', Buffer.from(JSON.stringify(json).slice(1, -1)), 1],
    ['URL-encoded', Buffer.from(encodeURIComponent(value)), 1],
    ['form-encoded', Buffer.from(new URLSearchParams({ x: value }).toString().slice(2)), 1],
    ...base64Fragments(utf8, false).map((f, i) => [`base64 (shift ${i})`, Buffer.from(f), 0]),
    ...base64Fragments(utf8, true).map((f, i) => [`base64url (shift ${i})`, Buffer.from(f), 0]),
    ['hex', Buffer.from(utf8.toString('hex')), 0],
    ['HEX', Buffer.from(utf8.toString('hex').toUpperCase()), 0],
  ];
  const byBytes = new Map();
  for (const [form, bytes, unit] of candidates) {
    const key = bytes.toString('hex');
    const same = byBytes.get(key);
    if (same) same.form += ` = ${form}`;
    else byBytes.set(key, { form, bytes, unit });
  }
  return [...byBytes.values()];
}

const isDigit = (byte) => byte >= 0x30 && byte <= 0x39;

// A digit just before or after the hit, in the hit's own character width.
function inLongerRun(buffer, offset, length, unit) {
  if (unit === 0) return false;
  const before = offset - unit;
  const after = offset + length;
  const digitAt = (at) =>
    at >= 0 && at + unit <= buffer.length && isDigit(buffer[at]) && (unit === 1 || buffer[at + 1] === 0);
  return digitAt(before) || digitAt(after);
}

// Every place in `buffer` where a secret shows, as { secret, form, offset }.
export function findIn(buffer, secrets) {
  const hits = [];
  for (const secret of secrets) {
    for (const { form, bytes, unit } of forms(secret.value)) {
      for (let at = buffer.indexOf(bytes); at >= 0; at = buffer.indexOf(bytes, at + 1)) {
        if (secret.digits && inLongerRun(buffer, at, bytes.length, unit)) continue;
        hits.push({ secret: secret.name, form, offset: at });
      }
    }
  }
  return hits;
}

export function filesUnder(folder) {
  if (!fs.existsSync(folder)) return [];
  const files = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) files.push(...filesUnder(full));
    else if (entry.isFile()) files.push(full);
  }
  return files;
}

// Every cell of every table of a database, as { table, column, row, bytes }: read from a copy (with
// its write-ahead log), so that opening it changes nothing of what the till left. Cells come out as
// hexadecimal text, which no value can break across lines or columns.
export function databaseCells(file, ostrelSql) {
  const copyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-secrets-db-'));
  try {
    const copy = path.join(copyDir, 'copy.db');
    fs.copyFileSync(file, copy);
    if (fs.existsSync(`${file}-wal`)) fs.copyFileSync(`${file}-wal`, `${copy}-wal`);
    const run = (statement) =>
      execFileSync(ostrelSql, [copy], { input: statement, encoding: 'utf8', maxBuffer: 1 << 30 })
        .split('\n')
        .filter(Boolean);
    const failed = (lines) => lines.find((line) => line.startsWith('ERR('));
    const tables = run(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name;",
    );
    if (failed(tables)) throw new Error(`${file}: ${failed(tables)}`);
    const cells = [];
    for (const table of tables) {
      const quoted = `"${table.replaceAll('"', '""')}"`;
      const columns = run(`SELECT name FROM pragma_table_info('${table.replaceAll("'", "''")}');`);
      if (columns.length === 0) continue;
      const select = columns.map((c) => `hex(CAST("${c.replaceAll('"', '""')}" AS BLOB))`).join(', ');
      const rows = run(`SELECT ${select} FROM ${quoted};`);
      if (failed(rows)) throw new Error(`${file}: ${table}: ${failed(rows)}`);
      rows.forEach((line, row) => {
        line
          .split('|')
          .forEach((hex, i) => cells.push({ table, column: columns[i], row, bytes: Buffer.from(hex, 'hex') }));
      });
    }
    return cells;
  } finally {
    fs.rmSync(copyDir, { recursive: true, force: true });
  }
}

export const isDatabase = (bytes) => bytes.subarray(0, SQLITE_HEADER.length).equals(SQLITE_HEADER);

// Each file under the folders in which a secret shows: { file, hits } for its bytes, and for a
// database also `cells`, the secrets found in its cells as { table, column, row, secret, form }.
// Every file is read, whatever its name; `scanned` counts them, `databases` maps each database
// found to the names of its tables.
export function scanFolders(folders, secrets, ostrelSql) {
  const found = [];
  let scanned = 0;
  const databases = new Map();
  for (const file of folders.flatMap(filesUnder)) {
    const bytes = fs.readFileSync(file);
    scanned += 1;
    const entry = { file, hits: findIn(bytes, secrets), cells: [] };
    if (isDatabase(bytes)) {
      const cells = databaseCells(file, ostrelSql);
      databases.set(file, [...new Set(cells.map((c) => c.table))]);
      for (const cell of cells) {
        for (const hit of findIn(cell.bytes, secrets))
          entry.cells.push({
            table: cell.table,
            column: cell.column,
            row: cell.row,
            secret: hit.secret,
            form: hit.form,
          });
      }
    }
    if (entry.hits.length > 0 || entry.cells.length > 0) found.push(entry);
  }
  return { found, scanned, databases };
}
