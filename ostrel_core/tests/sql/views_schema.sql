-- Installing an application schema: data tables, moved rows, indexes and generated views.

-- Refusals come before anything is read or changed: outside a transaction, a text that is no
-- schema document, a column or index type that is not a plain type name.
SELECT ostrel_replace_schema('not even json');
BEGIN;
SELECT ostrel_replace_schema('{"tables":[{"name":"t","columns":[]}]} x');
SELECT ostrel_replace_schema(NULL);
SELECT ostrel_replace_schema('{"tables":[{"name":"t","columns":[{"name":"a","type":"TEXT) FROM x; --"}]}]}');
SELECT ostrel_replace_schema('{"tables":[{"name":"t","columns":[],"indexes":[{"name":"i","columns":[{"name":"a","ascending":true,"type":"INT)); DROP TABLE y; --"}]}]}]}');
SELECT count(*) FROM sqlite_master;
COMMIT;

-- Rows downloaded before their table is declared wait in ot_untyped.
BEGIN;
SELECT ostrel_init();
INSERT INTO ot_untyped(type, id, data) VALUES
  ('orders', 'o0', '{"total":5}'), ('products', 'p1', '{"name":"Tea"}'), ('notes', 'n0', '{}');
COMMIT;

-- The sample schema: the till's two written tables, a local-only table and a table with every
-- option that changes the texts.
BEGIN;
SELECT ostrel_replace_schema('{"tables":[
  {"name":"orders","view_name":"orders","columns":[{"name":"store_id","type":"INTEGER"},{"name":"total","type":"REAL"},{"name":"status","type":"TEXT"}],
   "indexes":[{"name":"store","columns":[{"name":"store_id","ascending":true,"type":"INTEGER"}]},
              {"name":"recent","columns":[{"name":"status","ascending":true,"type":"TEXT"},{"name":"total","ascending":false,"type":"REAL"}]}],
   "local_only":false,"insert_only":false,"include_old":false,"include_old_only_when_changed":false,"include_metadata":false,"ignore_empty_update":false},
  {"name":"orders_line_items","columns":[{"name":"_parent_id","type":"TEXT"},{"name":"_order","type":"INTEGER"},{"name":"quantity","type":"REAL"}],
   "indexes":[{"name":"parent","columns":[{"name":"_parent_id","ascending":true,"type":"TEXT"}]}]},
  {"name":"notes","local_only":true,"include_metadata":true,"columns":[{"name":"body","type":"TEXT"}]},
  {"name":"audit","view_name":"audit_view","include_metadata":true,"include_old":["b","a"],"include_old_only_when_changed":true,"ignore_empty_update":true,
   "columns":[{"name":"a","type":"TEXT"},{"name":"b","type":"INTEGER"},{"name":"c","type":"VARCHAR(20)"}]},
  {"name":"receipts","insert_only":true,"columns":[{"name":"text","type":"TEXT"}]}
]}');
COMMIT;
SELECT type, name, tbl_name, sql FROM sqlite_master
  WHERE name GLOB 'ot_data_*' OR name GLOB 'ot_view_*' OR type = 'view' ORDER BY type, name;
SELECT type, id, data FROM ot_untyped ORDER BY type, id;
SELECT id, data FROM ot_data__orders;

-- The same schema again changes nothing: not a single CREATE or DROP runs.
PRAGMA schema_version;
BEGIN;
SELECT ostrel_replace_schema('{"tables":[
  {"name":"orders","view_name":"orders","columns":[{"name":"store_id","type":"INTEGER"},{"name":"total","type":"REAL"},{"name":"status","type":"TEXT"}],
   "indexes":[{"name":"store","columns":[{"name":"store_id","ascending":true,"type":"INTEGER"}]},
              {"name":"recent","columns":[{"name":"status","ascending":true,"type":"TEXT"},{"name":"total","ascending":false,"type":"REAL"}]}],
   "local_only":false,"insert_only":false,"include_old":false,"include_old_only_when_changed":false,"include_metadata":false,"ignore_empty_update":false},
  {"name":"orders_line_items","columns":[{"name":"_parent_id","type":"TEXT"},{"name":"_order","type":"INTEGER"},{"name":"quantity","type":"REAL"}],
   "indexes":[{"name":"parent","columns":[{"name":"_parent_id","ascending":true,"type":"TEXT"}]}]},
  {"name":"notes","local_only":true,"include_metadata":true,"columns":[{"name":"body","type":"TEXT"}]},
  {"name":"audit","view_name":"audit_view","include_metadata":true,"include_old":["b","a"],"include_old_only_when_changed":true,"ignore_empty_update":true,
   "columns":[{"name":"a","type":"TEXT"},{"name":"b","type":"INTEGER"},{"name":"c","type":"VARCHAR(20)"}]},
  {"name":"receipts","insert_only":true,"columns":[{"name":"text","type":"TEXT"}]}
]}');
COMMIT;
PRAGMA schema_version;

