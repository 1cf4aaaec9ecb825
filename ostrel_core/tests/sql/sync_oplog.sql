-- Storing data lines: replaced rows, REMOVE marking only in a bucket applied before, a CLEAR in
-- the middle of a line, wrapping checksums, row keys, and the counters of ot_buckets.
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';
SELECT json_array_length(ostrel_control('start', NULL));
SELECT json_array_length(ostrel_control('line_text', '{"checkpoint":{"last_op_id":"9","buckets":[{"bucket":"a","checksum":0}]}}'));

-- A bucket never applied: the REMOVE drops the row's PUT but marks nothing. Keys with subkey,
-- without, and without type and id.
SELECT json_array_length(ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"op_id":"1","op":"PUT","object_type":"t","object_id":"1","checksum":1,"data":"{}"},{"op_id":"2","op":"PUT","object_type":"t","object_id":"2","subkey":"k","checksum":2},{"op_id":"3","op":"REMOVE","object_type":"t","object_id":"1","checksum":3},{"op_id":"4","op":"PUT","checksum":4}]}}'));
SELECT op_id, quote(key), quote(row_type), quote(row_id), quote(data), hash FROM ot_oplog ORDER BY op_id;
SELECT count(*) FROM ot_updated_rows;
SELECT last_op, last_applied_op, add_checksum, op_checksum, count_since_last, downloaded_size FROM ot_buckets;

-- Applied before: the REMOVE of a stored row marks it; one of a key no row holds only adds.
UPDATE ot_buckets SET last_applied_op = 4;
SELECT json_array_length(ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"op_id":"5","op":"REMOVE","object_type":"t","object_id":"2","subkey":"k","checksum":5},{"op_id":"6","op":"REMOVE","object_type":"t","object_id":"9","checksum":6}]}}'));
SELECT row_type, row_id FROM ot_updated_rows;
SELECT add_checksum, op_checksum FROM ot_buckets;

-- A CLEAR in the middle: what came before leaves nothing in the sums but is marked and counted;
-- checksums wrap; last_op is the line's last op id even when it is lower.
SELECT json_array_length(ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"op_id":"8","op":"PUT","object_type":"t","object_id":"3","checksum":4294967295},{"op_id":"9","op":"CLEAR","checksum":7},{"op_id":"10","op":"PUT","object_type":"t","object_id":"4","checksum":4294967295},{"op_id":"11","op":"PUT","object_type":"t","object_id":"4","checksum":4294967295},{"op_id":"7","op":"MOVE","checksum":1}]}}'));
SELECT row_type, row_id FROM ot_updated_rows ORDER BY row_type, row_id;
SELECT op_id, key, hash FROM ot_oplog ORDER BY op_id;
SELECT last_op, last_applied_op, add_checksum, op_checksum, (add_checksum + op_checksum) & 0xffffffff, count_since_last FROM ot_buckets;
-- An empty data list changes nothing but creates the bucket.
SELECT json_array_length(ostrel_control('line_text', '{"data":{"bucket":"new","data":[]}}'));
SELECT name, last_op, count_since_last, downloaded_size FROM ot_buckets WHERE name = 'new';
COMMIT;

-- A line whose storing fails part way (a trigger refuses one row): the error is reported and ends
-- the iteration, the transaction can still end, and in the next iteration a line is stored by the
-- same statements again.
CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON ot_oplog WHEN NEW.row_id = 'bad'
BEGIN SELECT RAISE(ABORT, 'row refused'); END;
BEGIN;
SELECT json_array_length(ostrel_control('line_text', '{"data":{"bucket":"b","data":[{"op_id":"20","op":"PUT","object_type":"t","object_id":"ok","checksum":1,"data":"{}"},{"op_id":"21","op":"PUT","object_type":"t","object_id":"bad","checksum":2,"data":"{}"}]}}'));
ROLLBACK;
BEGIN;
SELECT json_array_length(ostrel_control('start', NULL));
SELECT json_array_length(ostrel_control('line_text', '{"checkpoint":{"last_op_id":"22","buckets":[{"bucket":"b","checksum":3}]}}'));
SELECT json_array_length(ostrel_control('line_text', '{"data":{"bucket":"b","data":[{"op_id":"22","op":"PUT","object_type":"t","object_id":"next","checksum":3,"data":"{}"}]}}'));
COMMIT;
SELECT op_id, key, hash FROM ot_oplog WHERE bucket = (SELECT id FROM ot_buckets WHERE name = 'b');
SELECT last_op, add_checksum, op_checksum, count_since_last FROM ot_buckets WHERE name = 'b';
