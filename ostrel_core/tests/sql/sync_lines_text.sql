-- Text sync lines that fail to decode, each as the answer of the ostrel_control call that
-- delivered it. A failed line ends the iteration, so every case starts one first.
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';

-- Lines whose form is wrong.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '  
');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '[]');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '"checkpoint"');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint_complete":{}} x');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint_complete":{},"data":{}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint_complete":{}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint_complete" {}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{1:2}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"check\u0070oint":{}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"x":[1,{"a":[]}]}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"x":[1,}');

-- checkpoint_complete takes any object, or the empty array; nothing else (after a checkpoint);
-- blanks may follow the line.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[]}}') IS NULL,
  json_extract(ostrel_control('line_text', '{"checkpoint_complete":{"a":[1,2],"b":null}}'), '$[0]', '$[1]');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[]}}') IS NULL,
  json_extract(ostrel_control('line_text', '{"checkpoint_complete":[]}'), '$[0]', '$[1]');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[]}}') IS NULL,
  json_extract(ostrel_control('line_text', '{"checkpoint_complete":{}} 
 '), '$[0]', '$[1]');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[]}}') IS NULL,
  json_extract(ostrel_control('line_text', '{"checkpoint_complete":[1]}'), '$[0]', '$[1]');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[]}}') IS NULL,
  json_extract(ostrel_control('line_text', '{"checkpoint_complete":null}'), '$[0]', '$[1]');

-- Operation ids are decimal strings.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":12,"buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"","buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":" 1","buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"-","buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"9223372036854775808","buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"-9223372036854775809","buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","write_checkpoint":"1.5","buckets":[]}}');

-- Records: missing, duplicate and unknown members, and the array form.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","write_checkpoint":null,"write_checkpoint":null,"buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":["1"]}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":["1",null,[],[],0]}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":"1"}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"data":{"data":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"checksum":1,"op_id":"1","op":"PUT","data":{"a":1}}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint_diff":{"last_op_id":"1","updated_buckets":[],"removed_buckets":[1]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":[]}');

-- Checksums.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":4294967296}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":-2147483649}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":12.5}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":1e300}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":"1"}]}}');

-- Priorities and counts.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":2147483647}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":-1}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":3000000000}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":1.0}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":-0}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":"1"}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":0,"count":9223372036854775808}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":0,"count":18446744073709551616}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"token_expires_in":2147483648}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"token_expires_in":null}');

-- Operation types, subscription reasons and targets.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"checksum":1,"op_id":"1","op":"put"}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"checksum":1,"op_id":"1","op":{"PUT":1}}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"checksum":1,"op_id":"1","op":{"PUT":nul}}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"checksum":1,"op_id":"1","op":{"PUT":null,"MOVE":null}}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"checksum":1,"op_id":"1","op":5}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":0,"subscriptions":[{"default":0,"sub":1}]}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":0,"subscriptions":[{"other":0}]}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":0,"subscriptions":["sub"]}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":0,"subscriptions":[{"sub":-1}]}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[{"bucket":"a","checksum":0,"subscriptions":[{"d\u0065fault":1}]}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[],"streams":[{"name":"s","is_default":true,"errors":[{"subscription":-1,"message":"m"}]}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[],"streams":[{"name":"s","is_default":1,"errors":[]}]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint":{"last_op_id":"1","buckets":[],"streams":[{"name":"s","is_default":true,"errors":[],}]}}');

-- What decoded lines hold, seen through what they store: op ids with sign and leading zeros,
-- escaped member and op names, a checksum of -1 (4294967295), whole floats, and the array form.
SELECT ostrel_control('start', NULL) IS NULL;
SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"0012","buckets":[["a",-1,null,null],{"bucket":"b","checksum":1.2e1,"priority":null}],"streams":[]}}') IS NULL;
SELECT ostrel_control('line_text', '{"data":{"bucket":"a","data":[{"checksum":4294967295,"op_id":"+12","op":"PUT","object_type":"t","object_id":"1"},{"checksum":-1,"op_id":"-5","\u006fp":"P\u0055T","object_type":"t","object_id":"2","subkey":"s","data":null},[12.0,"7","MOVE"],{"checksum":-0,"op_id":"8","op":{"REMOVE":null},"object_type":"t","object_id":"9","unknown":[{}]}]}}') IS NULL;
SELECT op_id, key, hash FROM ot_oplog ORDER BY op_id;
SELECT name, last_op, add_checksum, op_checksum, count_since_last FROM ot_buckets;
-- Unknown kinds, and token expiry: 30 asks for credentials, 31 does not, 0 ends the iteration.
-- The checkpoint's checksums are those of the checkpoint line above.
SELECT ostrel_control('line_text', '{"later_kind":{"nested":[[[{}]]]}}');
SELECT ostrel_control('line_text', '{"token_expires_in":30}');
SELECT ostrel_control('line_text', '{"token_expires_in":31}');
-- The sums of bucket a are 12 + 4294967294, which is 10 and not the checkpoint's -1.
SELECT ostrel_control('line_text', '{"checkpoint_complete":{}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"token_expires_in":0}');

-- Lines that need a checkpoint first.
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint_diff":{"last_op_id":"1","updated_buckets":[],"removed_buckets":[]}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"checkpoint_complete":{}}');
SELECT ostrel_control('start', NULL) IS NULL, ostrel_control('line_text', '{"partial_checkpoint_complete":{"priority":1}}');
COMMIT;
