-- Writes through generated views: the data-table rows and the upload-queue entries they leave.
BEGIN;
SELECT ostrel_replace_schema('{"tables":[
  {"name":"orders","columns":[{"name":"total","type":"REAL"},{"name":"status","type":"TEXT"},{"name":"lines","type":"TEXT"}]},
  {"name":"notes","local_only":true,"insert_only":true,"columns":[{"name":"body","type":"TEXT"}]},
  {"name":"receipts","insert_only":true,"columns":[{"name":"text","type":"TEXT"}]},
  {"name":"meta","include_metadata":true,"columns":[{"name":"v","type":"INTEGER"}]},
  {"name":"local_meta","local_only":true,"include_metadata":true,"columns":[{"name":"v","type":"INTEGER"}]},
  {"name":"old_all","include_old":true,"columns":[{"name":"a","type":"TEXT"},{"name":"b","type":"TEXT"}]},
  {"name":"old_some","include_old":["b"],"include_old_only_when_changed":true,"columns":[{"name":"a","type":"TEXT"},{"name":"b","type":"TEXT"}]},
  {"name":"old_none","include_old":[],"columns":[{"name":"a","type":"TEXT"}]},
  {"name":"quiet","ignore_empty_update":true,"columns":[{"name":"a","type":"TEXT"}]}
]}');
COMMIT;

-- A sale: one insert, an update, a delete. The PUT carries the row, the PATCH the changed
-- columns, the DELETE nothing; a value with the JSON subtype is stored as its text.
BEGIN;
INSERT INTO orders(id, total, status, lines) VALUES ('o1', 12.5, 'open', json_array(1, 2));
UPDATE orders SET status = 'paid' WHERE id = 'o1';
UPDATE orders SET status = 'paid' WHERE id = 'o1';
COMMIT;
SELECT id, data FROM ot_data__orders;
SELECT * FROM orders;
BEGIN;
DELETE FROM orders WHERE id = 'o1';
COMMIT;
SELECT count(*) FROM ot_data__orders;
SELECT id, tx_id, data FROM ot_crud ORDER BY id;
SELECT * FROM ot_updated_rows ORDER BY row_type, row_id;

-- Refused writes, each leaving nothing behind: a missing or non-text id, and any change of the
-- id, a change to NULL included.
INSERT INTO orders(id, total) VALUES ('o2', 1);
INSERT INTO orders(id, total) VALUES (NULL, 1);
INSERT INTO orders(id, total) VALUES (7, 1);
UPDATE orders SET id = 'o3' WHERE id = 'o2';
UPDATE orders SET id = NULL WHERE id = 'o2';
SELECT id, data FROM ot_data__orders;
SELECT data FROM ot_crud WHERE id > 4 ORDER BY id;

-- Insert-only synced table: the PUT goes through the data form and no row is kept; the view
-- takes no updates or deletes. Local-only with insert-only: an ordinary local table.
DELETE FROM ot_crud;
DELETE FROM ot_updated_rows;
INSERT INTO receipts(id, text) VALUES ('r1', 'thanks');
SELECT count(*) FROM ot_data__receipts;
UPDATE receipts SET text = 'x';
DELETE FROM receipts;
INSERT INTO notes(id, body) VALUES ('n1', 'a');
INSERT INTO notes(id, body) VALUES (NULL, 'b');
UPDATE notes SET body = 'b' WHERE id = 'n1';
SELECT id, data FROM ot_data_local__notes;
DELETE FROM notes;
SELECT count(*) FROM ot_data_local__notes;
SELECT data FROM ot_crud ORDER BY id;
SELECT count(*) FROM ot_updated_rows;

-- Metadata: the PUT and PATCH carry _metadata; setting _deleted deletes the row with a DELETE
-- that carries it; the view shows NULL in both columns. On a local-only table an update that
-- sets _deleted matches no trigger and changes nothing.
DELETE FROM ot_crud;
INSERT INTO meta(id, v, _metadata) VALUES ('m1', 1, 'created by till 3');
SELECT * FROM meta;
UPDATE meta SET v = 2, _metadata = 'edited' WHERE id = 'm1';
UPDATE meta SET _deleted = TRUE, _metadata = 'voided' WHERE id = 'm1';
SELECT count(*) FROM ot_data__meta;
SELECT data FROM ot_crud ORDER BY id;
INSERT INTO local_meta(id, v) VALUES ('l1', 1);
UPDATE local_meta SET v = 2 WHERE id = 'l1';
UPDATE local_meta SET v = 3, _deleted = TRUE WHERE id = 'l1';
SELECT id, data FROM ot_data_local__local_meta;

-- Old values: all columns; a list, only the changed ones on update but all listed ones on delete;
-- an empty list gives an empty object.
DELETE FROM ot_crud;
INSERT INTO old_all(id, a, b) VALUES ('1', 'a0', 'b0');
UPDATE old_all SET a = 'a1' WHERE id = '1';
DELETE FROM old_all;
INSERT INTO old_some(id, a, b) VALUES ('1', 'a0', 'b0');
UPDATE old_some SET a = 'a1' WHERE id = '1';
UPDATE old_some SET b = 'b1' WHERE id = '1';
DELETE FROM old_some;
INSERT INTO old_none(id, a) VALUES ('1', 'a0');
UPDATE old_none SET a = 'a1';
SELECT data FROM ot_crud WHERE data->>'op' != 'PUT' ORDER BY id;

-- An update that changes nothing is dropped only where the table asks for it.
DELETE FROM ot_crud;
INSERT INTO quiet(id, a) VALUES ('1', 'x');
UPDATE quiet SET a = 'x';
UPDATE quiet SET a = 'y';
UPDATE old_none SET a = 'a1';
SELECT data FROM ot_crud ORDER BY id;
