// The schema document: the checks of a structured schema, the JSON the engine reads, its
// installation on a real database with the engine, and the page's bucket priorities.
#include "ostrel/schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/core_extension.hpp"
#include "test_support/ostrel/engine_file.hpp"

namespace ostrel::client {
namespace {

// Drives four functions of the schema code with hand-built records and compares the exact text,
// error kind or database state that comes out. Small builders make tables, indexes and raw tables,
// and nest to combine features; one helper folds the result of checking into a string and another
// the result of writing, so expectations can be plain literals. The database tests run inside the
// transaction their fixture opens, against either the engine's own replace function or a recorder
// registered over it. That recorder has to be in place before the schema is replaced, and its list
// of arguments shows whether the engine was reached and with which bytes.
Table table(std::string name, std::vector<Column> columns = {}) {
  return Table{.name = std::move(name), .columns = std::move(columns)};
}

Column text_column(std::string name) { return Column{std::move(name), ColumnType::Text}; }

// Names run from c0 to c(count - 1), so 1999 gives c0 to c1998. They are distinct and free of
// special characters, which leaves the number of columns as the only thing a check can object to.
std::vector<Column> numbered_columns(int count) {
  std::vector<Column> columns;
  for (int i = 0; i < count; ++i) columns.push_back({"c" + std::to_string(i), ColumnType::Integer});
  return columns;
}

// Binds a single id parameter, so the SQL passed in should hold exactly one question mark, as both
// texts used by raw() do.
PendingStatement statement(std::string sql) { return PendingStatement{std::move(sql), {PendingStatementParam::id()}}; }

// Leaves a statement unset when its flag is false, which is how the cases with only a put or only
// a delete are built. The SQL names table x whatever the raw table is called; in these tests it is
// only checked or written as text, not run.
RawTable raw(std::string name, bool put, bool del) {
  RawTable t{.name = std::move(name)};
  if (put) t.put = statement("INSERT INTO x VALUES (?)");
  if (del) t.del = statement("DELETE FROM x WHERE id = ?");
  return t;
}

// Takes the table by value and returns the changed copy, so calls can be nested inside an
// initializer. The options are replaced as a whole, not merged with those already set.
Table with_options(Table t, TableOptions options) {
  t.options = std::move(options);
  return t;
}

// Appends to the indexes already there, so nesting two calls with the same index gives a table
// that holds it twice.
Table with_index(Table t, Index index) {
  t.indexes.push_back(std::move(index));
  return t;
}

// Each column becomes ascending with type TEXT, whatever the table declares for it. The names are
// moved out of the by-value parameter, which is not used again.
Index index_on(std::string name, std::vector<std::string> columns) {
  Index index{.name = std::move(name)};
  for (auto& c : columns) index.columns.push_back({std::move(c), true, "TEXT"});
  return index;
}

// The default has no column filter and does not limit itself to changed values; the writer turns
// it into "include_old":true with "include_old_only_when_changed":false.
const TrackPreviousValues kAllOld{};

// "<ok>", or the ArgumentError's text.
std::string validation(const StructuredSchema& schema) {
  // An error of another kind is wrapped in "<other: ...>", so it fails the comparison with a
  // readable text even if its message resembles the expected one.
  const Status s = validate_schema(schema);
  if (s) return "<ok>";
  const auto* kind = std::get_if<ArgumentError>(&s.error().kind());
  return kind ? kind->desc : "<other: " + s.error().display() + ">";
}

// The label appears only in the failure message. The expected text is compared whole, so a change
// of wording in a check has to be made here too.
struct ValidationCase {
  std::string label;
  StructuredSchema schema;
  std::string expected;
};

// The order of the checks is pinned by cases that break two rules at once: the text that comes
// back tells which rule was tried first. For example, a table named "a b" with 2000 columns
// reports the column count, and one named "a%" with view name "b%" reports the table name.
TEST(ValidateSchema, ChecksInOrderAndStopsAtTheFirstFailure) {
  const TableOptions kLocalMetadata{.local_only = true, .track_metadata = true};
  // Designated initializers must follow the order in which the members are declared, so keep that
  // order when adding an option here or in the cases below.
  const RawTableSchema local_metadata{.options = kLocalMetadata};
  const RawTableSchema local_old{.options = {.local_only = true, .track_previous_values = kAllOld}};
  // Shared by tables that declare no id column: an index may name id because every table has it
  // implicitly.
  const Index kOnId = index_on("i", {"id"});
  RawTable raw_with_schema{.name = "lists", .schema = RawTableSchema{}};
  RawTable raw_local_metadata{.name = "lists", .schema = local_metadata};
  RawTable raw_local_old{.name = "lists", .schema = local_old};

  // In each schema the first inner list holds the tables and the second the raw tables, so {{},
  // {x}} means raw tables only. Several cases come in pairs around a border: 1999 columns pass and
  // 2000 fail; "id" is refused while "ID" and "Id" pass together, as names are compared by exact
  // case; U+3000 counts as white space but U+200B does not.
  const std::vector<ValidationCase> cases = {
      {"1999 columns", {{table("t", numbered_columns(1999))}}, "<ok>"},
      {"2000 columns", {{table("t", numbered_columns(2000))}}, "Has more than 1999 columns, which is not supported"},
      {"count before name",
       {{table("a b", numbered_columns(2000))}},
       "Has more than 1999 columns, which is not supported"},
      {"column id",
       {{table("t", {text_column("id")})}},
       "id column is automatically added, custom id columns are not supported"},
      {"columns ID and Id", {{table("t", {text_column("ID"), text_column("Id")})}}, "<ok>"},
      {"ID twice", {{table("t", {text_column("ID"), text_column("ID")})}}, "Duplicate column: ID"},
      {"duplicate before name check",
       {{table("t", {text_column("a b"), text_column("a b")})}},
       "Name for column (a b) contains invalid characters."},
      {"column name",
       {{table("t", {text_column("x"), text_column("unit price")})}},
       "Name for column (unit price) contains invalid characters."},
      {"hyphen digit Cyrillic", {{table("order-lines2", {text_column("цена")}), table("товары")}}, "<ok>"},
      {"space", {{table("a b")}}, "Name for table (a b) contains invalid characters."},
      {"tab", {{table("a\tb")}}, "Name for table (a\tb) contains invalid characters."},
      {"no-break space", {{table("a\u00A0b")}}, "Name for table (a\u00A0b) contains invalid characters."},
      {"next line U+0085", {{table("a\u0085b")}}, "Name for table (a\u0085b) contains invalid characters."},
      {"line separator", {{table("a\u2028b")}}, "Name for table (a\u2028b) contains invalid characters."},
      {"ideographic space", {{table("a\u3000")}}, "Name for table (a\u3000) contains invalid characters."},
      {"zero width space is no white space", {{table("a\u200Bb")}}, "<ok>"},
      {"full stop", {{table("main.t")}}, "Name for table (main.t) contains invalid characters."},
      {"view name",
       {{Table{.name = "t", .view_name_override = "t[0]"}}},
       "Name for table view (t[0]) contains invalid characters."},
      {"table name before view name",
       {{Table{.name = "a%", .view_name_override = "b%"}}},
       "Name for table (a%) contains invalid characters."},
      {"two tables", {{table("t"), table("u"), table("t")}}, "Duplicate table name: t"},
      {"names are exact", {{table("t"), table("T")}}, "<ok>"},
      {"table and raw table", {{table("lists")}, {raw("lists", true, true)}}, "Duplicate table name: lists"},
      {"two raw tables", {{}, {raw("lists", true, true), raw("lists", true, true)}}, "Duplicate table name: lists"},
      {"index on id", {{with_index(table("t"), index_on("by_id", {"id"}))}}, "<ok>"},
      {"index on missing column",
       {{with_index(table("t", {text_column("a")}), index_on("by_total", {"a", "total"}))}},
       "Column: total not found for index by_total"},
      {"index name",
       {{with_index(table("t"), index_on("by id", {"id"}))}},
       "Name for index (by id) contains invalid characters."},
      {"duplicate index", {{with_index(with_index(table("t"), kOnId), kOnId)}}, "Duplicate index: i"},
      {"same index in two tables", {{with_index(table("t"), kOnId), with_index(table("u"), kOnId)}}, "<ok>"},
      {"metadata before old values",
       {{with_options(table("t"), {.local_only = true, .track_metadata = true, .track_previous_values = kAllOld})}},
       "Can't track metadata for local-only tables"},
      {"local-only old values",
       {{with_options(table("t"), {.local_only = true, .track_previous_values = kAllOld})}},
       "Can't track old values for local-only tables"},
      {"options before columns",
       {{with_options(table("t", {text_column("id")}), kLocalMetadata)}},
       "Can't track metadata for local-only tables"},
      {"view name before options",
       {{with_options(Table{.name = "t", .view_name_override = "v'"}, kLocalMetadata)}},
       "Name for table view (v') contains invalid characters."},
      {"synced options allowed",
       {{with_options(table("t"), {.insert_only = true, .track_metadata = true, .track_previous_values = kAllOld})}},
       "<ok>"},
      {"raw table with schema needs no statements", {{}, {raw_with_schema}}, "<ok>"},
      {"raw table only put",
       {{}, {raw("lists", true, false)}},
       "Raw tables without a schema need to provide put and delete statements."},
      {"raw table only delete",
       {{}, {raw("lists", false, true)}},
       "Raw tables without a schema need to provide put and delete statements."},
      {"raw names get no name check", {{}, {raw("my lists.v1", true, true)}}, "<ok>"},
      {"raw schema metadata", {{}, {raw_local_metadata}}, "Can't track metadata for local-only tables"},
      {"raw schema old values", {{}, {raw_local_old}}, "Can't track old values for local-only tables"},
      {"tables before raw tables",
       {{table("a b")}, {raw("x", true, false)}},
       "Name for table (a b) contains invalid characters."},
  };
  // A non-fatal check, so one wrong case does not hide the ones after it.
  for (const ValidationCase& c : cases) EXPECT_EQ(validation(c.schema), c.expected) << c.label;

  // Looping over a std::string rather than the literal itself leaves out the terminating NUL,
  // which would otherwise be a ninth character to test. Each character is tried alone, so a
  // failure names the one that was let through.
  for (const char reserved : std::string("\"#%',.[]")) {
    const std::string name = std::string("a") + reserved;
    EXPECT_EQ(validation({{table(name)}}), "Name for table (" + name + ") contains invalid characters.") << name;
  }
}

// Starts from an empty string because the writer appends. An error comes back in angle brackets
// and so can't pass for a document, which begins with a brace.
std::string written(const Schema& schema) {
  std::string out;
  const Status s = write_schema_json(schema, out);
  if (!s) return "<" + s.error().display() + ">";
  return out;
}

// Whole documents are compared, so the order of members and the absence of spaces are fixed as
// well. Unset optional values differ in form: a missing view name is written as null, while the
// include_old members are left out altogether when previous values are not tracked.
TEST(WriteSchemaJson, WritesTheMembersTheEngineReads) {
  Table plain = table("products", {text_column("name"), {"price", ColumnType::Real}, {"stock", ColumnType::Integer}});
  EXPECT_EQ(written(structured_schema({{plain}})),
            R"({"tables":[{"name":"products","view_name":null,"columns":[{"name":"name","type":"TEXT"},)"
            R"({"name":"price","type":"REAL"},{"name":"stock","type":"INTEGER"}],"indexes":[],"local_only":false,)"
            R"("insert_only":false,"ignore_empty_update":false,"include_metadata":false}],"raw_tables":[]})");

  // Validation would refuse local_only together with previous values, yet the writer accepts it:
  // writing does not check the records. The mix of true and false flags, with only track_metadata
  // off, helps show a flag written under the wrong member.
  Table tracked{.name = "orders",
                .view_name_override = "shop_orders",
                .indexes = {Index{"by_total", {{"total", false, "INTEGER"}, {"id", true, "TEXT"}}}},
                .options = {.local_only = true,
                            .insert_only = true,
                            .track_metadata = false,
                            .track_previous_values = TrackPreviousValues{{{"total", "note"}}, true},
                            .ignore_empty_updates = true}};
  // The index keeps its column order and directions, total descending before id ascending. The
  // column filter turns include_old into a list of names instead of true.
  EXPECT_EQ(
      written(structured_schema({{tracked}})),
      R"({"tables":[{"name":"orders","view_name":"shop_orders","columns":[],"indexes":[{"name":"by_total",)"
      R"("columns":[{"name":"total","ascending":false,"type":"INTEGER"},{"name":"id","ascending":true,"type":"TEXT"}]}],)"
      R"("local_only":true,"insert_only":true,"ignore_empty_update":true,"include_metadata":false,)"
      R"("include_old":["total","note"],"include_old_only_when_changed":true}],"raw_tables":[]})");

  // Without a column filter include_old is the plain value true; compare the list written for the
  // table above.
  Table all_old = with_options(table("t"), {.track_metadata = true, .track_previous_values = kAllOld});
  EXPECT_EQ(
      written(structured_schema({{all_old}})),
      R"({"tables":[{"name":"t","view_name":null,"columns":[],"indexes":[],"local_only":false,"insert_only":false,)"
      R"("ignore_empty_update":false,"include_metadata":true,"include_old":true,)"
      R"("include_old_only_when_changed":false}],"raw_tables":[]})");
}

TEST(WriteSchemaJson, WritesRawTablesWithAndWithoutASchema) {
  // Without a schema the members for table name, synced columns and options are not written at
  // all. The three parameters stand in the order of the question marks; id and rest become plain
  // strings, while a column becomes an object such as {"Column":"name"}.
  RawTable bare{.name = "lists",
                .put = PendingStatement{"INSERT INTO lists VALUES (?, ?, ?)",
                                        {PendingStatementParam::id(), PendingStatementParam::column("name"),
                                         PendingStatementParam::rest()}},
                .del = PendingStatement{"DELETE FROM lists WHERE id = ?", {PendingStatementParam::id()}},
                .clear = "DELETE FROM lists"};
  // An empty schema is not the same as none: the option members appear, table_name falls back to
  // the raw table's own name, and synced_columns is null.
  RawTable defaulted{.name = "notes", .schema = RawTableSchema{}};
  RawTable named{.name = "todos",
                 .schema = RawTableSchema{"local_todos", {{"title", "done"}}, {.track_previous_values = kAllOld}}};
  // The second piece uses the delimiter j because its SQL ends in a parenthesis followed by a
  // quote, which would close an ordinary raw string early.
  EXPECT_EQ(
      written(structured_schema({{}, {bare, defaulted, named}})),
      R"({"tables":[],"raw_tables":[)"
      R"j({"name":"lists","put":{"sql":"INSERT INTO lists VALUES (?, ?, ?)","params":["Id",{"Column":"name"},"Rest"]},)j"
      R"("delete":{"sql":"DELETE FROM lists WHERE id = ?","params":["Id"]},"clear":"DELETE FROM lists"},)"
      R"({"name":"notes","table_name":"notes","synced_columns":null,"local_only":false,"insert_only":false,)"
      R"("ignore_empty_update":false,"include_metadata":false,"put":null,"delete":null,"clear":null},)"
      R"({"name":"todos","table_name":"local_todos","synced_columns":["title","done"],"local_only":false,)"
      R"("insert_only":false,"ignore_empty_update":false,"include_metadata":false,"include_old":true,)"
      R"("include_old_only_when_changed":false,"put":null,"delete":null,"clear":null}]})");
}

TEST(WriteSchemaJson, EscapesTextsAndRefusesOnesThatAreNotUtf8) {
  EXPECT_EQ(written(structured_schema({{table("q\"\\\n\x01é")}})),
            "{\"tables\":[{\"name\":\"q\\\"\\\\\\n\\u0001é\",\"view_name\":null,\"columns\":[],\"indexes\":[],"
            "\"local_only\":false,\"insert_only\":false,\"ignore_empty_update\":false,\"include_metadata\":false}],"
            "\"raw_tables\":[]}");

  // Any text of the records, wherever it sits.
  RawTable bad_sql = raw("lists", true, true);
  // 0xC3 opens a two-byte sequence, but the quote after it is no continuation byte. The arrow is
  // valid because raw() was asked for a put statement.
  bad_sql.put->sql = "INSERT INTO lists VALUES ('\xC3')";
  // The first name is good, so the writer has to look at every entry of the filter to find the bad
  // one; 0xFF can't occur in UTF-8.
  const TrackPreviousValues bad_names{{{"ok", "\xFF"}}};
  RawTable bad_filter{.name = "r", .schema = RawTableSchema{.options = {.track_previous_values = bad_names}}};
  const StructuredSchema bad[] = {{{table("caf\xE9")}}, {{}, {bad_sql}}, {{}, {bad_filter}}};
  for (const StructuredSchema& records : bad) {
    // In each record good text comes before the bad byte, so a writer that appended as it went
    // would leave a partial document here. On failure the caller's string must be untouched.
    std::string out = "kept";
    const Status s = write_schema_json(structured_schema(records), out);
    // Fatal, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(s);
    const auto* kind = std::get_if<JsonConversion>(&s.error().kind());
    ASSERT_NE(kind, nullptr) << s.error().display();
    EXPECT_EQ(kind->inner.message(), "invalid unicode code point");
    EXPECT_EQ(out, "kept");
  }
}

TEST(WriteSchemaJson, CopiesATextSchemaUnchanged) {
  // Odd spacing, the number 1e3, a trailing newline and a byte that is not UTF-8 would each be
  // changed or refused if the text were parsed and written again.
  const std::string text = " { \"tables\" : [ {\"name\":\"a b\", \"x\":1e3} ] }\n\xFF";
  // The prefix survives, which shows that the writer appends to the string and does not replace
  // it.
  std::string out = "prefix:";
  ASSERT_TRUE(write_schema_json(schema_from_json(text), out));
  EXPECT_EQ(out, "prefix:" + text);
}

// A database file with the engine loaded and initialised, and a transaction open.
class ReplaceSchemaTest : public test_support::EngineFileTest {
 protected:
  // The base set-up and the connection come first, since the SQL needs an open database. BEGIN is
  // not followed by a commit, so what a test creates stays inside this transaction. If the
  // assertion fails here, the test body is skipped.
  void SetUp() override {
    EngineFileTest::SetUp();
    open_connection();
    ASSERT_TRUE(run_sql(db_.get(), "BEGIN; SELECT ostrel_init();"));
  }

