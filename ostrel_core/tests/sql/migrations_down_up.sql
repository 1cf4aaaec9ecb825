-- Down to 12 and back up to 14, with data in the tables that the steps move.
BEGIN;
SELECT ostrel_init();
INSERT INTO ot_buckets(name, last_applied_op, last_op) VALUES ('b1', 3, 5);
INSERT INTO ot_sync_state VALUES (2147483647, 1700000000000000), (1, 1700000001500000);
INSERT INTO ot_stream_subscriptions(stream_name, ttl, expires_at, last_synced_at)
  VALUES ('s', 60, 1700000060000000, 1700000000000000);
INSERT INTO ot_kv VALUES ('target_checkpoint_request_id', 7),
                         ('last_seen_checkpoint_request_id', 5),
                         ('last_applied_checkpoint_request_id', 4);
SELECT ostrel_test_migration(12);
SELECT ifnull(max(id), 0) as version FROM ot_migration;
SELECT name FROM pragma_table_info('ot_buckets');
SELECT name, last_applied_op, last_op, target_op, pending_delete FROM ot_buckets ORDER BY name;
SELECT priority, last_synced_at, typeof(last_synced_at) FROM ot_sync_state ORDER BY priority;
SELECT stream_name, ttl, expires_at, last_synced_at FROM ot_stream_subscriptions;
SELECT key FROM ot_kv ORDER BY key;

SELECT ostrel_test_migration(14);
SELECT ifnull(max(id), 0) as version FROM ot_migration;
SELECT name FROM pragma_table_info('ot_buckets');
SELECT name, last_applied_op, last_op FROM ot_buckets ORDER BY name;
SELECT priority, last_synced_at, typeof(last_synced_at) FROM ot_sync_state ORDER BY priority;
SELECT stream_name, ttl, expires_at, last_synced_at FROM ot_stream_subscriptions;
SELECT key, value FROM ot_kv WHERE key != 'client_id' ORDER BY key;
ROLLBACK;

-- Down from 14 to 13 makes the '$local' bucket from the checkpoint keys, missing values as 0;
-- without a target key it makes none.
BEGIN;
SELECT ostrel_init();
INSERT INTO ot_kv VALUES ('target_checkpoint_request_id', 9);
SELECT ostrel_test_migration(13);
SELECT name, pending_delete, last_op, last_applied_op, target_op FROM ot_buckets;
ROLLBACK;
BEGIN;
SELECT ostrel_init();
INSERT INTO ot_kv VALUES ('last_seen_checkpoint_request_id', 9);
SELECT ostrel_test_migration(13);
SELECT count(*) FROM ot_buckets;
-- And up again moves the bucket's values back into the keys.
ROLLBACK;
BEGIN;
SELECT ostrel_init();
INSERT INTO ot_kv VALUES ('target_checkpoint_request_id', 9), ('last_seen_checkpoint_request_id', 3);
SELECT ostrel_test_migration(13);
SELECT ostrel_test_migration(14);
SELECT key, value FROM ot_kv WHERE key != 'client_id' ORDER BY key;
SELECT count(*) FROM ot_buckets;
ROLLBACK;

-- Version 1 stores no down statements: a run to 0 stops there.
BEGIN;
SELECT ostrel_init();
SELECT ostrel_test_migration(0);
-- The steps down to 1 ran inside the caller's transaction, which the caller rolls back.
SELECT ifnull(max(id), 0) FROM ot_migration;
ROLLBACK;

-- The long way down and up again: every version's down statements run, and the tables come back
-- as a fresh database has them.
BEGIN;
SELECT ostrel_init();
SELECT ostrel_test_migration(1);
SELECT id FROM ot_migration;
SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;
SELECT ostrel_test_migration(14);
SELECT name, sql FROM sqlite_master WHERE name LIKE 'ot_%' ORDER BY name;
ROLLBACK;

-- A failing down statement names the version, the statement and SQLite's message.
BEGIN;
SELECT ostrel_init();
DROP INDEX ot_buckets_name;
SELECT ostrel_test_migration(13);
ROLLBACK;

-- Down statements that leave the version where it was.
BEGIN;
SELECT ostrel_init();
INSERT INTO ot_migration VALUES (15, '[{"sql":"SELECT 1"}]');
SELECT ostrel_test_migration(14);
ROLLBACK;
-- A down entry without a text.
BEGIN;
SELECT ostrel_init();
INSERT INTO ot_migration VALUES (15, '[{"other":1}]');
SELECT ostrel_test_migration(14);
ROLLBACK;
-- The target's low 32 bits count: 4294967308 is 12.
BEGIN;
SELECT ostrel_init();
SELECT ostrel_test_migration(4294967308);
SELECT max(id) FROM ot_migration;
ROLLBACK;
