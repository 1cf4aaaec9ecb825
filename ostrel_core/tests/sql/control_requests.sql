-- ostrel_control's own checks (transaction, operation, payload types) and the checkpoint-request
-- operations on ot_kv.

-- Outside a transaction every operation fails, even unknown ones; so does a non-text operation.
SELECT ostrel_control('stop', NULL);
SELECT ostrel_control('no such operation', NULL);
SELECT ostrel_control(NULL, NULL);
BEGIN;
SELECT ostrel_init();
UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id';

-- The operation must be TEXT and match byte for byte.
SELECT ostrel_control(1, NULL);
SELECT ostrel_control(X'73746f70', NULL);
SELECT ostrel_control('Stop', NULL);
SELECT ostrel_control(' stop', NULL);
SELECT ostrel_control('stop ', NULL);
SELECT ostrel_control('', NULL);

-- Payload types of the line events are checked before the iteration is consulted.
SELECT ostrel_control('line_text', X'00');
SELECT ostrel_control('line_text', 1);
SELECT ostrel_control('line_text', NULL);
SELECT ostrel_control('line_binary', 'text');
SELECT ostrel_control('line_binary', NULL);
SELECT ostrel_control('line_text', '{}');
SELECT ostrel_control('line_binary', X'');
-- Connection events: exactly "established" or "end", after conversion to text.
SELECT ostrel_control('connection', 'End');
SELECT ostrel_control('connection', ' end');
SELECT ostrel_control('connection', NULL);
SELECT ostrel_control('connection', 1);
SELECT ostrel_control('connection', 'established');
SELECT ostrel_control('connection', X'656e64');
SELECT ostrel_control('refreshed_token', NULL);
SELECT ostrel_control('completed_upload', NULL);

-- The answer is JSON (subtype 74): SQLite's JSON functions embed it as a value.
SELECT json_object('answer', ostrel_control('stop', NULL));

-- Checkpoint request ids. Target and current need no iteration.
SELECT ostrel_control('current_checkpoint_request_id', NULL);
SELECT ostrel_control('target_checkpoint_request_id', NULL);
SELECT ostrel_control('target_checkpoint_request_id', 9);
SELECT ostrel_control('target_checkpoint_request_id', NULL);
SELECT ostrel_control('target_checkpoint_request_id', '+12');
SELECT value, typeof(value) FROM ot_kv WHERE key = 'target_checkpoint_request_id';
SELECT ostrel_control('target_checkpoint_request_id', '-0');
SELECT count(*) FROM ot_kv WHERE key = 'target_checkpoint_request_id';
SELECT ostrel_control('target_checkpoint_request_id', 0);
SELECT ostrel_control('target_checkpoint_request_id', 9223372036854775807);
SELECT ostrel_control('target_checkpoint_request_id', '9223372036854775807');
-- Refused targets leave the stored one alone.
SELECT ostrel_control('target_checkpoint_request_id', -1);
SELECT ostrel_control('target_checkpoint_request_id', '-5');
SELECT ostrel_control('target_checkpoint_request_id', 1.5);
SELECT ostrel_control('target_checkpoint_request_id', 7.0);
SELECT ostrel_control('target_checkpoint_request_id', X'07');
SELECT ostrel_control('target_checkpoint_request_id', ' 7');
SELECT ostrel_control('target_checkpoint_request_id', '7.0');
SELECT ostrel_control('target_checkpoint_request_id', '');
SELECT ostrel_control('target_checkpoint_request_id', '+');
SELECT ostrel_control('target_checkpoint_request_id', '9223372036854775808');
SELECT ostrel_control('target_checkpoint_request_id', NULL);
-- A text or NULL stored by someone else reads as SQLite converts it.
UPDATE ot_kv SET value = '31x' WHERE key = 'target_checkpoint_request_id';
SELECT ostrel_control('target_checkpoint_request_id', NULL);

