// A scratch folder of one test's own: made, empty, under the system's temporary folder when the
// object is made, and removed with everything in it when the object goes.
//
//   class PoolTest : public ::testing::Test {
//     test_support::ScratchDir dir_{"ostrel-pool"};
//     std::string path() const { return (dir_ / "till.db").string(); }
//   };
//
// Its name is {prefix}-{pid}-{number}-{test suite}.{test}. ctest runs many test processes at once,
// each case in a process of its own, and one process may run a case again and again (--gtest_repeat,
// or a fixture that needs a second folder): the pid keeps processes apart, the number a process's
// own folders, and the test's name tells a person which test left a folder behind. The folder is
// made with mkdir, never reused: one of the same name left by an earlier run (a crash, a pid used
// again) is stepped over for the next number.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace test_support {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "quorvel-test") {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    const std::string stem = std::string(prefix) + "-" + std::to_string(::getpid()) + "-";
    const std::string test = current_test_name();
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::filesystem::path candidate = temp / (stem + std::to_string(next_number()) + test);
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) {
        ADD_FAILURE() << "cannot make the scratch folder " << candidate << ": " << std::strerror(errno);
        return;
      }
    }
    ADD_FAILURE() << "no free scratch folder name under " << temp << " for " << stem;
  }

  ~ScratchDir() { (void)remove(); }

  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
      (void)remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty once the folder is removed (or could not be made).
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Removes the folder now, for a test that must see it go (a file still open may keep it for a
  // moment). On failure the folder stays, to be tried again, at the latest by the destructor.
  std::error_code remove() {
    std::error_code failed;
    if (path_.empty()) return failed;
    std::filesystem::remove_all(path_, failed);
    if (!failed) path_.clear();
    return failed;
  }

 private:
  static unsigned next_number() {
    static std::atomic<unsigned> number{0};
    return number.fetch_add(1);
  }

  // "-{suite}.{test}" of the running test, as a file name may carry it; "" outside a test.
  static std::string current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "";
    std::string name = std::string("-") + info->test_suite_name() + "." + info->name();
    // Parameterised tests carry '/' in their names; a long name must still fit one file name.
    for (char& c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
      if (!plain) c = '_';
    }
    constexpr std::size_t kLongest = 160;
    if (name.size() > kLongest) name.resize(kLongest);
    return name;
  }

  std::filesystem::path path_;
};

}  // namespace test_support
