// Loading the engine and refusing versions outside 0.5.1 up to 0.6.0, on real database files: the
// version checks read the answer of an `ostrel_core_version` put in place of the engine's.
#include "ostrel/core_extension.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "ostrel_core/extension.hpp"
#include "test_support/ostrel/engine_file.hpp"

namespace ostrel::client {
namespace {

// Each test starts with db_ open and the engine's own version function in place; a test that needs
// another answer replaces it on that connection alone.
class CoreExtensionTest : public test_support::EngineFileTest {
 protected:
  void SetUp() override {
    EngineFileTest::SetUp();
    open_connection();
  }

  // Makes the connection's ostrel_core_version answer `answer` (NULL when absent).
  void answer_version(const std::optional<std::string>& answer) {
    // The helper is handed an address, so the answer is copied into the fixture. The parameter may
    // be a temporary made from a plain string, as in answer_version(c.text), and is gone once this
    // call ends, before the query runs.
    answer_ = answer;
    test_support::answer_core_version(db_.get(), &answer_);
  }

  std::optional<std::string> answer_;
};

// Folds success, a version refusal and any other error into one string, so a single comparison
// checks both the kind of the outcome and its text.
std::string invalid_version_actual(const Status& s) {
  if (s) return "<ok>";
  const auto* kind = std::get_if<InvalidCoreExtensionVersion>(&s.error().kind());
  return kind ? kind->actual : "<other: " + s.error().display() + ">";
}

// One text goes through both the parser and the check. When it parses but is out of range, the
// refusal shows the parsed numbers, so "0.05.00" is reported as 0.5.0; when it does not parse, the
// refusal is the raw text.
struct VersionCase {
  std::string text;
  std::optional<CoreVersion> parsed;  // absent: parse_core_version fails with the whole text
  std::string checked;                // the check's InvalidCoreExtensionVersion text, or "<ok>"
};

TEST_F(CoreExtensionTest, ParsesVersionsAndAcceptsOnlyThePatchReleasesOfZeroFive) {
  // The length is needed: without it the string would end at the NUL and repeat the plain "0.5"
  // case.
  const std::string kEmbeddedNul("0.5\0.1", 6);
  // Dots and slashes both separate parts, the first three parts count, and whatever follows a
  // third separator is ignored. Leading zeros and a single plus are accepted; a minus, a space, an
  // empty part or trailing letters are not. 4294967295 is the largest 32-bit part, so 4294967296
  // must be refused rather than wrap to 0.
  const VersionCase kCases[] = {
      {"0.5.2/a1b2c3d", CoreVersion{0, 5, 2}, "<ok>"},
      {"0.5.1", CoreVersion{0, 5, 1}, "<ok>"},
      {"0.5.4294967295", CoreVersion{0, 5, 4294967295u}, "<ok>"},
      {"0.5.0", CoreVersion{0, 5, 0}, "Expected version ^0.5.1, got 0.5.0"},
      {"0.6.0", CoreVersion{0, 6, 0}, "Expected version ^0.5.1, got 0.6.0"},
      {"0.4.9", CoreVersion{0, 4, 9}, "Expected version ^0.5.1, got 0.4.9"},
      {"1.5.1", CoreVersion{1, 5, 1}, "Expected version ^0.5.1, got 1.5.1"},
      {"0/5/1", CoreVersion{0, 5, 1}, "<ok>"},
      {"0.5/1", CoreVersion{0, 5, 1}, "<ok>"},
      {"0.05.01", CoreVersion{0, 5, 1}, "<ok>"},
      {"0.05.00", CoreVersion{0, 5, 0}, "Expected version ^0.5.1, got 0.5.0"},
      {"0.5.+3", CoreVersion{0, 5, 3}, "<ok>"},
      {"+0.+5.+1", CoreVersion{0, 5, 1}, "<ok>"},
      {"0.5.2.9", CoreVersion{0, 5, 2}, "<ok>"},
      {"0.5.2.x", CoreVersion{0, 5, 2}, "<ok>"},
      {"0.5.2/", CoreVersion{0, 5, 2}, "<ok>"},
      {"0.5.-3", std::nullopt, "0.5.-3"},
      {"0.5", std::nullopt, "0.5"},
      {"0.5.", std::nullopt, "0.5."},
      {"0..5.1", std::nullopt, "0..5.1"},
      {"0.5.1x", std::nullopt, "0.5.1x"},
      {" 0.5.1", std::nullopt, " 0.5.1"},
      {"0.5. 1", std::nullopt, "0.5. 1"},
      {"0.5.4294967296", std::nullopt, "0.5.4294967296"},
      {"0.5.99999999999999999999", std::nullopt, "0.5.99999999999999999999"},
      {"0.5.++1", std::nullopt, "0.5.++1"},
      {"0.5.+", std::nullopt, "0.5.+"},
      {"", std::nullopt, ""},
      {kEmbeddedNul, std::nullopt, kEmbeddedNul},
  };
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE("version text \"" + c.text + "\"");
    const Result<CoreVersion> parsed = parse_core_version(c.text);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      // The parser's error is wrapped in a Status so that the same helper can read it.
      EXPECT_EQ(invalid_version_actual(Status(std::unexpected(parsed.error()))), c.text);
    }
    answer_version(c.text);
    EXPECT_EQ(invalid_version_actual(check_core_extension_version(db_.get())), c.checked);
  }
}

