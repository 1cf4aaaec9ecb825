-- The names of changed tables, collected by the hooks and handed out by 'get'.
BEGIN;
SELECT ostrel_init();
COMMIT;
CREATE TABLE b(x);
CREATE TABLE a(x);
SELECT ostrel_update_hooks('install');
-- Installing again leaves one set of hooks.
SELECT ostrel_update_hooks('install');

-- Each name once, in byte order, whatever the order and count of the changes.
BEGIN;
INSERT INTO b VALUES (1), (2), (3);
INSERT INTO a VALUES (1);
INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', '1', 'a');
COMMIT;
SELECT ostrel_update_hooks('get');
SELECT ostrel_update_hooks('get');

-- The result is JSON to SQLite's JSON functions (subtype 74), not a string.
INSERT INTO a VALUES (2);
SELECT json_object('changed', ostrel_update_hooks('get'));

-- A rolled-back transaction reports nothing; a later committed one does.
BEGIN;
INSERT INTO a VALUES (3);
ROLLBACK;
SELECT ostrel_update_hooks('get');
BEGIN;
UPDATE b SET x = x + 1 WHERE x = 1;
COMMIT;
-- A DELETE without WHERE empties a table without calling the update hook: a is not named.
DELETE FROM a;
SELECT ostrel_update_hooks('get');

-- Statements in autocommit mode commit one by one; names gather until the next 'get'.
INSERT INTO a VALUES (4);
INSERT INTO b VALUES (4);
SELECT ostrel_update_hooks('get');

-- A savepoint rolled back inside a committed transaction still counts its tables: the hooks see
-- only whole transactions.
BEGIN;
SAVEPOINT s;
INSERT INTO a VALUES (5);
ROLLBACK TO s;
COMMIT;
SELECT ostrel_update_hooks('get');

-- Operation names are case-sensitive; anything else fails without a function name.
SELECT ostrel_update_hooks('GET');
SELECT ostrel_update_hooks('');
SELECT ostrel_update_hooks(NULL);
SELECT ostrel_update_hooks(1);

-- The close table never has rows and takes no writes.
SELECT * FROM ostrel_internal_close;
SELECT _ FROM ostrel_internal_close WHERE _ = 'x';
INSERT INTO ostrel_internal_close VALUES ('x');
DELETE FROM ostrel_internal_close;