  // Puts a recorder in place of the engine's ostrel_replace_schema.
  void capture_replace() {
    // SQLite replaces a function when the same name is registered again with the same argument
    // count and encoding, on this connection only. It keeps the address of captured_, so the
    // fixture must outlive the calls. A test has to do this before it replaces a schema.
    ASSERT_EQ(sqlite3_create_function(db_.get(), "ostrel_replace_schema", 1, SQLITE_UTF8, &captured_, &record_argument,
                                      nullptr, nullptr),
              SQLITE_OK);
  }
  // Static because SQLite takes a plain function pointer; the list travels as the user data
  // instead. No result is set, so the SQL call yields NULL.
  static void record_argument(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* captured = static_cast<std::vector<std::string>*>(sqlite3_user_data(ctx));
    // The pointer is fetched before the length, the order SQLite asks for. The explicit length
    // keeps bytes after an embedded NUL, and the fallback to "" covers the null pointer SQLite
    // gives for an empty value.
    const auto* text = static_cast<const char*>(sqlite3_value_blob(argv[0]));
    captured->emplace_back(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  }

  // Sorted by name so that the result can be compared with a literal list. It reads through the
  // same connection and therefore sees the uncommitted changes of the open transaction.
  std::vector<std::string> objects(const char* type) {
    std::vector<std::string> names;
    auto stmt = prepare_statement(db_.get(), "SELECT name FROM sqlite_schema WHERE type = ? ORDER BY name");
    // A fatal assertion can't be used here because the function returns a value.
    EXPECT_TRUE(stmt);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so type must stay valid until
    // the loop is done; the callers pass literals.
    sqlite3_bind_text(stmt->get(), 1, type, -1, SQLITE_STATIC);
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      // SQLite's pointer is good only until the next step, so the name is copied at once.
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)));
    }
    return names;
  }

  // One entry per call, in call order; empty means the recorder was not called.
  std::vector<std::string> captured_;
};

