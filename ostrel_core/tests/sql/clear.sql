-- Clearing and resynchronisation.
SELECT ostrel_clear(0);
SELECT ostrel_trigger_resync(0);
SELECT ostrel_drop_view('not_a_view');

CREATE TABLE seen(during_clear INTEGER);
CREATE TABLE lists(id TEXT PRIMARY KEY, name TEXT);
BEGIN;
SELECT ostrel_replace_schema('{"tables":[
  {"name":"orders","columns":[{"name":"total","type":"REAL"}]},
  {"name":"empty","columns":[]},
  {"name":"notes","local_only":true,"columns":[{"name":"body","type":"TEXT"}]}],
 "raw_tables":[
  {"name":"lists","table_name":"lists","clear":"DELETE FROM lists; INSERT INTO seen VALUES (ostrel_in_sync_operation())"},
  {"name":"no_clear","table_name":"lists"}]}');
SELECT ostrel_create_raw_table_crud_trigger('{"name":"lists","table_name":"lists"}', 'lists_delete', 'DELETE');
COMMIT;

-- A database with something in every table that clearing touches.
CREATE TABLE fill(step);
BEGIN;
INSERT INTO ot_buckets(id, name, last_applied_op, last_op) VALUES (1, 'b1', 7, 9);
INSERT INTO ot_oplog(bucket, op_id, row_type, row_id, data, hash) VALUES (1, 9, 'orders', 'o1', '{}', 3);
INSERT INTO ot_untyped VALUES ('products', 'p1', '{}');
INSERT INTO ot_kv VALUES ('last_synced_at', 1), ('last_seen_checkpoint_request_id', 2);
INSERT INTO ot_sync_state VALUES (0, 100), (3, 90);
INSERT INTO ot_stream_subscriptions(stream_name, last_synced_at) VALUES ('s1', 100);
INSERT INTO orders(id, total) VALUES ('o1', 1), ('o2', 2);
INSERT INTO notes(id, body) VALUES ('n1', 'mine');
INSERT INTO lists VALUES ('l1', 'Shop');
COMMIT;
CREATE VIEW counts AS SELECT
  (SELECT count(*) FROM ot_oplog) AS oplog, (SELECT count(*) FROM ot_buckets) AS buckets,
  (SELECT group_concat(last_applied_op) FROM ot_buckets) AS applied,
  (SELECT count(*) FROM ot_crud) AS crud, (SELECT count(*) FROM ot_untyped) AS untyped,
  (SELECT count(*) FROM ot_updated_rows) AS updated, (SELECT group_concat(key) FROM ot_kv) AS kv,
  (SELECT count(*) FROM ot_sync_state) AS sync_state,
  (SELECT count(*) FROM ot_stream_subscriptions) AS subscriptions,
  (SELECT group_concat(ifnull(last_synced_at, 'NULL')) FROM ot_stream_subscriptions) AS synced_at,
  (SELECT count(*) FROM ot_data__orders) AS orders, (SELECT count(*) FROM ot_data_local__notes) AS notes,
  (SELECT count(*) FROM lists) AS lists, (SELECT group_concat(during_clear) FROM seen) AS seen;
SELECT * FROM counts;

-- Resync marks every operation unapplied; with a non-zero argument it also forgets when each
-- priority and each subscription last synced.
BEGIN;
SELECT ostrel_trigger_resync(0);
SELECT applied, sync_state, synced_at FROM counts;
SELECT ostrel_trigger_resync(4294967296);
SELECT applied, sync_state, synced_at FROM counts;
SELECT ostrel_trigger_resync(1);
SELECT applied, sync_state, synced_at FROM counts;
ROLLBACK;

-- A soft clear keeps the operations and buckets, unapplied, and clears everything else.
BEGIN;
SELECT ostrel_clear(2);
SELECT * FROM counts;
ROLLBACK;

-- A full clear: the engine tables but the client id, every synced data table (the update hooks
-- name each, the one emptied entirely included), the raw tables' clear statements, which run as
-- the engine's own writes (their delete trigger records nothing); local-only data stays.
DELETE FROM seen;
INSERT INTO empty(id) VALUES ('e1');
DELETE FROM ot_crud;
SELECT ostrel_update_hooks('install');
BEGIN;
SELECT ostrel_clear(0);
COMMIT;
SELECT ostrel_update_hooks('get');
SELECT * FROM counts;
SELECT ostrel_in_sync_operation();

-- Bit 1 empties the local-only data tables too; other bits are ignored.
BEGIN;
SELECT ostrel_clear(-4294967295 - 4);
COMMIT;
SELECT notes FROM counts;

-- A failing clear statement names its raw table; the flag is down again afterwards. A clear
-- text holding a NUL character is not run.
BEGIN;
SELECT ostrel_replace_schema('{"tables":[],"raw_tables":[{"name":"broken","clear":"DELETE FROM nowhere"}]}');
SELECT ostrel_clear(0);
SELECT ostrel_in_sync_operation();
SELECT ostrel_replace_schema('{"tables":[],"raw_tables":[{"name":"nul","clear":"DELETE FROM lists;\u0000DELETE FROM seen"}]}');
SELECT ostrel_clear(0);
ROLLBACK;

-- The stored schema is the connection's: a rolled-back transaction does not take it back.
BEGIN;
SELECT ostrel_clear(0);
ROLLBACK;

-- While a sync iteration runs, resync and the soft clear are refused; the full clear is not.
BEGIN;
SELECT ostrel_replace_schema('{"tables":[]}');
INSERT INTO ot_buckets(id, name, last_applied_op) VALUES (1, 'b1', 7);
SELECT json_array_length(ostrel_control('start', NULL)) > 0;
SELECT ostrel_trigger_resync(0);
SELECT ostrel_clear(2);
SELECT last_applied_op FROM ot_buckets;
SELECT ostrel_clear(0);
SELECT count(*) FROM ot_buckets;
SELECT json_array_length(ostrel_control('stop', NULL)) > 0;
SELECT ostrel_trigger_resync(0);
COMMIT;