TEST_F(CoreExtensionTest, DisplaysVersionsAndTheirRefusal) {
  EXPECT_EQ(to_string(kMinimumCoreVersion), "0.5.1");
  // The largest part must print as an unsigned number, not as -1.
  EXPECT_EQ(to_string({4294967295u, 0, 12}), "4294967295.0.12");
  answer_version("0.4.9");
  const Status refused = check_core_extension_version(db_.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid version of core extension: Expected version ^0.5.1, got 0.4.9");
}

TEST_F(CoreExtensionTest, TheEnginesOwnVersionPasses) {
  // No answer is put in place here, so this fails if the engine's real version ever leaves the
  // accepted range.
  const Status checked = check_core_extension_version(db_.get());
  EXPECT_TRUE(checked) << checked.error().display();
}

TEST_F(CoreExtensionTest, ANullVersionIsAMissingValue) {
  answer_version(std::nullopt);
  const Status checked = check_core_extension_version(db_.get());
  ASSERT_FALSE(checked);
  // NULL is reported as a raw SQLite error, not as a version refusal, because there is no version
  // text to show.
  const auto* raw = std::get_if<RawSqlite>(&checked.error().kind());
  ASSERT_NE(raw, nullptr) << checked.error().display();
  EXPECT_EQ(raw->code, 5000);
  EXPECT_EQ(raw->context, "");
}

TEST_F(CoreExtensionTest, AFailingVersionQueryIsTheStepsError) {
  // Registering the same name and argument count replaces the engine's function on this
  // connection. The query still prepares, and fails only when it is stepped.
  ASSERT_EQ(sqlite3_create_function(
                db_.get(), "ostrel_core_version", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_error_code(ctx, SQLITE_CORRUPT); },
                nullptr, nullptr),
            SQLITE_OK);
  const Status checked = check_core_extension_version(db_.get());
  ASSERT_FALSE(checked);
  const auto* raw = std::get_if<RawSqlite>(&checked.error().kind());
  ASSERT_NE(raw, nullptr) << checked.error().display();
  EXPECT_EQ(raw->code, SQLITE_CORRUPT);
  EXPECT_EQ(raw->context, "");
}

TEST_F(CoreExtensionTest, LoadingTwiceKeepsOneRegistration) {
  ASSERT_TRUE(load_core_extension());
  ASSERT_TRUE(load_core_extension());
  // Cancelling finds the entry point once: a second cancel has nothing left to take out.
  const auto entry = reinterpret_cast<void (*)()>(&ostrel::core::core_extension_init);
  // SQLite returns 1 when it removed the entry point and 0 when it found none, so 1 and then 0
  // proves that two loads left one registration.
  EXPECT_EQ(sqlite3_cancel_auto_extension(entry), 1);
  EXPECT_EQ(sqlite3_cancel_auto_extension(entry), 0);
  // The cancel above emptied the process-wide list, and a connection opened without this load
  // would have no engine.
  ASSERT_TRUE(load_core_extension());

  // Automatic extensions run when a connection opens, so the new registration shows only on a new
  // connection, not on db_.
  auto opened = open_database((dir_ / "second.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened) << opened.error().display();
  const Status checked = check_core_extension_version(opened->get());
  EXPECT_TRUE(checked) << checked.error().display();
}

}  // namespace
}  // namespace ostrel::client
