-- Download diagnostics: with diagnostics asked for at the start, every new target reports the
-- state of all its buckets, every data line the state of its bucket and each new column, or new
-- kind of a column, of the rows it carries; without, no HandleDiagnostics is ever answered.
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';
SELECT json_array_length(ostrel_control('start', '{"diagnostics":{}}'));
INSERT INTO ot_buckets(name, count_since_last) VALUES ('b', 1);
-- Only the instructions other than the status are shown.
CREATE TEMP TABLE answer(r TEXT);
CREATE TEMP VIEW shown AS
  SELECT group_concat(value, char(10)) FROM answer, json_each(answer.r)
    WHERE answer.rowid = (SELECT max(rowid) FROM answer)
      AND json_extract(value, '$.UpdateSyncStatus') IS NULL;

-- The counts that ot_buckets holds for b are part of its progress.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"9","buckets":[
  {"bucket":"b","checksum":0,"priority":2,"count":4},{"bucket":"a","checksum":0,"count":10}]}}');
SELECT * FROM shown;

-- Rows of one type: total first real, then integer, then text, after which numbers report
-- nothing; note is null and so no column yet; id is never a column, whatever its value.
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"a","data":[
  {"op_id":"1","op":"PUT","object_type":"orders","object_id":"1","checksum":0,"data":"{\"id\":\"1\",\"total\":1.5,\"note\":null}"},
  {"op_id":"2","op":"PUT","object_type":"orders","object_id":"2","checksum":0,"data":"{\"id\":true,\"total\":2,\"note\":null}"},
  {"op_id":"3","op":"PUT","object_type":"orders","object_id":"3","checksum":0,"data":"{\"total\":\"2.50\",\"note\":\"paid\"}"},
  {"op_id":"4","op":"PUT","object_type":"orders","object_id":"4","checksum":0,"data":"{\"total\":3,\"note\":7}"}]}}');
SELECT * FROM shown;

-- How numbers are told apart: written without fraction or exponent and within the signed or the
-- unsigned 64-bit range is an integer (-0 too), anything else a real (-0.0, 2E3, and 1e400, which
-- no double holds). A column that goes back and forth between the two is reported at every switch.
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"b","data":[
  {"op_id":"5","op":"PUT","object_type":"n","object_id":"1","checksum":0,"data":"{\"u\":18446744073709551615,\"s\":-9223372036854775808,\"big\":18446744073709551616,\"low\":-9223372036854775809,\"e\":1e400,\"z\":-0,\"f\":2E3}"},
  {"op_id":"6","op":"PUT","object_type":"n","object_id":"2","checksum":0,"data":"{\"u\":0.5,\"big\":1,\"z\":-0.0}"},
  {"op_id":"7","op":"PUT","object_type":"n","object_id":"3","checksum":0,"data":"{\"u\":1,\"big\":1}"}]}}');
SELECT * FROM shown;

-- A value of another kind ends the reading of that row (the members before it stay recorded);
-- data that is no JSON object reports nothing; a row without type or data is passed over; the
-- line itself is stored all the same, and its bucket, not in the checkpoint, reports no state.
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"c","data":[
  {"op_id":"8","op":"PUT","object_type":"m","object_id":"1","checksum":0,"data":"{\"before\":1,\"flag\":true,\"after\":1}"},
  {"op_id":"9","op":"PUT","object_type":"m","object_id":"2","checksum":0,"data":"[1]"},
  {"op_id":"10","op":"PUT","object_type":"m","object_id":"3","checksum":0,"data":"{\"x\":1,"},
  {"op_id":"11","op":"PUT","object_type":"m","object_id":"4","checksum":0,"data":"{\"y\":[],\"z\":1}"},
  {"op_id":"12","op":"REMOVE","object_type":"m","object_id":"1","checksum":0},
  {"op_id":"13","op":"PUT","object_type":"m","object_id":"5","checksum":0,"data":"{\"list\":{\"a\":1}}"},
  {"op_id":"14","op":"PUT","object_type":"m","object_id":"6","checksum":0,"data":"{\"after\":\"t\"}"}]}}');
SELECT * FROM shown;
SELECT last_op FROM ot_buckets WHERE name = 'c';

-- A checkpoint_diff is a new target too.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_diff":{"last_op_id":"9","updated_buckets":[],"removed_buckets":["b"]}}');
SELECT * FROM shown;
SELECT ostrel_control('stop', NULL) IS NOT NULL;

-- Without diagnostics, the same lines answer no HandleDiagnostics at all.
SELECT json_array_length(ostrel_control('start', '{}'));
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"9","buckets":[{"bucket":"a","checksum":0,"count":10}]}}');
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"a","data":[
  {"op_id":"20","op":"PUT","object_type":"fresh","object_id":"1","checksum":0,"data":"{\"q\":1}"}]}}');
SELECT count(*) FROM answer, json_each(answer.r) WHERE answer.rowid > (SELECT max(rowid) - 2 FROM answer)
  AND json_extract(value, '$.HandleDiagnostics') IS NOT NULL;
SELECT ostrel_control('stop', NULL) IS NOT NULL;
COMMIT;