// The second table has a view name of its own, so its view must appear as shop_orders and not as
// orders. Comparing the full list also shows that no other view exists.
TEST_F(ReplaceSchemaTest, AStructuredSchemaCreatesItsViews) {
  Table products = table("products", {text_column("name"), {"price", ColumnType::Real}});
  Table orders{.name = "orders", .view_name_override = "shop_orders", .columns = {{"total", ColumnType::Integer}}};
  const Status replaced = replace_schema(structured_schema({{products, orders}}), db_.get());
  // The streamed message is evaluated only when the assertion fails, so error() is not touched on
  // success.
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(objects("view"), (std::vector<std::string>{"products", "shop_orders"}));

  // The views are the engine's: a write through one is queued for upload.
  ASSERT_TRUE(run_sql(db_.get(), "INSERT INTO products(id, name, price) VALUES ('p1', 'tea', 2.5)"));
  auto stmt = prepare_statement(db_.get(), "SELECT count(*) FROM ot_crud");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW);
  // Exactly one row for one insert, which also shows that installing the schema queued nothing
  // itself.
  EXPECT_EQ(sqlite3_column_int(stmt->get(), 0), 1);
}

TEST_F(ReplaceSchemaTest, ATextSchemaReachesTheEngineByteForByte) {
  capture_replace();
  // The client's checks would refuse both names; a text schema is not theirs to check.
  const std::string text =
      "{ \"tables\": [{\"name\": \"a b\", \"columns\": [{\"name\": \"id\", \"type\": \"TEXT\"}]}],\n"
      "  \"raw_tables\": [] }";
  const Status replaced = replace_schema(schema_from_json(text), db_.get());
  ASSERT_TRUE(replaced) << replaced.error().display();
  // Comparing the whole list checks both that there was a single call and that the line break and
  // the double spaces arrived unchanged.
  EXPECT_EQ(captured_, std::vector<std::string>{text});
}