-- Changes: orders loses its store index and its recent index changes direction; line items
-- switch to local-only (their synced rows wait in ot_untyped, their index goes with the table);
-- the audit view is renamed (the data table keeps its rows); notes and receipts are no longer
-- declared (local rows are discarded, synced ones wait). An index the application made under a
-- data-table name is dropped too, and so is a view it made under a generated view's name.
INSERT INTO orders_line_items(id, _parent_id, _order, quantity) VALUES ('l1', 'o0', 1, 2);
INSERT INTO audit_view(id, a, b, c) VALUES ('a1', 'x', 1, 'y');
INSERT INTO notes(id, body) VALUES ('n1', 'kept locally');
CREATE INDEX ot_data__orders__mine ON ot_data__orders(data);
CREATE VIEW products AS SELECT 1 AS not_generated;
BEGIN;
SELECT ostrel_replace_schema('{"tables":[
  {"name":"orders","columns":[{"name":"store_id","type":"INTEGER"},{"name":"total","type":"REAL"},{"name":"status","type":"TEXT"}],
   "indexes":[{"name":"recent","columns":[{"name":"status","ascending":true,"type":"TEXT"},{"name":"total","ascending":true,"type":"REAL"}]}]},
  {"name":"orders_line_items","local_only":true,"columns":[{"name":"_parent_id","type":"TEXT"},{"name":"_order","type":"INTEGER"},{"name":"quantity","type":"REAL"}],
   "indexes":[{"name":"parent","columns":[{"name":"_parent_id","ascending":true,"type":"TEXT"}]}]},
  {"name":"audit","view_name":"audit2","include_metadata":true,"include_old":["b","a"],"include_old_only_when_changed":true,"ignore_empty_update":true,
   "columns":[{"name":"a","type":"TEXT"},{"name":"b","type":"INTEGER"},{"name":"c","type":"VARCHAR(20)"}]},
  {"name":"products","columns":[{"name":"name","type":"TEXT"}]}
]}');
COMMIT;
SELECT type, name FROM sqlite_master
  WHERE name GLOB 'ot_data_*' OR name GLOB 'ot_view_*' OR type = 'view' ORDER BY type, name;
SELECT sql FROM sqlite_master WHERE name = 'ot_data__orders__recent';
SELECT type, id, data FROM ot_untyped ORDER BY type, id;
SELECT id, a, b, c FROM audit2;
SELECT id, name FROM products;

-- Back to synced: the local rows go, the synced rows return.
INSERT INTO orders_line_items(id, _parent_id, _order, quantity) VALUES ('l2', 'o0', 2, 1);
BEGIN;
SELECT ostrel_replace_schema('{"tables":[{"name":"orders_line_items","columns":[{"name":"_parent_id","type":"TEXT"},{"name":"_order","type":"INTEGER"},{"name":"quantity","type":"REAL"}]}]}');
COMMIT;
SELECT name FROM sqlite_master WHERE name GLOB 'ot_data_*' ORDER BY name;
SELECT id, _parent_id, _order, quantity FROM orders_line_items;
SELECT type, id FROM ot_untyped ORDER BY type, id;

-- Names with quotes are quoted with the quote doubled, in identifiers, keys and JSON paths.
BEGIN;
SELECT ostrel_replace_schema('{"tables":[{"name":"q\"t","view_name":"v''w","columns":[{"name":"O''Neil","type":"TEXT"},{"name":"a\"b","type":"INTEGER"}],
  "indexes":[{"name":"i\"x","columns":[{"name":"O''Neil","ascending":false,"type":"TEXT"}]}]}]}');
COMMIT;
SELECT type, name, sql FROM sqlite_master WHERE name GLOB 'ot_data_*' OR type IN ('view', 'trigger') ORDER BY type, name;
INSERT INTO "v'w"(id, "O'Neil", "a""b") VALUES ('1', 'x', 2);
SELECT * FROM "v'w";
SELECT data FROM ot_crud ORDER BY id DESC LIMIT 1;

-- A table under a view's name makes the installation fail with SQLite's error; the caller rolls
-- back and the schema is as before.
CREATE TABLE clash(x);
BEGIN;
SELECT ostrel_replace_schema('{"tables":[{"name":"clash","columns":[]}]}');
ROLLBACK;
SELECT type, name FROM sqlite_master WHERE name GLOB 'ot_data_*' OR type = 'view' ORDER BY type, name;

-- No table and no index: every generated view goes, and every index under a data-table name,
-- one the application put on a table of its own included.
CREATE TABLE mine(x);
CREATE INDEX ot_data_mine ON mine(x);
CREATE INDEX mine_x ON mine(x);
BEGIN;
SELECT ostrel_replace_schema('{"tables":[]}');
COMMIT;
SELECT type, name FROM sqlite_master WHERE name GLOB 'ot_data*' OR type = 'view' OR tbl_name = 'mine' ORDER BY type, name;
SELECT type, count(*) FROM ot_untyped GROUP BY type ORDER BY type;
