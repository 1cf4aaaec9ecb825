/*
 * Turns the command line into an Arguments value or an ArgumentStop that ends the run.
 * parse_arguments walks argv once from left to right and stores each value as it meets it, handing
 * the delay to parse_milliseconds and the upload mode to parse_upload_mode. Options may come in
 * any order, so the rules that span several of them, the required ones and the token for crud
 * mode, are checked only after the walk. The first problem found is the one reported.
 */
#include "args.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace ostrel_sync {

const char kUsage[] =
    "usage: ostrel-sync --db FILE --endpoint URL --token TOKEN [--schema FILE] [--retry-delay-ms N]\n"
    "                   [--upload complete|hold|fail:TEXT|crud:URL] [--api-token TOKEN] [--no-connect]\n";

// The text repeats facts kept elsewhere: 5000 is the initial value of Arguments::retry_delay, the
// upload modes are those of parse_upload_mode, and the commands are those Session::run matches. A
// change there needs one here.
const char kHelp[] =
    "ostrel-sync: the sync client on one database file, driven by commands on standard input.\n"
    "\n"
    "  --db FILE             the database file (\":memory:\" for none)\n"
    "  --endpoint URL        the sync service's base URL, handed to the client as it is\n"
    "  --token TOKEN         the token the connector gives the client; never printed\n"
    "  --schema FILE         the application schema as JSON (default: no tables)\n"
    "  --retry-delay-ms N    the wait between sync attempts (default 5000)\n"
    "  --upload MODE         what an upload does with each queued transaction, printed first as\n"
    "                        {\"upload\":[entries]}: complete (the default) completes it, hold\n"
    "                        leaves it queued and succeeds, fail:TEXT fails with TEXT, crud:URL\n"
    "                        posts it to the store back end's URL/api/ostrel/crud and completes\n"
    "                        it once that answered 200\n"
    "  --api-token TOKEN     the store back end's token for crud:URL; never printed\n"
    "  --no-connect          do not connect at start\n"
    "\n"
    "Commands, one per line; each is answered {\"ok\":\"<command>\"} (query with its rows, status with\n"
    "the status line) or {\"error\":\"<text>\"}:\n"
    "  write <SQL>                                    run SQL in a transaction on the writer\n"
    "  query <SQL>                                    the rows of the first statement, on a reader:\n"
    "                                                 {\"rows\":[[...],...]} (blobs as hex text)\n"
    "  subscribe <name> <params-json|null> [ttl-seconds]\n"
    "  unsubscribe <name> <params-json|null>\n"
    "  connect | disconnect | status | quit\n"
    "\n"
    "Every change of the sync status is printed as {\"status\":{...}}. End of input is quit.\n";

namespace {

// Whole decimal milliseconds, small enough to stay exact in nanoseconds.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // 9223372036854775807 / 1000000 is 9223372036854 ms, about 292 years; one millisecond more would
  // overflow a signed 64-bit count of nanoseconds.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // "5000" passes. "5000ms" stops with ptr at the "m", "-1" parses but is below zero, and "+5" or
  // " 5" fail in from_chars, which takes neither a plus sign nor leading blanks.
  if (text.empty() || ec != std::errc() || ptr != end || value < 0 || value > kMax) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

std::optional<UploadMode> parse_upload_mode(std::string_view text) {
  if (text == "complete") return UploadMode{UploadMode::Kind::kComplete, {}, {}, {}};
  if (text == "hold") return UploadMode{UploadMode::Kind::kHold, {}, {}, {}};
  constexpr std::string_view kFail = "fail:";
  // The size check turns away a bare "fail:", so a failure always has a text. Whatever follows the
  // first colon is kept as it stands: "fail:a:b" gives "a:b".
  if (text.starts_with(kFail) && text.size() > kFail.size()) {
    return UploadMode{UploadMode::Kind::kFail, std::string(text.substr(kFail.size())), {}, {}};
  }
  constexpr std::string_view kCrud = "crud:";
  if (text.starts_with(kCrud) && text.size() > kCrud.size()) {
    std::string_view url = text.substr(kCrud.size());
    if (url.ends_with('/')) url.remove_suffix(1);
    // The token stays empty here, because the mode's text does not carry it; parse_arguments fills
    // it in after its loop.
    return UploadMode{UploadMode::Kind::kCrud, {}, std::string(url), {}};
  }
  return std::nullopt;
}

std::expected<Arguments, ArgumentStop> parse_arguments(int argc, const char* const* argv) {
  Arguments args;
  // Flags rather than a test for empty strings: an option given with an empty value counts as
  // given.
  bool have_db = false, have_endpoint = false, have_token = false;
  // Held apart from args.upload because --api-token may stand before --upload, whose branch
  // replaces the whole UploadMode and would wipe a token already stored in it.
  std::optional<std::string> api_token;
  auto stop = [](std::string message) { return std::unexpected(ArgumentStop{false, std::move(message)}); };
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Help ends the walk at once, whatever is still missing. A mistake further left is reported
    // instead, and a "--help" that stands where a value is due is taken as that value.
    if (option == "--help" || option == "-h") return std::unexpected(ArgumentStop{true, {}});
    if (option == "--no-connect") {
      args.connect_at_start = false;
      continue;
    }
    // Each name listed here needs its own branch below, except --upload, which is the final else:
    // a name added only here would have its value parsed as an upload mode.
    const bool takes_value = option == "--db" || option == "--endpoint" || option == "--token" ||
                             option == "--schema" || option == "--retry-delay-ms" || option == "--upload" ||
                             option == "--api-token";
    // Only the names of known options are ever repeated back: an unknown word may be a secret
    // that lost its option.
    if (!takes_value) return stop("argument " + std::to_string(i) + " is not an option of ostrel-sync");
    if (i + 1 >= argc) return stop(std::string(option) + " needs a value");
    // The next word is the value even if it looks like an option: "--db --token" sets the database
    // to "--token". Moving i here makes the loop's own step land past the value. When an option is
    // repeated, its last value wins.
    const std::string_view value = argv[++i];
    if (option == "--db") {
      args.db = value;
      have_db = true;
    } else if (option == "--endpoint") {
      args.endpoint = value;
      have_endpoint = true;
    } else if (option == "--token") {
      args.token = value;
      have_token = true;
    } else if (option == "--api-token") {
      api_token = std::string(value);
    } else if (option == "--schema") {
      args.schema_file = std::string(value);
    } else if (option == "--retry-delay-ms") {
      std::optional<std::chrono::milliseconds> delay = parse_milliseconds(value);
      if (!delay) return stop("--retry-delay-ms needs a whole number of milliseconds");
      args.retry_delay = *delay;
    } else {
      std::optional<UploadMode> mode = parse_upload_mode(value);
      if (!mode) return stop("--upload needs complete, hold, fail:TEXT or crud:URL");
      args.upload = std::move(*mode);
    }
  }
  if (!have_db) return stop("--db is required");
  if (!have_endpoint) return stop("--endpoint is required");
  if (!have_token) return stop("--token is required");
  // Checked against the final mode, so an --api-token given with another mode is accepted and left
  // unused.
  if (args.upload.kind == UploadMode::Kind::kCrud) {
    if (!api_token) return stop("--upload crud:URL needs --api-token");
    args.upload.api_token = std::move(*api_token);
  }
  return args;
}

}  // namespace ostrel_sync
