-- Local changes recorded through the upload queue's virtual tables.
BEGIN;
SELECT ostrel_init();
COMMIT;

-- The column form: one compact entry per insert, members op, id, type, data, old, metadata in this
-- order; data and old copied as they are, metadata as a string; NULL or non-text values leave
-- their member out. Two inserts of one transaction share its id.
BEGIN;
INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', 'o1', 'orders', '{"total": 12.5, "n":[1,2]}');
INSERT INTO ostrel_crud(op, id, type, data, old_values, metadata)
  VALUES ('PATCH', 'o1', 'orders', '{"total":13}', '{"total":12.5}', 'cashier "A"');
INSERT INTO ostrel_crud(op, id, type, data, old_values, metadata) VALUES ('DELETE', 'o2', 'orders', NULL, NULL, NULL);
INSERT INTO ostrel_crud(op, id, type, data, old_values, metadata) VALUES ('PUT', 'o3', 'orders', 42, X'7b7d', 7);
COMMIT;
SELECT id, tx_id, data FROM ot_crud ORDER BY id;
SELECT * FROM ot_updated_rows ORDER BY row_type, row_id;
SELECT next_tx FROM ot_tx;

-- The first change of each transaction moves the checkpoint target to the largest integer and
-- drops the seen and applied keys; later changes of that transaction leave ot_kv alone.
INSERT INTO ot_kv VALUES ('last_seen_checkpoint_request_id', 3), ('last_applied_checkpoint_request_id', 2);
UPDATE ot_kv SET value = 5 WHERE key = 'target_checkpoint_request_id';
BEGIN;
INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', 'o4', 'orders', '{}');
SELECT key, value FROM ot_kv WHERE key != 'client_id' ORDER BY key;
INSERT INTO ot_kv VALUES ('last_seen_checkpoint_request_id', 4);
INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', 'o5', 'orders', '{}');
SELECT key, value FROM ot_kv WHERE key != 'client_id' ORDER BY key;
COMMIT;
SELECT tx_id, data FROM ot_crud WHERE id > 4 ORDER BY id;

-- Texts are escaped minimally; other characters are copied as they are.
BEGIN;
INSERT INTO ostrel_crud(op, id, type, metadata)
  VALUES ('PUT', 'q"\' || char(8, 9, 10, 12, 13, 1, 31) || 'é€', 'notes', 'a/b' || char(127));
COMMIT;
SELECT data FROM ot_crud ORDER BY id DESC LIMIT 1;

-- An empty PATCH of a table that ignores empty updates records nothing; with other options it is
-- queued.
DELETE FROM ot_crud;
DELETE FROM ot_updated_rows;
DELETE FROM ot_kv WHERE key != 'client_id';
BEGIN;
INSERT INTO ostrel_crud(op, id, type, data, options) VALUES ('PATCH', 'o1', 'orders', '{}', 16);
INSERT INTO ostrel_crud(op, id, type, data, options) VALUES ('PATCH', 'o1', 'orders', '{}', 17);
COMMIT;
SELECT count(*) FROM ot_crud;
SELECT count(*) FROM ot_updated_rows;
SELECT count(*) FROM ot_kv;
BEGIN;
INSERT INTO ostrel_crud(op, id, type, data, options) VALUES ('PATCH', 'o1', 'orders', '{}', 0);
INSERT INTO ostrel_crud(op, id, type, data, options) VALUES ('PATCH', 'o1', 'orders', '{ }', 16);
INSERT INTO ostrel_crud(op, id, type, data, options) VALUES ('PUT', 'o1', 'orders', '{}', 16);
COMMIT;
SELECT data FROM ot_crud ORDER BY id;

-- The data form stores the text it is given; it marks no row and leaves the keys alone. The
-- empty PATCH is skipped by the statement itself.
DELETE FROM ot_crud;
DELETE FROM ot_updated_rows;
DELETE FROM ot_kv WHERE key != 'client_id';
BEGIN;
INSERT INTO ostrel_crud_(data) VALUES ('{"op":"PUT","type":"t","id":"1","data":{"a":1}}');
INSERT INTO ostrel_crud_(data, options) VALUES ('{"op":"PATCH","type":"t","id":"1","data":{}}', 16);
INSERT INTO ostrel_crud_(data, options) VALUES ('{"op":"PATCH","type":"t","id":"2","data":{}}', 0);
INSERT INTO ostrel_crud_(data, options) VALUES ('{"op":"PATCH","type":"t","id":"3","data":{"b":2}}', 16);
COMMIT;
SELECT tx_id, data FROM ot_crud ORDER BY id;
SELECT count(*) FROM ot_updated_rows;
SELECT count(*) FROM ot_kv;

-- Each table takes its own id when a transaction writes it; autocommit statements are
-- transactions of their own.
DELETE FROM ot_crud;
UPDATE ot_tx SET next_tx = 100;
BEGIN;
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', 'a', 't');
INSERT INTO ostrel_crud_(data) VALUES ('{"op":"PUT","type":"t","id":"b"}');
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', 'c', 't');
COMMIT;
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', 'd', 't');
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', 'e', 't');
SELECT tx_id, json_extract(data, '$.id') FROM ot_crud ORDER BY id;
SELECT next_tx FROM ot_tx;

-- A rolled-back transaction leaves nothing behind, and the next one starts cleanly.
BEGIN;
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', 'f', 't');
ROLLBACK;
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', 'g', 't');
SELECT tx_id, json_extract(data, '$.id') FROM ot_crud WHERE json_extract(data, '$.id') IN ('f', 'g');

-- data and old must each be one JSON value: anything else would make the entry malformed.
BEGIN;
INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', 'x', 't', '1,"op":"DELETE"');
INSERT INTO ostrel_crud(op, id, type, data, old_values) VALUES ('PATCH', 'x', 't', '{}', '{"a":');
INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', 'x', 't', '');
INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', 'x', 't', ' [1, {"a": null}] ');
COMMIT;
SELECT data FROM ot_crud WHERE json_extract(data, '$.id') = 'x';

-- The tables take inserts only.
DELETE FROM ostrel_crud;
UPDATE ostrel_crud SET op = 'PUT';
SELECT * FROM ostrel_crud;
DELETE FROM ostrel_crud_;
SELECT * FROM ostrel_crud_;

-- Without the engine tables the insert fails in the statement that makes it, with nothing kept.
DROP TABLE ot_tx;
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', 'z', 't');
SELECT count(*) FROM ot_crud WHERE json_extract(data, '$.id') = 'z';
