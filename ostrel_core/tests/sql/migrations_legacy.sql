-- Databases written by older builds, stepped up from the version they stopped at.

-- An empty database asked for version 0 gets version 1.
BEGIN;
SELECT ostrel_test_migration(0);
SELECT id, down_migrations FROM ot_migration;
SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;
ROLLBACK;

-- From version 4: current PUT operations keep their place under the bucket's new integer id,
-- rows of other operations are marked for re-evaluation, and the checksums of dropped operations
-- are folded into the bucket's checksums (wrapping at 32 bits).
BEGIN;
SELECT ostrel_test_migration(4);
INSERT INTO ot_buckets(name, last_applied_op, last_op, add_checksum, op_checksum)
  VALUES ('b', 1, 4, 4294967295, 10);
INSERT INTO ot_oplog(bucket, op_id, op, row_type, row_id, key, data, hash, superseded) VALUES
  ('b', 1, 3, 't', 'r1', 'k1', '{"a":1}', 5, 0),
  ('b', 2, 3, 't', 'r2', 'k2', '{"a":2}', 7, 1),
  ('b', 3, 4, 't', 'r3', 'k3', NULL, 11, 0);
SELECT ostrel_init();
SELECT id, name, last_applied_op, last_op, add_checksum, op_checksum, pending_delete FROM ot_buckets;
SELECT * FROM ot_oplog;
SELECT * FROM ot_updated_rows;
ROLLBACK;

-- From version 5: local rows of synced data tables that no operation backs are marked; a fresh
-- database marks nothing (init_fresh).
BEGIN;
SELECT ostrel_test_migration(5);
CREATE TABLE ot_data__orders(id TEXT PRIMARY KEY, data TEXT);
CREATE TABLE "ot_data__odd""name"(id TEXT PRIMARY KEY, data TEXT);
CREATE TABLE ot_data_local__notes(id TEXT PRIMARY KEY, data TEXT);
INSERT INTO ot_data__orders VALUES ('o1', '{}'), ('o2', '{}');
INSERT INTO "ot_data__odd""name" VALUES ('x', '{}');
INSERT INTO ot_data_local__notes VALUES ('n1', '{}');
INSERT INTO ot_buckets(name) VALUES ('b');
INSERT INTO ot_oplog(bucket, op_id, row_type, row_id, key, data, hash) VALUES (1, 1, 'orders', 'o1', 'k', '{}', 0);
SELECT ostrel_init();
SELECT * FROM ot_updated_rows ORDER BY row_type, row_id;
ROLLBACK;

-- From version 6: the legacy last-sync time moves into ot_sync_state under priority 2147483647,
-- and from there into microseconds.
BEGIN;
SELECT ostrel_test_migration(6);
INSERT INTO ot_kv VALUES ('last_synced_at', '2024-01-02 03:04:05');
SELECT ostrel_test_migration(7);
SELECT priority, last_synced_at FROM ot_sync_state;
SELECT ostrel_init();
SELECT priority, last_synced_at FROM ot_sync_state;
ROLLBACK;
BEGIN;
SELECT ostrel_test_migration(6);
SELECT ostrel_test_migration(7);
SELECT count(*) FROM ot_sync_state;
ROLLBACK;

-- From version 13: the '$local' pseudo-bucket moves into the checkpoint keys; zero values are
-- not moved, and keys left from before are replaced.
BEGIN;
SELECT ostrel_test_migration(13);
INSERT INTO ot_buckets(name, last_applied_op, last_op, target_op) VALUES ('$local', 0, 6, 8), ('b', 1, 2, 3);
INSERT INTO ot_kv VALUES ('last_applied_checkpoint_request_id', 99);
SELECT ostrel_init();
SELECT key, value FROM ot_kv WHERE key != 'client_id' ORDER BY key;
SELECT name, last_applied_op, last_op FROM ot_buckets;
ROLLBACK;

-- From version 4 with generated views: step 5 re-creates each view without its triggers; views
-- without the marker are not touched.
BEGIN;
SELECT ostrel_test_migration(4);
CREATE TABLE ot_data__t(id TEXT PRIMARY KEY, data TEXT);
CREATE VIEW t AS SELECT id, data FROM ot_data__t -- ostrel-auto-generated
;
CREATE TRIGGER ot_view_insert_t INSTEAD OF INSERT ON t BEGIN SELECT 1; END;
CREATE TRIGGER ot_view_delete_t INSTEAD OF DELETE ON t BEGIN SELECT 1; END;
CREATE VIEW mine AS SELECT 1 AS one;
CREATE TRIGGER mine_insert INSTEAD OF INSERT ON mine BEGIN SELECT 1; END;
SELECT ostrel_init();
SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('view', 'trigger') ORDER BY name;
-- And the down statements of version 10 drop the generated views again.
SELECT ostrel_test_migration(9);
SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger') ORDER BY name;
ROLLBACK;
