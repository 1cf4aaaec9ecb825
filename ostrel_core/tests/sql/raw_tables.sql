-- Raw tables: CRUD triggers on the application's own tables.
BEGIN;
SELECT ostrel_init();
COMMIT;
CREATE TABLE lists(id TEXT PRIMARY KEY, name TEXT, "owner's" TEXT, note TEXT);

-- One trigger per write type; the texts as they are stored.
SELECT ostrel_create_raw_table_crud_trigger('{"name":"todo_lists","table_name":"lists"}', 'lists_insert', 'INSERT');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"todo_lists","table_name":"lists","include_old":["name"],"ignore_empty_update":true}', 'lists_update', 'UPDATE');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"todo_lists","table_name":"lists","include_old":true}', 'lists_delete', 'DELETE');
SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name;

-- Local writes are recorded like writes to a generated view, under the raw table's name. A change
-- of the id, to NULL included, is refused and leaves the row as it was.
BEGIN;
INSERT INTO lists VALUES ('l1', 'Shop', 'ann', NULL);
UPDATE lists SET name = 'Stock' WHERE id = 'l1';
UPDATE lists SET name = 'Stock' WHERE id = 'l1';
UPDATE lists SET id = NULL WHERE id = 'l1';
UPDATE lists SET id = 'l2' WHERE id = 'l1';
SELECT * FROM lists;
DELETE FROM lists;
COMMIT;
SELECT data FROM ot_crud ORDER BY id;
SELECT * FROM ot_updated_rows;

-- With synced columns, only those columns are recorded, and an update that changes none of them
-- records nothing; a listed column the table lacks is left out.
DELETE FROM ot_crud;
CREATE TABLE items(id TEXT PRIMARY KEY, qty INTEGER, seen_at TEXT, price REAL);
SELECT ostrel_create_raw_table_crud_trigger('{"name":"items","table_name":"items","synced_columns":["qty","price","missing"]}', 'items_insert', 'INSERT');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"items","table_name":"items","synced_columns":["qty","price","missing"]}', 'items_update', 'UPDATE');
SELECT sql FROM sqlite_master WHERE name = 'items_update';
INSERT INTO items VALUES ('i1', 1, 'now', 2.5);
UPDATE items SET seen_at = 'later';
UPDATE items SET qty = 2, seen_at = 'again';
SELECT data FROM ot_crud ORDER BY id;

-- Insert-only: an insert queues a PUT through the data form; updates and deletes of the local
-- table fail.
DELETE FROM ot_crud;
CREATE TABLE events(id TEXT PRIMARY KEY, what TEXT);
SELECT ostrel_create_raw_table_crud_trigger('{"name":"events","table_name":"events","insert_only":true}', 'events_insert', 'INSERT');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"events","table_name":"events","insert_only":true}', 'events_update', 'UPDATE');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"events","table_name":"events","insert_only":true}', 'events_delete', 'DELETE');
SELECT name, sql FROM sqlite_master WHERE name GLOB 'events_*' ORDER BY name;
INSERT INTO events VALUES ('e1', 'opened');
UPDATE events SET what = 'closed';
DELETE FROM events;
SELECT * FROM events;
SELECT data FROM ot_crud;
SELECT count(*) FROM ot_updated_rows WHERE row_type = 'events';

-- Refusals.
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x","table_name":"lists"}', 't', 'insert');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x","table_name":"lists"}', 't', NULL);
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x"}', 't', 'INSERT');
SELECT ostrel_create_raw_table_crud_trigger('{"table_name":"lists"}', 't', 'INSERT');
CREATE TABLE no_id(a, b);
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x","table_name":"no_id"}', 't', 'INSERT');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x","table_name":"absent"}', 't', 'INSERT');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x","table_name":"lists"}', 'lists_insert', 'INSERT');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x","table_name":"lists","synced_columns":[]}', 't', 'UPDATE');

-- Inside a transaction as well as outside; a trigger name with a quote is quoted.
BEGIN;
SELECT ostrel_create_raw_table_crud_trigger('{"name":"x","table_name":"no_id","synced_columns":[]}', 't', 'DELETE');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"it''s","table_name":"lists"}', 'a"b', 'DELETE');
COMMIT;
SELECT sql FROM sqlite_master WHERE name = 'a"b';
