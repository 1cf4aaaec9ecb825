// The data folder under the XDG rules, in a scratch folder with the environment set per case.
#include "quorvel/app_data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The cases change the environment and the working directory, which belong to the whole process,
// so the fixture saves all three values before each test and puts them back afterwards.
class AppDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("XDG_DATA_HOME", saved_xdg_);
    save("HOME", saved_home_);
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // TearDown runs before scratch_ is destroyed, so the process has left the scratch folder by
    // then, even if a test changed into it.
    std::filesystem::current_path(saved_cwd_);
    restore("XDG_DATA_HOME", saved_xdg_);
    restore("HOME", saved_home_);
  }

  // nullopt removes the variable while an empty string sets it to nothing; the tables below have
  // separate cases for the two.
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
    // The text is copied at once because a later setenv may invalidate the pointer. A variable
    // that was not set leaves the slot empty, and restore then unsets it again.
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
    // The trailing-slash case compares text, not paths, so "data//com..." would fail here although
    // it names the same folder.
    EXPECT_EQ(*first, c.expected.string());
    EXPECT_TRUE(fs::is_directory(c.expected));
    struct stat info {};
    ASSERT_EQ(::stat(c.expected.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the nine permission bits, which must
    // give the owner everything and others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The second call finds the folder and answers the same.
    auto second = ensure_app_data_dir(kId);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);
    // Cases share folders: the first two expect the same one, and so do the last three. Removing
    // it makes the next case create it again. The parents stay, so missing parents are tried by
    // the first case of each group.
    fs::remove_all(c.expected);
  }
}

TEST_F(AppDataDirTest, FailuresNameTheirCauseAndCreateNothing) {
  std::ofstream(scratch_ / "plain-file") << "x";
  fs::create_directories(scratch_ / "taken");
  // An ordinary file holds the very name the data folder needs, which gives the "File exists"
  // case.
  std::ofstream(scratch_ / "taken" / kId) << "x";
  // A relative path wrongly accepted would be created under the working directory. Moving into the
  // scratch folder keeps that out of the source tree and lets the checks after the loop find it.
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
  // This is where an empty HOME would lead if it were joined with .local/share and taken relative
  // to the working directory.
  EXPECT_FALSE(fs::exists(scratch_ / ".local"));
}

// The permission bits in octal, as chmod takes them ("0755").
std::string octal(mode_t mode) {
  // Four octal digits and the terminating zero need five bytes, since the mask limits the value to
  // 07777.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// stat follows symbolic links, so a link gives the mode of the folder it names.
std::string mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return octal(info.st_mode);
}

// A folder made before (by an older build, by hand, with the usual umask): others lose their access,
// the owner keeps what it had, and nothing is said.
TEST_F(AppDataDirTest, AnExistingFolderOpenToOthersIsNarrowedToItsOwner) {
  struct Case {
    const char* name;
    mode_t before, after;
    bool through_link;  // the folder's name is a symbolic link to a folder elsewhere
  } cases[] = {
      {"made with the usual umask", 0755, 0700, false},
      {"open to everyone", 0777, 0700, false},
      {"open to the group", 0750, 0700, false},
      {"others may pass through to a file they can name", 0711, 0700, false},
      {"the owner's bits stay as they were", 0555, 0500, false},
      {"private already", 0700, 0700, false},
      {"reached through a link: the folder it names", 0755, 0700, true},
  };
  set("XDG_DATA_HOME", scratch_.path().string());
  const fs::path name = scratch_ / kId;
  const fs::path elsewhere = scratch_ / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a link, the mode is set and checked on the target, while the function is still called
    // for the name.
    const fs::path folder = c.through_link ? elsewhere : name;
    fs::create_directory(folder);
    if (c.through_link) fs::create_directory_symlink(elsewhere, name);
    // The mode is set by chmod because the one create_directory gives depends on the umask of the
    // process.
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);

    ::testing::internal::CaptureStderr();
    auto result = ensure_app_data_dir(kId);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, name.string());
    // The expected mode is the old one with the group and other bits cleared: 0555 becomes 0500,
    // so the owner gains no write permission.
    EXPECT_EQ(mode_of(folder), octal(c.after));
    // A link must still be a link afterwards, not replaced by a folder.
    EXPECT_EQ(fs::is_symlink(name), c.through_link);
    EXPECT_EQ(said, "");
    // remove takes away the link itself, not its target, so the target needs the second call. In
    // the cases without a link that call finds nothing and returns false without an error.
    fs::remove(name);
    fs::remove(elsewhere);
  }
}

TEST_F(AppDataDirTest, AFolderOfAnotherUserIsLeftAsItIsAndAWarningSaysSo) {
  set("XDG_DATA_HOME", scratch_.path().string());
  const fs::path folder = scratch_ / kId;
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  constexpr uid_t kNobody = 65534;
  // Past this point the process normally has root's rights, with which a chmod would succeed, so
  // the mode can stay 0755 only if none is tried.
  if (::chown(folder.c_str(), kNobody, kNobody) != 0) {
    GTEST_SKIP() << "giving a folder to another user takes root: " << std::strerror(errno);
  }

  ::testing::internal::CaptureStderr();
  auto result = ensure_app_data_dir(kId);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Failing to narrow the folder is only worth a warning: the call still succeeds.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(mode_of(folder), "0755");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(said,
            "shell: the data folder " + folder.string() +
                " is open to other users (mode 0755) and could not be made private: it belongs to another user\n");
}

TEST_F(AppDataDirTest, PathBytesThatAreNotUtf8ComeBackAsReplacementCharacters) {
  // E9 opens a three-byte sequence, but the "-" after it is no continuation byte, so E9 alone
  // becomes one U+FFFD and the "-" is kept. C3 A9 is well formed and passes unchanged.
  const std::string odd = (scratch_ / "caf\xE9-\xC3\xA9").string();  // Latin-1 é, then UTF-8 é
  set("XDG_DATA_HOME", odd);
  auto result = ensure_app_data_dir(kId);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, scratch_.path().string() + "/caf\xEF\xBF\xBD-\xC3\xA9/" + std::string(kId));
  EXPECT_TRUE(fs::is_directory(fs::path(odd) / kId));  // created under its real name
}

}  // namespace
}  // namespace quorvel
