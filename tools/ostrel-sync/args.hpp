// The command line of ostrel-sync, read into what the session needs. The token is kept only in the
// arguments and the connector: no message about the arguments quotes a value that was given.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel_sync {

// What upload_data does with the transactions it reads from the upload queue.
struct UploadMode {
  enum class Kind { kComplete, kHold, kFail, kCrud };
  Kind kind = Kind::kComplete;
  std::string failure;    // the text of fail:TEXT
  std::string api_url;    // the store back end of crud:URL, without a trailing "/"
  std::string api_token;  // its token, from --api-token; never printed
};

struct Arguments {
  std::string db;
  std::string endpoint;
  std::string token;
  std::optional<std::string> schema_file;
  std::chrono::milliseconds retry_delay{5000};
  UploadMode upload;
  bool connect_at_start = true;
};

// Either --help was asked for, or the arguments are wrong: `message` says why (without any value
// given on the command line), and the caller prints it with the usage line and exits 2.
struct ArgumentStop {
  bool help = false;
  std::string message;
};

std::expected<Arguments, ArgumentStop> parse_arguments(int argc, const char* const* argv);

// "complete", "hold", or "fail:" or "crud:" and a non-empty text.
std::optional<UploadMode> parse_upload_mode(std::string_view text);

extern const char kUsage[];
extern const char kHelp[];

}  // namespace ostrel_sync