TEST_F(ReplaceSchemaTest, TheEnginesRefusalIsTheStatementsError) {
  // No recorder here, so the engine's own function gets the text. The client lets it through
  // because a text schema is copied without being parsed.
  const Status replaced = replace_schema(schema_from_json("not a schema"), db_.get());
  ASSERT_FALSE(replaced);
  const auto* raw = std::get_if<RawSqlite>(&replaced.error().kind());
  ASSERT_NE(raw, nullptr) << replaced.error().display();
  // The context names the stage and the SQL. The question mark shows that the schema is bound as a
  // parameter and not pasted into the statement.
  EXPECT_EQ(raw->context, "Stepping through SELECT ostrel_replace_schema(?)");
  EXPECT_EQ(objects("view"), std::vector<std::string>{});
}

TEST_F(ReplaceSchemaTest, NothingReachesTheEngineWhenChecksOrWritingFail) {
  capture_replace();
  // Stopped by the first stage: the id column is refused by validation, hence the ArgumentError.
  const Status refused = replace_schema(structured_schema({{table("t", {text_column("id")})}}), db_.get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<ArgumentError>(refused.error().kind())) << refused.error().display();

  // Passes validation, since the name has no forbidden character, and fails in the second stage,
  // where the lone byte 0xE9 can't be written as JSON. The different error kind tells the two
  // stages apart.
  const Status unwritable = replace_schema(structured_schema({{table("t", {text_column("caf\xE9")})}}), db_.get());
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(std::holds_alternative<JsonConversion>(unwritable.error().kind())) << unwritable.error().display();
  EXPECT_TRUE(captured_.empty());

  // The same call with valid UTF-8 does reach the recorder, which proves that the empty list above
  // was not due to a recorder that never works.
  const Status accepted = replace_schema(structured_schema({{table("t", {text_column("café")})}}), db_.get());
  ASSERT_TRUE(accepted) << accepted.error().display();
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_NE(captured_[0].find(R"({"name":"café","type":"TEXT"})"), std::string::npos) << captured_[0];
}

