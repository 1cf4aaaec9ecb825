-- The sync iteration driven through ostrel_control: start on a fresh database and with stored
-- state, the events that need no sync line, how an iteration ends, and what it leaves in the
-- engine tables. The last iteration is left running: closing the connection must discard it.
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';

-- Fresh database: connecting, then the stream request with nothing stored.
SELECT ostrel_control('start', NULL);
-- Start while running answers only the new iteration's instructions.
SELECT ostrel_control('start', '{"include_defaults":false}');
SELECT ostrel_control('connection', 'established');
-- Nothing changed: nothing to say.
SELECT ostrel_control('connection', 'established');
SELECT ostrel_control('completed_upload', NULL);
SELECT ostrel_offline_sync_status();
SELECT ostrel_control('connection', 'end');
SELECT ostrel_control('connection', 'established');
SELECT ostrel_control('stop', NULL);

-- Stop: the status change, then the close; a second stop has nothing to stop.
SELECT json_array_length(ostrel_control('start', NULL));
SELECT ostrel_control('stop', NULL);
SELECT ostrel_control('stop', NULL);
-- A refreshed token ends the iteration at once, hiding the disconnect.
SELECT json_array_length(ostrel_control('start', NULL));
SELECT ostrel_control('connection', 'established') IS NOT NULL;
SELECT ostrel_control('refreshed_token', NULL);
SELECT ostrel_control('completed_upload', NULL);

-- Stored state: buckets (one pending deletion), sync times per priority, and subscriptions: an
-- explicit one, an active default one, an inactive one without ttl and an expired one (the last
-- two are dropped at the start).
INSERT INTO ot_buckets(name, last_op, pending_delete) VALUES
  ('b"1	' || char(1), 42, 0), ('zero', 0, 0), ('gone', 7, 1), ('minus', -5, 0);
INSERT INTO ot_sync_state(priority, last_synced_at) VALUES (2, 2000), (0, 1000);
INSERT INTO ot_stream_subscriptions
    (stream_name, active, is_default, local_priority, local_params, ttl, expires_at, last_synced_at)
  VALUES ('orders', 1, 0, 1, '{"store":"s1"}', 3600, 4102444800000000, 1500),
         ('defaults', 1, 1, NULL, 'null', NULL, NULL, NULL),
         ('idle', 0, 0, NULL, 'null', NULL, NULL, NULL),
         ('old', 1, 0, NULL, 'null', 60, 1, NULL);
SELECT ostrel_control('start', '{"parameters":{"store":"s1"},"app_metadata":{"v" : 1}}');
SELECT id, stream_name FROM ot_stream_subscriptions ORDER BY id;
-- The status of a running iteration never reaches the offline status.
SELECT ostrel_offline_sync_status();

-- Subscription updates. The same requested subscriptions: nothing to say, the iteration stays.
SELECT ostrel_control('update_subscriptions', '[{"name":"orders","params":{"store":"s1"}}]');
SELECT ostrel_control('update_subscriptions', '[]');
-- A new explicit subscription changes the request: reconnect at once.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"stock"},"priority":2}}');
UPDATE ot_stream_subscriptions SET expires_at = 4102444800000000 WHERE stream_name = 'stock';
SELECT ostrel_control('update_subscriptions', '[]');
SELECT ostrel_control('update_subscriptions', '[]');
-- So does a changed priority or a dropped subscription, and not a changed expiry.
SELECT json_array_length(ostrel_control('start', NULL));
UPDATE ot_stream_subscriptions SET expires_at = 4102444800000001 WHERE stream_name = 'stock';
SELECT ostrel_control('update_subscriptions', '[]');
UPDATE ot_stream_subscriptions SET local_priority = 0 WHERE stream_name = 'stock';
SELECT ostrel_control('update_subscriptions', '[]');
SELECT json_array_length(ostrel_control('start', NULL));
SELECT ostrel_control('subscriptions', '{"unsubscribe":{"name":"stock"}}');
UPDATE ot_stream_subscriptions SET active = 0 WHERE stream_name = 'stock';
SELECT ostrel_control('update_subscriptions', '[]');
SELECT count(*) FROM ot_stream_subscriptions WHERE stream_name = 'stock';

-- The start and every update renew the expiry of the streams the application holds open:
-- now plus the ttl, in microseconds.
CREATE TEMP TABLE clock AS SELECT CAST(unixepoch('subsec') * 1000000 AS integer) AS before;
SELECT json_array_length(ostrel_control('start',
    '{"active_streams":[{"name":"orders","params":{"store":"s1"}},{"name":"defaults"}]}'));
SELECT stream_name, expires_at - ttl * 1000000 BETWEEN (SELECT before FROM clock)
           AND CAST(unixepoch('subsec') * 1000000 AS integer), expires_at IS NULL
  FROM ot_stream_subscriptions ORDER BY id;
UPDATE ot_stream_subscriptions SET expires_at = 4102444800000000 WHERE stream_name = 'orders';
DELETE FROM clock;
INSERT INTO clock SELECT CAST(unixepoch('subsec') * 1000000 AS integer);
SELECT ostrel_control('update_subscriptions', '[{"name":"orders","params":{"store":"s1"}}]');
SELECT expires_at - ttl * 1000000 BETWEEN (SELECT before FROM clock)
           AND CAST(unixepoch('subsec') * 1000000 AS integer)
  FROM ot_stream_subscriptions WHERE stream_name = 'orders';
-- Parameters match as text: other spacing is another subscription, renewed not.
UPDATE ot_stream_subscriptions SET expires_at = 4102444800000000 WHERE stream_name = 'orders';
SELECT ostrel_control('update_subscriptions', '[{"name":"orders","params":{"store": "s1"}}]');
SELECT expires_at FROM ot_stream_subscriptions WHERE stream_name = 'orders';

-- A failing event ends the iteration: a subscription row the engine cannot read.
UPDATE ot_stream_subscriptions SET local_priority = 2147483647 WHERE stream_name = 'orders';
SELECT ostrel_control('update_subscriptions', '[]');
SELECT ostrel_control('connection', 'established');
SELECT ostrel_control('stop', NULL);
-- A failing start leaves no iteration, and the one before it is gone as well.
UPDATE ot_stream_subscriptions SET local_priority = 1 WHERE stream_name = 'orders';
SELECT json_array_length(ostrel_control('start', NULL));
UPDATE ot_stream_subscriptions SET local_priority = -1 WHERE stream_name = 'orders';
SELECT ostrel_control('start', NULL);
SELECT ostrel_control('completed_upload', NULL);
SELECT ostrel_offline_sync_status();
UPDATE ot_stream_subscriptions SET local_priority = 1, local_params = '{"store":'
  WHERE stream_name = 'orders';
SELECT ostrel_control('start', NULL);
UPDATE ot_stream_subscriptions SET local_params = '{"store":"s1"}', local_priority = 1
  WHERE stream_name = 'orders';

-- Left running when the connection closes.
SELECT json_array_length(ostrel_control('start', NULL));
SELECT ostrel_control('connection', 'established') IS NOT NULL;
COMMIT;
