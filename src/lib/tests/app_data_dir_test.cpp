// The data folder under the XDG rules, in a scratch folder with the environment set per case.
#include "quorvel/app_data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/scratch_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kId = "com.quorvelhq.till";

class AppDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("XDG_DATA_HOME", saved_xdg_);
    save("HOME", saved_home_);
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    restore("XDG_DATA_HOME", saved_xdg_);
    restore("HOME", saved_home_);
  }

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  test_support::ScratchDir scratch_{"app-data-dir"};

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) { set(name, slot); }
  std::optional<std::string> saved_xdg_, saved_home_;
  fs::path saved_cwd_;
};

TEST_F(AppDataDirTest, ResolvesByTheXdgRulesAndCreatesWithParents) {
  const std::string home = (scratch_ / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    fs::path expected;
  } cases[] = {
      {"XDG_DATA_HOME wins", (scratch_ / "data").string(), scratch_ / "data" / kId},
      {"a trailing slash adds no empty component", (scratch_ / "data").string() + "/", scratch_ / "data" / kId},
      {"missing parents are created", (scratch_ / "a" / "b" / "c").string(), scratch_ / "a" / "b" / "c" / kId},
      {"unset falls back to HOME", std::nullopt, scratch_ / "home" / ".local" / "share" / kId},
      {"empty falls back to HOME", "", scratch_ / "home" / ".local" / "share" / kId},
      {"relative is ignored", "relative/data", scratch_ / "home" / ".local" / "share" / kId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", home);
    auto first = ensure_app_data_dir(kId);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, c.expected.string());
    EXPECT_TRUE(fs::is_directory(c.expected));
    struct stat info {};
    ASSERT_EQ(::stat(c.expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The second call finds the folder and answers the same.
    auto second = ensure_app_data_dir(kId);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);
    fs::remove_all(c.expected);
  }
}

TEST_F(AppDataDirTest, FailuresNameTheirCauseAndCreateNothing) {
  std::ofstream(scratch_ / "plain-file") << "x";
  fs::create_directories(scratch_ / "taken");
  std::ofstream(scratch_ / "taken" / kId) << "x";
  ASSERT_EQ(::chdir(scratch_.path().c_str()), 0);

  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::string error;
  } cases[] = {
      {"no XDG_DATA_HOME and no HOME", std::nullopt, std::nullopt, "unknown path"},
      {"a relative HOME is no home", std::nullopt, "relative-home", "unknown path"},
      {"empty values", "", "", "unknown path"},
      {"the folder's name is taken by a file", (scratch_ / "taken").string(), std::nullopt,
       "File exists (os error 17)"},
      {"a parent is a file", (scratch_ / "plain-file" / "data").string(), std::nullopt,
       "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto result = ensure_app_data_dir(kId);
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(scratch_ / "relative-home"));
  EXPECT_FALSE(fs::exists(scratch_ / ".local"));
}

TEST_F(AppDataDirTest, PathBytesThatAreNotUtf8ComeBackAsReplacementCharacters) {
  const std::string odd = (scratch_ / "caf\xE9-\xC3\xA9").string();  // Latin-1 é, then UTF-8 é
  set("XDG_DATA_HOME", odd);
  auto result = ensure_app_data_dir(kId);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, scratch_.path().string() + "/caf\xEF\xBF\xBD-\xC3\xA9/" + std::string(kId));
  EXPECT_TRUE(fs::is_directory(fs::path(odd) / kId));  // created under its real name
}

}  // namespace
}  // namespace quorvel
