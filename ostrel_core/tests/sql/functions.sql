-- The utility functions.
SELECT ostrel_core_version();
SELECT substr(ostrel_core_version(), 1, instr(ostrel_core_version(), '/') - 1);

-- UUIDs: new on every call, 36 characters, version 4, RFC 4122 variant.
SELECT gen_random_uuid() != gen_random_uuid(), uuid() != uuid();
SELECT length(u), substr(u, 15, 1), substr(u, 20, 1) IN ('8', '9', 'a', 'b'), u = lower(u),
       substr(u, 9, 1) || substr(u, 14, 1) || substr(u, 19, 1) || substr(u, 24, 1)
  FROM (SELECT gen_random_uuid() AS u);

-- The client id needs the key-value table and its key.
SELECT ostrel_client_id();
CREATE TABLE ot_kv(key TEXT PRIMARY KEY NOT NULL, value BLOB);
SELECT ostrel_client_id();
INSERT INTO ot_kv VALUES ('client_id', NULL);
SELECT ostrel_client_id();
UPDATE ot_kv SET value = 'c1';
SELECT ostrel_client_id();
DROP TABLE ot_kv;
BEGIN;
SELECT ostrel_init();
COMMIT;
SELECT ostrel_client_id() = (SELECT value FROM ot_kv WHERE key = 'client_id');

SELECT ostrel_in_sync_operation();

-- ostrel_diff(old, new): the members that changed, null for those removed.
SELECT ostrel_diff('{}', '{"a":1,"b":null}');
SELECT ostrel_diff('{"a":1,"b":2}', '{"a":1}');
SELECT ostrel_diff('{"a":1}', '{"a":1.0}');
SELECT ostrel_diff('{"a":1.0}', '{"a":1.00}');
SELECT ostrel_diff('{"a":{"x":[1,2]},"b":"s"}', '{"b":"s","a":{"x":[1,2]}}');
SELECT ostrel_diff('{"a":{"x":[1,2]}}', '{"a":{"x":[2,1]}}');
SELECT ostrel_diff('{"z":1,"b":null,"a":2}', '{"y":true,"b":3,"é":"\u00e9"}');
SELECT ostrel_diff('{"a":1,"a":2}', '{"a":2}');
SELECT ostrel_diff('{"a":1}', '{"a":-0}');
SELECT json_object('d', ostrel_diff('{}', '{"a":1}'));
SELECT ostrel_diff('[]', '{}');
SELECT ostrel_diff('{}', '1');
SELECT ostrel_diff('{}', '{"a":');
SELECT ostrel_diff('{"a"', '{} x');
SELECT ostrel_diff(NULL, '{}');

-- ostrel_json_merge: object texts spliced, unparsed.
SELECT ostrel_json_merge('{"a":1}', '{}', '{"b":2}');
SELECT ostrel_json_merge('{}', '{"b":2}');
SELECT ostrel_json_merge('{"a":1}', '{"a":2}');
SELECT ostrel_json_merge();
SELECT ostrel_json_merge('{}');
SELECT json_object('m', ostrel_json_merge('{"a":1}'));
SELECT ostrel_json_merge('[1]');
SELECT ostrel_json_merge('{"a":1}', NULL);
SELECT ostrel_json_merge('{');

-- ostrel_strip_subtype: the same value, no longer JSON to SQLite's JSON functions.
SELECT json_object('a', json('{"x":1}')), json_object('a', ostrel_strip_subtype(json('{"x":1}')));
SELECT ostrel_strip_subtype(1), ostrel_strip_subtype(NULL), typeof(ostrel_strip_subtype(X'00'));

-- ostrel_remove_duplicate_key_encoding: a key whose last part was JSON-encoded once too often.
SELECT ostrel_remove_duplicate_key_encoding('t/1/"a\"b"');
SELECT ostrel_remove_duplicate_key_encoding('t/1/"sub"');
SELECT ostrel_remove_duplicate_key_encoding('t/1/"x\\"');
SELECT ostrel_remove_duplicate_key_encoding('t/1/"\u00e9"');
SELECT ostrel_remove_duplicate_key_encoding('t/1/sub');
SELECT ostrel_remove_duplicate_key_encoding('"sub"');
SELECT ostrel_remove_duplicate_key_encoding('"');
SELECT ostrel_remove_duplicate_key_encoding('t/1/"bad\q"');
SELECT ostrel_remove_duplicate_key_encoding('t/1/"a"b"');
SELECT ostrel_remove_duplicate_key_encoding(42);
SELECT ostrel_remove_duplicate_key_encoding(NULL);

-- ostrel_drop_view drops views only, and only existing ones.
CREATE VIEW v AS SELECT 1;
CREATE TABLE "odd""view"(x);
SELECT ostrel_drop_view('v');
SELECT ostrel_drop_view('v');
SELECT ostrel_drop_view('odd"view');
SELECT count(*) FROM sqlite_master WHERE name IN ('v', 'odd"view');
