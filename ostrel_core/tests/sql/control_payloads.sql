-- The JSON payloads of ostrel_control: start records, stream-key lists and subscription changes,
-- their defaults and how malformed ones are refused. A refused payload changes nothing.
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';

-- Start records, each shown by the stream request it produces. A payload that is not text (NULL,
-- a number, a blob) and an empty object all mean the defaults; app metadata is carried byte for
-- byte, parameters are written with their keys sorted (the last of a repeated key counts).
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', NULL) AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', 7) AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', X'7b7d') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', ' { } ') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"include_defaults":false,"extra":[{"a":[1,{"b":null}]},"x"]}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"parameters":null,"app_metadata":null,"diagnostics":null}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"parameters":{"b":"\u00e9","a":[{"z":1,"y":2}],"b":true}}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"app_metadata":{ "k" : [1, 2] } }') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"app_metadata":"text"}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"checkpoint_mode":"requests"}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"checkpoint_mode":{"requests":null}}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"checkpoint_mode":"legacy"}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"diagnostics":{"any":[1,{"x":true}]}}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"diagnostics":[]}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"active_streams":[]}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '{"schema":{"tables":[]}}') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '[null,{"tables":[]},true,[],null,"requests",null]') AS r);
SELECT substr(r, instr(r, ',{"EstablishSyncStream"') + 1) FROM (SELECT ostrel_control('start', '[{"p":1},{"tables":[]},false,[{"name":"s"}],7,"legacy",{}]') AS r);

-- Refused start records, with the reader's message and position; the running iteration stays.
SELECT ostrel_control('start', 'null');
SELECT ostrel_control('start', '');
SELECT ostrel_control('start', '{"include_defaults":true,"include_defaults":false}');
SELECT ostrel_control('start', '{"include_defaults":null}');
SELECT ostrel_control('start', '{"include_defaults":1}');
SELECT ostrel_control('start', '{"parameters":[]}');
SELECT ostrel_control('start', '{"parameters":"x"}');
SELECT ostrel_control('start', '{"schema":null}');
SELECT ostrel_control('start', '{"schema":{}}');
SELECT ostrel_control('start', '{"active_streams":{}}');
SELECT ostrel_control('start', '{"active_streams":null}');
SELECT ostrel_control('start', '{"active_streams":[{"params":1}]}');
SELECT ostrel_control('start', '{"active_streams":[{"name":1}]}');
SELECT ostrel_control('start', '{"active_streams":[[]]}');
SELECT ostrel_control('start', '{"active_streams":[7]}');
SELECT ostrel_control('start', '{"checkpoint_mode":"Requests"}');
SELECT ostrel_control('start', '{"checkpoint_mode":{"requests":1}}');
SELECT ostrel_control('start', '{"checkpoint_mode":{"requests":null,"legacy":null}}');
SELECT ostrel_control('start', '{"checkpoint_mode":{}}');
SELECT ostrel_control('start', '{"checkpoint_mode":{1:null}}');
SELECT ostrel_control('start', '{"checkpoint_mode":null}');
SELECT ostrel_control('start', '{"checkpoint_mode":7}');
SELECT ostrel_control('start', '{"diagnostics":[1]}');
SELECT ostrel_control('start', '{"diagnostics":true}');
SELECT ostrel_control('start', '[null,{"tables":[]},true,[],null,"legacy"]');
SELECT ostrel_control('start', '[null]');
SELECT ostrel_control('start', '[]');
SELECT ostrel_control('start', '[null,{"tables":[]},true,[],null,"legacy",null,1]');
SELECT ostrel_control('start', '{} {}');
SELECT ostrel_control('start', '{}x');
SELECT ostrel_control('start', 'true');
SELECT ostrel_control('start', '"start"');
SELECT ostrel_control('start', '{"app_metadata":[1,}');
-- Nesting: the record itself is the first level, so 126 arrays inside it pass and 127 do not.
SELECT length(ostrel_control('start', '{"app_metadata":' || replace(hex(zeroblob(126)), '00', '[') || replace(hex(zeroblob(126)), '00', ']') || '}')) > 0;
SELECT ostrel_control('start', '{"app_metadata":' || replace(hex(zeroblob(127)), '00', '[') || replace(hex(zeroblob(127)), '00', ']') || '}');
SELECT ostrel_control('start', '{"parameters":{"a":' || replace(hex(zeroblob(127)), '00', '[') || replace(hex(zeroblob(127)), '00', ']') || '}}');
SELECT ostrel_control('stop', NULL);

-- update_subscriptions payloads are read before the iteration is consulted: with none running, a
-- good list meets "No iteration is active", a bad one its own error.
SELECT ostrel_control('update_subscriptions', '[]');
SELECT ostrel_control('update_subscriptions', '[{"name":"a"},{"name":"a","params":{"x":1}},["b"],["c",null]]');
SELECT ostrel_control('update_subscriptions', NULL);
SELECT ostrel_control('update_subscriptions', 'null');
SELECT ostrel_control('update_subscriptions', '{}');
SELECT ostrel_control('update_subscriptions', '[{"name":"a","name":"b"}]');
SELECT ostrel_control('update_subscriptions', '[{}]');
SELECT ostrel_control('update_subscriptions', '[["a",{},1]]');
SELECT ostrel_control('update_subscriptions', '[] []');

-- Refused subscription changes store nothing.
SELECT ostrel_control('subscriptions', NULL);
SELECT ostrel_control('subscriptions', '"subscribe"');
SELECT ostrel_control('subscriptions', '"unsubscribe"');
SELECT ostrel_control('subscriptions', '"join"');
SELECT ostrel_control('subscriptions', '{"join":{}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{}}');
SELECT ostrel_control('subscriptions', '{"subscribe":[]}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"}},"unsubscribe":{"name":"s"}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"ttl":-1}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"ttl":1.5}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"ttl":18446744073709551616}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"ttl":"1"}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"priority":2147483647}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"priority":-1}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"priority":4294967296}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"priority":-2147483649}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"priority":1.0}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"priority":"1"}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"},"priority":-0}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":"s"}}');
SELECT ostrel_control('subscriptions', '{"unsubscribe":{"params":{}}}');
SELECT ostrel_control('subscriptions', '{"unsubscribe":[]}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s"}}} x');
SELECT count(*) FROM ot_stream_subscriptions;

-- Accepted forms: null ttl and priority are absent, arrays are read in field order, unknown
-- members are skipped, names are compared after unescaping.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"a"},"ttl":null,"priority":null}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":["b"],"ttl":0,"priority":2147483646}}');
SELECT ostrel_control('subscriptions', '{"subscribe":[["c",{"k":1}],60]}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"d","params":null,"other":1},"priority":0,"x":[]}}');
SELECT ostrel_control('subscriptions', '{"\u0073ubscribe":{"stream":{"name":"\u0065"}}}');
SELECT ostrel_control('subscriptions', '{"unsubscribe":["c",{"k":1}]}');
SELECT id, stream_name, local_params, local_priority, ttl, active, is_default, last_synced_at
  FROM ot_stream_subscriptions ORDER BY id;
COMMIT;