// Values from 0 to 2147483647 are accepted, so 4 is too. The 32-bit range is tested before the
// sign: -2147483648 still fits and is reported as negative, while -2147483649 is too large.
TEST(ReadBucketPriority, ReadsTheSigned32BitRangeFromZero) {
  const std::string kNegative = "invalid argument: Invalid bucket priority value";
  // The common tail of the type errors; each case puts in front how the value found is described.
  const std::string kWrongType = ", expected a priority as an integer between 0 and 3 (inclusive)";
  struct Case {
    std::string json;
    std::string expected;  // the priority in decimal, or the error's display
  };
  // A whole number written with a fraction, 3.0, is refused as floating point, and "3" as a
  // string: nothing is converted to an integer.
  const Case kCases[] = {
      {"0", "0"},
      {"3", "3"},
      {"4", "4"},
      {"2147483647", "2147483647"},
      {"-1", kNegative},
      {"-2147483648", kNegative},
      {"2147483648", "int too large"},
      {"18446744073709551615", "int too large"},
      {"-2147483649", "int too large"},
      {"1.5", "invalid type: floating point `1.5`" + kWrongType},
      {"3.0", "invalid type: floating point `3.0`" + kWrongType},
      {"\"3\"", "invalid type: string \"3\"" + kWrongType},
      {"true", "invalid type: boolean `true`" + kWrongType},
      {"null", "invalid type: null" + kWrongType},
      {"[3]", "invalid type: sequence" + kWrongType},
      {"{}", "invalid type: map" + kWrongType},
  };
  for (const Case& c : kCases) {
    const json::Result<json::Value> value = json::parse_value(c.json);
    // The JSON itself must parse, so that an error seen below comes from reading the priority and
    // not from the parser.
    ASSERT_TRUE(value) << c.json;
    const auto priority = read_bucket_priority(*value);
    // Value and error are folded into one string, so a number where an error was expected shows up
    // in the failure message, and the reverse.
    EXPECT_EQ(priority ? std::to_string(*priority) : priority.error().display(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace ostrel::client
