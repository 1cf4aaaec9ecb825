-- Storing subscription changes ("subscriptions"): one row per (stream, parameter text), the
-- priority kept at its most urgent, the ttl and expiry renewed, unsubscribing clearing the ttl.
-- No iteration is needed.
BEGIN;
SELECT ostrel_init();
CREATE TEMP VIEW now AS SELECT CAST(unixepoch('subsec') * 1000000 AS integer) AS micros;
CREATE TEMP TABLE clock(before INTEGER);
CREATE TEMP VIEW subs AS
  SELECT id, stream_name, local_params, local_priority, ttl,
         expires_at - ttl * 1000000 BETWEEN (SELECT before FROM clock) AND (SELECT micros FROM now)
           AS expiry_is_now_plus_ttl,
         active, is_default, last_synced_at
    FROM ot_stream_subscriptions ORDER BY id;
INSERT INTO clock SELECT micros FROM now;

-- Without ttl: one day. The same parameter text updates the row; other spacing is a new one.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s","params":{"a":1}}}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s","params":{"a":1}},"ttl":60}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"s","params":{"a": 1}}}}');
-- ttl 0: the expiry is the time of the call.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"zero"},"ttl":0}}');
SELECT * FROM subs;

-- Priorities: 2 then 1 stores 1; then 3 keeps 1; then none keeps 1.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"p"},"priority":2}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"p"},"priority":1}}');
SELECT local_priority FROM ot_stream_subscriptions WHERE stream_name = 'p';
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"p"},"priority":3}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"p"}}}');
SELECT local_priority FROM ot_stream_subscriptions WHERE stream_name = 'p';
-- First without a priority, then with one: stays NULL.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"q"}}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"q"},"priority":1}}');
SELECT local_priority FROM ot_stream_subscriptions WHERE stream_name = 'q';

-- Unsubscribing: the ttl goes, the expiry and everything else stay; an unknown stream or other
-- parameter text changes nothing and is no error.
UPDATE ot_stream_subscriptions SET active = 1, last_synced_at = 5 WHERE stream_name = 'q';
CREATE TEMP TABLE before_unsubscribe AS SELECT * FROM ot_stream_subscriptions;
SELECT ostrel_control('subscriptions', '{"unsubscribe":{"name":"q"}}');
SELECT ostrel_control('subscriptions', '{"unsubscribe":{"name":"never"}}');
SELECT ostrel_control('subscriptions', '{"unsubscribe":{"name":"s","params":{"a":2}}}');
SELECT ostrel_control('subscriptions', '{"unsubscribe":{"name":"q","params":null}}');
SELECT b.stream_name, s.ttl, s.expires_at = b.expires_at, s.active, s.last_synced_at
  FROM ot_stream_subscriptions s JOIN before_unsubscribe b USING (id)
  WHERE s.ttl IS NOT b.ttl OR s.expires_at IS NOT b.expires_at;
SELECT count(*) FROM ot_stream_subscriptions;

-- A ttl near the largest unsigned 64-bit value would put the expiry beyond the signed 64-bit
-- range: the expiry is clamped to the largest signed value, and so is the stored ttl.
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"forever"},"ttl":18446744073709551615}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"long"},"ttl":9223372036854775807}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"edge"},"ttl":9223372036854}}');
SELECT ostrel_control('subscriptions', '{"subscribe":{"stream":{"name":"fits"},"ttl":9000000000000}}');
SELECT stream_name, ttl, expires_at, typeof(expires_at) FROM ot_stream_subscriptions
  WHERE stream_name IN ('forever', 'long', 'edge') ORDER BY id;
SELECT expires_at - ttl * 1000000 BETWEEN (SELECT before FROM clock) AND (SELECT micros FROM now)
  FROM ot_stream_subscriptions WHERE stream_name = 'fits';
-- Such a subscription survives pruning at the next start, and its renewal does not wrap.
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';
-- (A ttl of 0 lapses once the clock has moved past the subscription; move it there.)
UPDATE ot_stream_subscriptions SET expires_at = expires_at - 1 WHERE stream_name = 'zero';
SELECT group_concat(value ->> 'stream', ',') FROM json_each(
    ostrel_control('start', '{"active_streams":[{"name":"forever"},{"name":"edge"}]}'),
    '$[1].EstablishSyncStream.request.streams.subscriptions');
SELECT stream_name, ttl, expires_at FROM ot_stream_subscriptions
  WHERE stream_name IN ('forever', 'edge') ORDER BY id;

-- The offline status shows every stored subscription (the expired zero-ttl one has been pruned by
-- the start) and never the running iteration.
UPDATE ot_stream_subscriptions SET expires_at = 4102444800000000 WHERE stream_name != 'forever';
SELECT ostrel_offline_sync_status();
COMMIT;
-- It needs no transaction and changes nothing.
SELECT total_changes();
SELECT ostrel_offline_sync_status() = ostrel_offline_sync_status();
SELECT total_changes();