-- Seed and next need an iteration, checked before the payload is read.
SELECT ostrel_control('seed_checkpoint_request_id', 'not an id');
SELECT ostrel_control('next_checkpoint_request_id', NULL);
SELECT count(*) FROM ot_kv WHERE key = 'last_requested_checkpoint_request_id';
SELECT json_array_length(ostrel_control('start', NULL));
SELECT ostrel_control('next_checkpoint_request_id', NULL);
SELECT ostrel_control('seed_checkpoint_request_id', 0);
SELECT ostrel_control('seed_checkpoint_request_id', '0');
SELECT ostrel_control('seed_checkpoint_request_id', '-0');
SELECT ostrel_control('seed_checkpoint_request_id', -1);
SELECT ostrel_control('seed_checkpoint_request_id', NULL);
SELECT ostrel_control('seed_checkpoint_request_id', 7.5);
SELECT ostrel_control('seed_checkpoint_request_id', '7.0');
SELECT ostrel_control('seed_checkpoint_request_id', ' 7');
SELECT ostrel_control('seed_checkpoint_request_id', X'07');
SELECT count(*) FROM ot_kv WHERE key = 'last_requested_checkpoint_request_id';
SELECT ostrel_control('seed_checkpoint_request_id', 7);
SELECT ostrel_control('seed_checkpoint_request_id', '7');
SELECT ostrel_control('seed_checkpoint_request_id', '+7');
SELECT ostrel_control('current_checkpoint_request_id', NULL);
SELECT ostrel_control('next_checkpoint_request_id', 'ignored');
SELECT ostrel_control('next_checkpoint_request_id', NULL);
SELECT ostrel_control('current_checkpoint_request_id', NULL);
SELECT ostrel_control('seed_checkpoint_request_id', 10);
SELECT ostrel_control('next_checkpoint_request_id', NULL);
SELECT ostrel_control('next_checkpoint_request_id', NULL);
SELECT value, typeof(value) FROM ot_kv WHERE key = 'last_requested_checkpoint_request_id';
-- A row holding NULL counts as seeded; NULL plus one stays NULL, which reads as 0.
UPDATE ot_kv SET value = NULL WHERE key = 'last_requested_checkpoint_request_id';
SELECT ostrel_control('current_checkpoint_request_id', NULL);
SELECT ostrel_control('next_checkpoint_request_id', NULL);
-- The ids feed the next start's checkpoint request: the largest of 1, the last requested id and
-- a target below the upload marker.
SELECT json_extract(ostrel_control('start', '{"checkpoint_mode":"requests"}'),
                    '$[1].EstablishSyncStream.checkpoint_request.checkpoint_request_id');
SELECT ostrel_control('target_checkpoint_request_id', 8);
SELECT json_extract(ostrel_control('start', '{"checkpoint_mode":"requests"}'),
                    '$[1].EstablishSyncStream.checkpoint_request.checkpoint_request_id');
SELECT ostrel_control('seed_checkpoint_request_id', 5);
SELECT ostrel_control('target_checkpoint_request_id', 9223372036854775807);
SELECT json_extract(ostrel_control('start', '{"checkpoint_mode":"requests"}'),
                    '$[1].EstablishSyncStream.checkpoint_request.checkpoint_request_id');
UPDATE ot_kv SET value = -3 WHERE key = 'target_checkpoint_request_id';
SELECT json_extract(ostrel_control('start', '{"checkpoint_mode":"requests"}'),
                    '$[1].EstablishSyncStream.checkpoint_request.checkpoint_request_id');
DELETE FROM ot_kv WHERE key IN ('last_requested_checkpoint_request_id', 'target_checkpoint_request_id');
SELECT json_extract(ostrel_control('start', '{"checkpoint_mode":"requests"}'),
                    '$[1].EstablishSyncStream.checkpoint_request.checkpoint_request_id');
-- Without a client id the start fails and leaves no iteration.
DELETE FROM ot_kv WHERE key = 'client_id';
SELECT ostrel_control('start', NULL);
SELECT ostrel_control('connection', 'established');
SELECT ostrel_control('seed_checkpoint_request_id', 3);
SELECT ostrel_control('stop', NULL);
COMMIT;

-- Outside a transaction.
SELECT ostrel_control('current_checkpoint_request_id', NULL);
SELECT ostrel_offline_sync_status();
