-- Stream subscriptions resolved on every checkpoint and checkpoint_diff: rows of the streams the
-- checkpoint names become active, unknown default streams get a row, rows without a ttl that the
-- checkpoint no longer names are deleted, the service's stream errors are logged, and the status
-- lists every kept stream with the buckets (and so the priority and progress) that serve it.
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';
-- Explicit subscriptions: orders with parameters (position 0 of the request), menu without
-- (position 1), later (position 2), which no checkpoint below names.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"orders","params":{"store": 1}},"ttl":60}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"menu"}}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"later"},"ttl":120}}');
-- A default stream of an earlier session that the checkpoint no longer names.
INSERT INTO ot_stream_subscriptions(stream_name, active, is_default) VALUES ('gone', TRUE, TRUE);
-- Answers are shown with each row's expiry replaced by E and its id, and the sync time by T.
CREATE TEMP TABLE answer(r TEXT);
CREATE TEMP VIEW shown AS
  WITH RECURSIVE times(i, ts, label) AS (
    SELECT row_number() OVER (), ts, label FROM (
      SELECT expires_at AS ts, 'E' || id AS label FROM ot_stream_subscriptions
        WHERE expires_at IS NOT NULL
      UNION ALL
      SELECT last_synced_at, 'T' FROM ot_sync_state)),
  masked(i, s) AS (
    SELECT 0, (SELECT r FROM answer ORDER BY rowid DESC LIMIT 1)
    UNION ALL
    SELECT masked.i + 1, replace(masked.s, times.ts, times.label)
      FROM masked JOIN times ON times.i = masked.i + 1)
  SELECT s FROM masked ORDER BY i DESC LIMIT 1;
CREATE TEMP VIEW rows AS
  SELECT id, stream_name, active, is_default, local_params, ttl,
         expires_at IS NOT NULL AS expires, last_synced_at IS NOT NULL AS synced
    FROM ot_stream_subscriptions ORDER BY id;
SELECT json_array_length(ostrel_control('start', '{}'));

-- orders: an error of the subscription at position 0 (with parameters, logged as stored); menu: a
-- default stream that is also subscribed explicitly, with an error of its default subscription
-- and one of the explicit one at position 1 (without parameters); news: a default stream the
-- database does not know; ghost: an error for a position outside the request, ignored.
-- Buckets: o1 and o2 serve orders (its priority is the larger number, 2); m1 serves only menu's
-- default subscription, which no ttl-less row holds, so it counts for nobody; m2 serves the
-- explicit menu subscription; n1 serves news, and names a position outside the request.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"0","buckets":[
  {"bucket":"o1","checksum":0,"priority":1,"count":2,"subscriptions":[{"sub":0}]},
  {"bucket":"o2","checksum":0,"priority":2,"count":3,"subscriptions":[{"sub":0}]},
  {"bucket":"m1","checksum":0,"priority":0,"count":5,"subscriptions":[{"default":1}]},
  {"bucket":"m2","checksum":0,"count":7,"subscriptions":[{"sub":1}]},
  {"bucket":"n1","checksum":0,"priority":1,"count":11,"subscriptions":[{"default":2},{"sub":7}]}],
  "streams":[
  {"name":"orders","is_default":false,"errors":[{"subscription":0,"message":"store 1 is closed"}]},
  {"name":"menu","is_default":true,"errors":[{"subscription":"default","message":"menu offline"},{"subscription":1,"message":"no access"}]},
  {"name":"news","is_default":true,"errors":[]},
  {"name":"ghost","is_default":false,"errors":[{"subscription":9,"message":"never shown"}]}]}}');
SELECT * FROM shown;
SELECT * FROM rows;
-- A data line counts for the stream its bucket serves.
INSERT INTO answer SELECT ostrel_control('line_text', '{"data":{"bucket":"o2","data":[{"op_id":"1","op":"PUT","object_type":"t","object_id":"1","checksum":0,"data":"{}"}]}}');
SELECT * FROM shown;

-- A ttl-less row of menu appears (as another connection of the app could leave it): the next
-- checkpoint's default reasons for menu now count for it. news leaves the checkpoint: its row has
-- no ttl and is deleted; orders leaves too but is kept, inactive and not default.
INSERT INTO ot_stream_subscriptions(stream_name, local_params) VALUES ('menu', '{"v":2}');
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"0","buckets":[
  {"bucket":"m1","checksum":0,"priority":0,"subscriptions":[{"default":0}]},
  {"bucket":"m2","checksum":0,"priority":4,"subscriptions":[{"sub":1},{"default":0}]}],
  "streams":[{"name":"menu","is_default":true,"errors":[]}]}}');
SELECT * FROM shown;
SELECT * FROM rows;
-- A checkpoint_diff resolves again with the streams it keeps: its new bucket counts for menu's
-- ttl-less row, and the explicit menu subscription loses the priority of the removed bucket.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_diff":{"last_op_id":"0","updated_buckets":[
  {"bucket":"m3","checksum":0,"priority":6,"subscriptions":[{"default":0}]}],"removed_buckets":["m2"]}}');
SELECT * FROM shown;
-- The apply stamps the sync time on every stream of the status and on its row.
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint_complete":{}}');
SELECT * FROM shown;
SELECT * FROM rows;
INSERT INTO answer SELECT ostrel_control('stop', NULL);
SELECT * FROM shown;

-- A new iteration asks for the subscriptions that survived; a checkpoint naming no stream keeps
-- the explicit ones (inactive) and deletes the rest.
SELECT substr(r, instr(r, '"streams":{')) FROM (SELECT ostrel_control('start', '{"include_defaults":false}') AS r);
INSERT INTO answer SELECT ostrel_control('line_text', '{"checkpoint":{"last_op_id":"0","buckets":[]}}');
SELECT * FROM shown;
SELECT * FROM rows;
INSERT INTO answer SELECT ostrel_control('stop', NULL);
SELECT * FROM shown;
COMMIT;

-- Storage failing while a checkpoint's streams are resolved (a trigger refuses the default
-- stream's new row): the line fails with the storage's error, no row is left by it, and the
-- transaction still ends.
CREATE TEMP TRIGGER refuse_stream BEFORE INSERT ON ot_stream_subscriptions
BEGIN SELECT RAISE(ABORT, 'refused'); END;
BEGIN;
SELECT json_array_length(ostrel_control('start', NULL));
SELECT json_array_length(ostrel_control('line_text', '{"checkpoint":{"last_op_id":"0","buckets":[],"streams":[{"name":"fresh","is_default":true,"errors":[]}]}}'));
SELECT count(*) FROM ot_stream_subscriptions WHERE stream_name = 'fresh';
ROLLBACK;
DROP TRIGGER refuse_stream;
