-- The engine tables after ostrel_init on a new database: the whole of sqlite_master, the stored
-- down statements of every version, and the rows the migrations write.
BEGIN;
SELECT ostrel_init();
SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name;
SELECT id, down_migrations FROM ot_migration ORDER BY id;
SELECT ifnull(max(id), 0) as version FROM ot_migration;
SELECT * FROM ot_tx;
-- Only the client id: a random version-4 UUID in lower case.
SELECT key, length(value), typeof(value) FROM ot_kv;
SELECT value GLOB '[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-4[0-9a-f][0-9a-f][0-9a-f]-[89ab][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]' FROM ot_kv;
SELECT count(*) FROM ot_buckets WHERE name = '$local';
SELECT count(*) FROM ot_updated_rows;
SELECT count(*) FROM ot_sync_state;
COMMIT;

-- A second run changes nothing: same objects, same client id.
CREATE TEMP TABLE before AS
  SELECT (SELECT value FROM ot_kv WHERE key = 'client_id') AS client_id,
         (SELECT group_concat(type || name || ifnull(sql, ''), '|') FROM
           (SELECT * FROM sqlite_master ORDER BY name)) AS objects,
         (SELECT group_concat(id || ifnull(down_migrations, ''), '|') FROM ot_migration) AS downs;
BEGIN;
SELECT ostrel_init();
COMMIT;
SELECT client_id = (SELECT value FROM ot_kv WHERE key = 'client_id'),
       objects = (SELECT group_concat(type || name || ifnull(sql, ''), '|') FROM
           (SELECT * FROM sqlite_master ORDER BY name)),
       downs = (SELECT group_concat(id || ifnull(down_migrations, ''), '|') FROM ot_migration)
  FROM before;

-- Both functions refuse to run outside a transaction, and change nothing.
SELECT ostrel_init();
SELECT ostrel_test_migration(12);
SELECT max(id) FROM ot_migration;
