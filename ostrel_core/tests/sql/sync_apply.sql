-- Sync lines through ostrel_control, from the checkpoint over data lines to checkpoint_complete
-- and the rows that reach the local tables; local changes that block the apply; checksum failures;
-- checkpoint_diff; a PUT whose op id is 0; large integers bound to a raw table.
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';
SELECT ostrel_replace_schema('{"tables":[{"name":"items","columns":[{"name":"name","type":"TEXT"}]}],
  "raw_tables":[{"name":"counters","table_name":"counters"}]}');
CREATE TABLE counters(id TEXT PRIMARY KEY, n INTEGER, label TEXT);
-- A bucket from an earlier session that the first checkpoint no longer names.
INSERT INTO ot_buckets(name, last_op) VALUES ('stale', 3);
-- Answers are kept in a table and shown with the engine's sync times replaced by T and the
-- priority they belong to, so that the transcript does not depend on the clock.
CREATE TEMP TABLE answer(r TEXT);
CREATE TEMP VIEW shown AS
  WITH RECURSIVE times(i, ts, p) AS (
    SELECT row_number() OVER (ORDER BY priority), last_synced_at, priority FROM ot_sync_state),
  masked(i, s) AS (
    SELECT 0, (SELECT r FROM answer ORDER BY rowid DESC LIMIT 1)
    UNION ALL
    SELECT masked.i + 1, replace(masked.s, times.ts, 'T' || times.p)
      FROM masked JOIN times ON times.i = masked.i + 1)
  SELECT s FROM masked ORDER BY i DESC LIMIT 1;
SELECT json_array_length(ostrel_control('start', '{"schema":{"tables":[{"name":"items","columns":[{"name":"name","type":"TEXT"}]}],"raw_tables":[{"name":"counters","table_name":"counters"}]}}'));

-- The checkpoint: bucket a of priority 1, bucket b without priority (3); stale is deleted.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"4","buckets":[{"bucket":"a","checksum":13,"priority":1,"count":2},{"bucket":"b","checksum":4294967295,"count":2}]}}');
SELECT * FROM shown;
SELECT name FROM ot_buckets ORDER BY name;
-- Data: a PUT of items/1 replaced by a second PUT, and a PUT whose op id is 0.
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"op_id":"1","op":"PUT","object_type":"items","object_id":"1","checksum":5,"data":"{\"name\":\"first\"}"},{"op_id":"2","op":"PUT","object_type":"items","object_id":"1","checksum":8,"data":"{\"name\":\"second\"}"}]}}');
SELECT * FROM shown;
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"b","data":[{"op_id":"0","op":"PUT","object_type":"items","object_id":"zero","checksum":4294967294,"data":"{\"name\":\"op zero\"}"},{"op_id":"3","op":{"PUT":null},"object_type":"counters","object_id":"c1","checksum":1,"data":"{\"n\":9007199254740993,\"label\":\"big\"}"}]}}');
SELECT * FROM shown;
SELECT name, last_op, last_applied_op, add_checksum, op_checksum, count_since_last, downloaded_size FROM ot_buckets ORDER BY name;
SELECT b.name, op_id, key, row_type, row_id, data, hash FROM ot_oplog JOIN ot_buckets b ON b.id = bucket ORDER BY op_id;
-- Partial checkpoint of priority 1: only bucket a is applied.
INSERT INTO answer SELECT ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":1}}');
SELECT * FROM shown;
SELECT id, data FROM ot_data__items ORDER BY id;
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_complete":{}}');
SELECT * FROM shown;
SELECT id, data FROM ot_data__items ORDER BY id;
SELECT id, n, typeof(n), label FROM counters;
SELECT name, last_op, last_applied_op, count_at_last, count_since_last FROM ot_buckets ORDER BY name;
SELECT priority FROM ot_sync_state;

-- A local change blocks a complete checkpoint; a partial one of priority 0 applies all the same.
-- The changed row comes back from the server's PUT whose op id is 0 (not as a delete).
INSERT INTO items(id, name) VALUES ('zero', 'mine');
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"6","write_checkpoint":"7","buckets":[{"bucket":"a","checksum":21,"priority":0},{"bucket":"b","checksum":4294967295}]}}');
SELECT * FROM shown;
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"op_id":"5","op":"REMOVE","object_type":"items","object_id":"1","checksum":7},{"op_id":"6","op":"PUT","object_type":"items","object_id":"p0","checksum":1,"data":"{\"name\":\"priority 0\"}"}]}}');
SELECT * FROM shown;
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_complete":{}}');
SELECT * FROM shown;
SELECT id, data FROM ot_data__items ORDER BY id;
INSERT INTO answer SELECT ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":0}}');
SELECT * FROM shown;
SELECT id, data FROM ot_data__items ORDER BY id;
-- The upload is done: the pending checkpoint is applied with its write checkpoint.
DELETE FROM ot_crud;
SELECT ostrel_control('target_checkpoint_request_id', '7');
INSERT INTO answer SELECT ostrel_control('completed_upload', NULL);
SELECT * FROM shown;
SELECT key, value FROM ot_kv WHERE key LIKE 'last_%' ORDER BY key;
-- The REMOVE of items/1 reaches the data table only with the complete apply; zero is the server's again.
SELECT id, data FROM ot_data__items ORDER BY id;
-- A second completed upload has nothing pending.
INSERT INTO answer SELECT ostrel_control('completed_upload', NULL);
SELECT * FROM shown;

-- checkpoint_diff removing b deletes its rows at the next complete apply.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_diff":{"last_op_id":"6","updated_buckets":[],"removed_buckets":["b"]}}');
SELECT * FROM shown;
SELECT name FROM ot_buckets ORDER BY name;
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_complete":{}}');
SELECT * FROM shown;
SELECT id, data FROM ot_data__items ORDER BY id;
SELECT count(*) FROM counters;

-- A checksum failure removes the failed bucket with its operations and ends the iteration.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_diff":{"last_op_id":"6","updated_buckets":[{"bucket":"a","checksum":22,"priority":0},{"bucket":"c","checksum":10}],"removed_buckets":[]}}');
SELECT * FROM shown;
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_complete":{}}');
SELECT * FROM shown;
SELECT name FROM ot_buckets ORDER BY name;
SELECT count(*) FROM ot_oplog;
-- Its rows wait for the next complete apply.
SELECT row_type, row_id FROM ot_updated_rows;
COMMIT;
