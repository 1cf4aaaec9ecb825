// The dispatcher as the page meets it: command names, argument texts, replies, and the two
// commands that run as tasks.
#include "quorvel/native_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "escpos/testing/receipt_bytes.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "quorvel/testing/printer_stand_in.hpp"
#include "runtime/event.hpp"
#include "test_support/scratch_dir.hpp"

namespace quorvel {
namespace {

using namespace escpos::testing;
using quorvel::testing::PrinterStandIn;

// Text that does not parse fails the test with the parser's message, and the caller goes on with a
// default value instead of reading an empty result.
json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().display();
  return value ? std::move(*value) : json::Value();
}

// There are two layers of outcome: whether the dispatcher took the command at all, and what was
// replied. The reply itself may again be an error, which is a different thing from no reply.
struct Outcome {
  bool handled = false;
  std::optional<CommandReply> reply;  // nullopt: no reply within the wait
};

// Dispatches and waits for the reply (the asynchronous commands send it from a runtime thread).
Outcome call_args(std::string_view command, CommandArguments arguments, const TillApp& app = {},
                  std::chrono::seconds wait = std::chrono::seconds(10)) {
  // The callback holds a share of the promise, so a reply that comes after the wait has run out
  // still finds it alive. A second reply to the same call would make set_value throw.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  std::future<CommandReply> future = promise->get_future();
  NativeInvocation invocation{std::string(command), std::move(arguments),
                              [promise](CommandReply reply) { promise->set_value(std::move(reply)); }};
  Outcome outcome;
  outcome.handled = dispatch_native_command(invocation, app);
  // A command that was not handled gets no reply, so waiting for one would only cost the full
  // time-out.
  if (outcome.handled && future.wait_for(wait) == std::future_status::ready) outcome.reply = future.get();
  return outcome;
}

Outcome call(std::string_view command, std::string_view arguments_json, const TillApp& app = {}) {
  return call_args(command, parse(arguments_json), app);
}

// Every outcome becomes one string, so that the tables can compare successes, rejections and
// missing replies alike. A command without a result replies JSON null and shows as "null".
std::string reply_text(const Outcome& o) {
  if (!o.handled) return "(not handled)";
  if (!o.reply) return "(no reply)";
  // The first dereference opens the optional, the second asks whether the reply inside it is a
  // value or an error.
  if (!*o.reply) return "ERR: " + o.reply->error();
  return json::to_json(**o.reply);
}

// A receipt call that passes every check; cases replace or drop one member.
constexpr std::string_view kReceipt =
    R"({"printerHost":"127.0.0.1","printerPort":9,"storeName":"Duka","orderId":"9f8e7d6c-1234",)"
    R"("lines":[{"name":"Soda","quantity":2,"unitPrice":1.5,"lineTotal":3}],"taxTotal":0.41,"total":3,)"
    R"("tenderType":"cash"})";

// kReceipt with members replaced; an empty value text drops the member.
std::string receipt_with(std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  // The value is parsed again by call(), so a number makes the trip through to_json in between.
  // The case with 9100.0 relies on the writer keeping it a floating point number and not
  // shortening it to 9100.
  json::Value v = parse(kReceipt);
  json::Object changed;
  for (const json::Member& m : v.object()) changed.insert_or_assign(m.key, m.value);
  for (const auto& [key, json_value] : changes) {
    // Empty text and "null" differ: {"total", ""} leaves the key out and leads to "missing
    // required key", while {"total", "null"} keeps it with a null and leads to "invalid type:
    // null".
    if (json_value.empty()) {
      // Dropping is done by copying all members but the named one into a fresh object, which then
      // takes the old one's place.
      json::Object kept;
      for (const json::Member& m : changed) {
        if (m.key != key) kept.insert_or_assign(m.key, m.value);
      }
      changed = std::move(kept);
    } else {
      // A key that kReceipt lacks is added here, which is how openDrawer, header, footer and
      // unpaidNotice get into a call.
      changed.insert_or_assign(std::string(key), parse(json_value));
    }
  }
  return json::to_json(json::Value(std::move(changed)));
}

// Stands in for the synchronisation bodies: records what reached it, and holds each connect until
// the test releases it.
class RecordingSync : public SyncCommands {
 public:
  runtime::Task<std::expected<void, std::string>> ostrel_connect(OstrelConnectArgs args) override {
    // The listener must exist before the arguments are recorded. The test releases as soon as it
    // sees the record, and a notification sent between the record and a later listen() would be
    // missed, leaving the task waiting.
    runtime::EventListener release = release_.listen();
    {
      // The lock ends with this block, before the co_await. Held across the suspension, it would
      // block the test's own connects() call, and the task might resume on another thread than the
      // one that locked.
      std::lock_guard lock(mutex_);
      // This is a copy, because the handle is read again after the wait.
      connects_.push_back(args);
    }
    if (hold_) co_await release.wait();
    // Handle 7 is this class's way to let a test ask for a failing connect; other handles succeed.
    if (args.native_handle == 7) co_return std::unexpected(std::string("Handle 7 is not valid for the caller."));
    co_return std::expected<void, std::string>();
  }
  runtime::Task<std::expected<void, std::string>> ostrel_disconnect(std::uint64_t handle) override {
    // The lock may last to the end here because nothing suspends before the co_return.
    std::lock_guard lock(mutex_);
    disconnects_.push_back(handle);
    co_return std::expected<void, std::string>();
  }
  std::expected<void, std::string> ostrel_update_token(std::uint64_t handle, std::string token) override {
    // Only handle 3 counts as registered, so one call each with 3 and 4 covers success and
    // failure. A refused call leaves token_ as it was.
    if (handle != 3) return std::unexpected("no connector registered for handle " + std::to_string(handle));
    token_ = std::move(token);
    return {};
  }

  // Call this before the dispatch: hold_ is not guarded by the mutex, and a task reads it once,
  // right after recording its arguments.
  void hold_connects() { hold_ = true; }
  void release_connects() { release_.notify_all(); }
  // A copy made under the lock lets the test poll while a task may be adding to the list on a
  // runtime thread.
  std::vector<OstrelConnectArgs> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  std::vector<std::uint64_t> disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  // This gives a reference without taking the lock, so read it only once the reply to
  // ostrel_update_token has arrived.
  const std::string& token() const { return token_; }

 private:
  std::mutex mutex_;
  std::vector<OstrelConnectArgs> connects_;
  std::vector<std::uint64_t> disconnects_;
  std::string token_;
  bool hold_ = false;
  runtime::Event release_;
};

TEST(DispatchNativeCommand, ArgumentErrorsNameTheFirstFailingArgument) {
  // A complete set of arguments without storeId. The cases put one in with insert(1, ...),
  // directly behind the opening brace, so that storeId is the only thing wrong with the call.
  constexpr std::string_view kConnect = R"({"nativeHandle":1,"apiBaseUrl":"a","ostrelUrl":"o","payloadToken":"t"})";
  struct Case {
    std::string command;
    std::string arguments;
    std::string rejection;
  } cases[] = {
      // printerPort: an unsigned 16-bit integer and nothing else.
      {"print_receipt", receipt_with({{"printerPort", "65536"}}),
       "invalid args `printerPort` for command `print_receipt`: invalid value: integer `65536`, expected uint16_t"},
      {"print_receipt", receipt_with({{"printerPort", "-1"}}),
       "invalid args `printerPort` for command `print_receipt`: invalid value: integer `-1`, expected uint16_t"},
      {"print_receipt", receipt_with({{"printerPort", "9100.5"}}),
       "invalid args `printerPort` for command `print_receipt`: invalid type: floating point `9100.5`, expected uint16_t"},
      {"print_receipt", receipt_with({{"printerPort", "9100.0"}}),
       "invalid args `printerPort` for command `print_receipt`: invalid type: floating point `9100.0`, expected uint16_t"},
      {"print_receipt", receipt_with({{"printerPort", R"("9100")"}}),
       R"(invalid args `printerPort` for command `print_receipt`: invalid type: string "9100", expected uint16_t)"},
      {"print_receipt", receipt_with({{"printerPort", "null"}}),
       "invalid args `printerPort` for command `print_receipt`: invalid type: null, expected uint16_t"},
      {"print_receipt", receipt_with({{"printerPort", R"("a\"b\\c\n")"}}),
       R"(invalid args `printerPort` for command `print_receipt`: invalid type: string "a\"b\\c\n", expected uint16_t)"},
      // Only the first failure in reading order is told: a bad port before a missing total.
      {"print_receipt", receipt_with({{"printerPort", "70000"}, {"total", ""}}),
       "invalid args `printerPort` for command `print_receipt`: invalid value: integer `70000`, expected uint16_t"},
      {"print_receipt", receipt_with({{"storeName", ""}}),
       "invalid args `storeName` for command `print_receipt`: command print_receipt missing required key storeName"},
      {"print_receipt", receipt_with({{"total", ""}}),
       "invalid args `total` for command `print_receipt`: command print_receipt missing required key total"},
      {"print_receipt", receipt_with({{"orderId", "7"}}),
       "invalid args `orderId` for command `print_receipt`: invalid type: integer `7`, expected a string"},
      {"print_receipt", receipt_with({{"taxTotal", R"("0.41")"}}),
       R"(invalid args `taxTotal` for command `print_receipt`: invalid type: string "0.41", expected double)"},
      {"print_receipt", receipt_with({{"total", "null"}}),
       "invalid args `total` for command `print_receipt`: invalid type: null, expected double"},
      {"print_receipt", receipt_with({{"tenderType", "false"}}),
       "invalid args `tenderType` for command `print_receipt`: invalid type: boolean `false`, expected a string"},
      // The optional texts accept absence and null only besides a string.
      {"print_receipt", receipt_with({{"header", "5"}}),
       "invalid args `header` for command `print_receipt`: invalid type: integer `5`, expected a string"},
      {"print_receipt", receipt_with({{"footer", "true"}}),
       "invalid args `footer` for command `print_receipt`: invalid type: boolean `true`, expected a string"},
      {"print_receipt", receipt_with({{"unpaidNotice", "[]"}}),
       "invalid args `unpaidNotice` for command `print_receipt`: invalid type: sequence, expected a string"},
      {"print_receipt", receipt_with({{"unpaidNotice", "{}"}}),
       "invalid args `unpaidNotice` for command `print_receipt`: invalid type: map, expected a string"},
      // openDrawer: a boolean, absent or null, and read last.
      {"print_receipt", receipt_with({{"openDrawer", R"("false")"}}),
       R"(invalid args `openDrawer` for command `print_receipt`: invalid type: string "false", expected a boolean)"},
      {"print_receipt", receipt_with({{"openDrawer", "0"}}),
       "invalid args `openDrawer` for command `print_receipt`: invalid type: integer `0`, expected a boolean"},
      {"print_receipt", receipt_with({{"openDrawer", "1"}, {"unpaidNotice", "2"}}),
       "invalid args `unpaidNotice` for command `print_receipt`: invalid type: integer `2`, expected a string"},
      // Lines: a sequence of objects or four-element arrays.
      {"print_receipt", receipt_with({{"lines", "{}"}}),
       "invalid args `lines` for command `print_receipt`: invalid type: map, expected a sequence"},
      {"print_receipt", receipt_with({{"lines", R"([["Soda",2]])"}}),
       "invalid args `lines` for command `print_receipt`: invalid length 2, expected struct ReceiptLineInput with 4 elements"},
      {"print_receipt", receipt_with({{"lines", "[[]]"}}),
       "invalid args `lines` for command `print_receipt`: invalid length 0, expected struct ReceiptLineInput with 4 elements"},
      {"print_receipt", receipt_with({{"lines", R"([["Soda",2,1.5,3,"extra"]])"}}),
       "invalid args `lines` for command `print_receipt`: invalid length 5, expected fewer elements in array"},
      {"print_receipt", receipt_with({{"lines", R"([["Soda","2",1.5]])"}}),  // elements first, then the length
       R"(invalid args `lines` for command `print_receipt`: invalid type: string "2", expected double)"},
      {"print_receipt", receipt_with({{"lines", R"([[5,2,1.5,3]])"}}),
       "invalid args `lines` for command `print_receipt`: invalid type: integer `5`, expected a string"},
      {"print_receipt", receipt_with({{"lines", R"([{"name":"Soda","quantity":2,"unitPrice":1.5}])"}}),
       "invalid args `lines` for command `print_receipt`: missing field `lineTotal`"},
      {"print_receipt", receipt_with({{"lines", R"([{"lineTotal":3}])"}}),  // the first missing in field order
       "invalid args `lines` for command `print_receipt`: missing field `name`"},
      {"print_receipt", receipt_with({{"lines", R"([{"name":5,"lineTotal":"x"}])"}}),  // members in key order
       R"(invalid args `lines` for command `print_receipt`: invalid type: string "x", expected double)"},
      {"print_receipt",
       receipt_with({{"lines", R"([{"name":"Soda","quantity":2,"unitPrice":1.5,"lineTotal":3},"Soda"])"}}),
       R"(invalid args `lines` for command `print_receipt`: invalid type: string "Soda", expected struct ReceiptLineInput)"},
      {"print_receipt", receipt_with({{"lines", "[null]"}}),
       "invalid args `lines` for command `print_receipt`: invalid type: null, expected struct ReceiptLineInput"},
      // The drawer.
      {"kick_cash_drawer", R"({"printerPort":9100})",
       "invalid args `printerHost` for command `kick_cash_drawer`: command kick_cash_drawer missing required key printerHost"},
      {"kick_cash_drawer", "[\"127.0.0.1\",9100]",  // not an object: every key is absent
       "invalid args `printerHost` for command `kick_cash_drawer`: command kick_cash_drawer missing required key printerHost"},
      {"kick_cash_drawer", R"({"printerHost":null,"printerPort":9100})",
       "invalid args `printerHost` for command `kick_cash_drawer`: invalid type: null, expected a string"},
      {"kick_cash_drawer", R"({"printerHost":"h","printerPort":1e2})",
       "invalid args `printerPort` for command `kick_cash_drawer`: invalid type: floating point `100.0`, expected uint16_t"},
      {"kick_cash_drawer", R"({"PrinterHost":"h","printerPort":9100})",  // keys are case-sensitive
       "invalid args `printerHost` for command `kick_cash_drawer`: command kick_cash_drawer missing required key printerHost"},
      // PIN and greeting.
      {"verify_manager_pin", R"({"pin":1234,"storedHash":"s:x"})",
       "invalid args `pin` for command `verify_manager_pin`: invalid type: integer `1234`, expected a string"},
      {"verify_manager_pin", R"({"pin":"1234"})",
       "invalid args `storedHash` for command `verify_manager_pin`: command verify_manager_pin missing required key storedHash"},
      {"greet", R"({"name":5})",
       "invalid args `name` for command `greet`: invalid type: integer `5`, expected a borrowed string"},
      {"greet", "null", "invalid args `name` for command `greet`: command greet missing required key name"},
      // Synchronisation: handles are unsigned 64-bit, the store id signed 64-bit.
      {"ostrel_connect", R"({"nativeHandle":-1,"apiBaseUrl":"a","ostrelUrl":"o","payloadToken":"t"})",
       "invalid args `nativeHandle` for command `ostrel_connect`: invalid value: integer `-1`, expected uint64_t"},
      {"ostrel_connect", R"({"nativeHandle":18446744073709551616,"apiBaseUrl":"a","ostrelUrl":"o","payloadToken":"t"})",
       "invalid args `nativeHandle` for command `ostrel_connect`: invalid type: floating point `1.8446744073709552e19`, expected uint64_t"},
      {"ostrel_connect", R"({"nativeHandle":1,"apiBaseUrl":"a","payloadToken":"t"})",
       "invalid args `ostrelUrl` for command `ostrel_connect`: command ostrel_connect missing required key ostrelUrl"},
      {"ostrel_connect", std::string(kConnect).insert(1, R"("storeId":1.5,)"),
       "invalid args `storeId` for command `ostrel_connect`: invalid type: floating point `1.5`, expected int64_t"},
      {"ostrel_connect", std::string(kConnect).insert(1, R"("storeId":9223372036854775808,)"),
       "invalid args `storeId` for command `ostrel_connect`: invalid value: integer `9223372036854775808`, expected int64_t"},
      {"ostrel_connect", std::string(kConnect).insert(1, R"("storeId":"5",)"),
       R"(invalid args `storeId` for command `ostrel_connect`: invalid type: string "5", expected int64_t)"},
      {"ostrel_disconnect", "{}",
       "invalid args `nativeHandle` for command `ostrel_disconnect`: command ostrel_disconnect missing required key nativeHandle"},
      {"ostrel_update_token", R"({"nativeHandle":3})",
       "invalid args `payloadToken` for command `ostrel_update_token`: command ostrel_update_token missing required key payloadToken"},
  };
  // The commands get a working receiver, so that an argument accepted by mistake would reach a
  // body and leave a trace for the checks after the loop.
  auto sync = std::make_shared<RecordingSync>();
  const TillApp app{"com.quorvelhq.till", sync};
  for (const Case& c : cases) {
    // The whole text is compared, since the page receives it as it stands. The command and its
    // arguments are printed on failure because many cases differ in a single value.
    EXPECT_EQ(reply_text(call(c.command, c.arguments, app)), "ERR: " + c.rejection) << c.command << " " << c.arguments;
  }
  // A rejected call must have no effect. Each of the three bodies records something different, so
  // each needs its own check.
  EXPECT_TRUE(sync->connects().empty());  // no body ran
  EXPECT_TRUE(sync->disconnects().empty());
  EXPECT_TRUE(sync->token().empty());
}

// A call may carry raw bytes in place of JSON arguments. The reading order decides which key the
// rejection names: name, printerHost and nativeHandle are what these three commands ask for first.
TEST(DispatchNativeCommand, BytesPayloadFailsTheFirstArgumentRead) {
  struct Case {
    std::string command;
    std::string rejection;
  } cases[] = {
      {"greet",
       "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload"},
      {"print_receipt",
       "invalid args `printerHost` for command `print_receipt`: command print_receipt expected a value for key printerHost but the IPC call used a bytes payload"},
      {"ostrel_connect",
       "invalid args `nativeHandle` for command `ostrel_connect`: command ostrel_connect expected a value for key nativeHandle but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_text(call_args(c.command, BytesPayload{{0x7B, 0x7D}})), "ERR: " + c.rejection);
  }
}

TEST(DispatchNativeCommand, NamesMatchExactly) {
  // Near misses of real names: other capitals, a trailing space, camel case. No folding or
  // trimming may turn them into a match.
  for (std::string_view name : {"Print_Receipt", "PRINT_RECEIPT", "print_receipt ", "printReceipt", "Greet", "",
                                "unknown", "ostrel_Connect", "plugin:ostrel|ostrel"}) {
    bool replied = false;
    // The callback can capture by reference because the invocation does not outlive this pass of
    // the loop.
    NativeInvocation invocation{std::string(name), parse(R"({"name":"x"})"), [&](CommandReply) { replied = true; }};
    EXPECT_FALSE(dispatch_native_command(invocation, TillApp{})) << name;
    EXPECT_FALSE(replied) << name;
    // The name has to be settled before the reply is moved out of the invocation. With the
    // callback gone, the caller could no longer answer a command that the dispatcher declined.
    EXPECT_TRUE(static_cast<bool>(invocation.reply)) << name << ": the shell still holds the reply";
  }
}

TEST(DispatchNativeCommand, InlineCommandsReply) {
  // The same digest as in the PIN tests: "1234" with salt "s4lt".
  const std::string stored =
      "s4lt:70e01bb5a3d551c7a058cf1dd5f9099dd0702c0bb3f88a11eb9c42f131f826ece58fee326fa7c124a9eb9301be32b487edb272b574045994dc3815bc655a34ac";
  // The stored text is the salt, a colon and the digest in lowercase hex. The PIN is hashed with
  // that salt and the two digests are compared.
  EXPECT_EQ(reply_text(call("verify_manager_pin", R"({"pin":"1234","storedHash":")" + stored + R"("})")), "true");
  EXPECT_EQ(reply_text(call("verify_manager_pin", R"({"pin":"4321","storedHash":")" + stored + R"("})")), "false");
  // Without a colon there is no salt to hash with, and verify_pin_hash returns false. To the page
  // this is a wrong PIN, not an error.
  EXPECT_EQ(reply_text(call("verify_manager_pin", R"({"pin":"1234","storedHash":"no colon"})")), "false");

  // The extra member shows that unknown keys are passed over, not rejected.
  Outcome greeted = call("greet", R"({"name":"Wanjiru","ignored":1})");
  ASSERT_TRUE(greeted.reply && *greeted.reply);
  // The reply is compared with greeting() itself, so the wording can change without touching this
  // test; the next check only asks that the name appears in it.
  EXPECT_EQ(**greeted.reply, json::Value(greeting("Wanjiru")));
  EXPECT_NE(greeting("Wanjiru").find("Wanjiru"), std::string::npos);

  // The folder comes from the application's identifier; a bytes payload does not matter to a
  // command that reads nothing from the page. The data home does not exist yet.
  const test_support::ScratchDir scratch("native-commands");
  const std::filesystem::path data_home = scratch / "data";
  const char* saved = std::getenv("XDG_DATA_HOME");
  // The old value is copied before setenv, which may invalidate the pointer from getenv.
  const std::optional<std::string> saved_xdg = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  const TillApp app{"com.quorvelhq.till", nullptr};
  // The expected text goes through the JSON writer too, so quotes and any escapes match those of
  // the reply.
  const std::string folder = json::to_json(json::Value((data_home / "com.quorvelhq.till").string()));
  EXPECT_EQ(reply_text(call("ensure_app_data_dir", "{}", app)), folder);
  // By now the folder exists, so this call also covers the repeated one, which must answer the
  // same.
  EXPECT_EQ(reply_text(call_args("ensure_app_data_dir", BytesPayload{}, app)), folder);
  EXPECT_TRUE(std::filesystem::is_directory(data_home / "com.quorvelhq.till"));
  // The checks since setenv are all EXPECTs, which do not leave the function, so a failed one does
  // not skip this restoring step.
  if (saved_xdg) {
    ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(DispatchNativeCommand, ReceiptArgumentsReachThePrinter) {
  // The parts shared by the cases. The order id "9f8e7d6c-1234" appears on paper as "9f8e7d6c".
  const Bytes top = INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF;
  // The drawer pulse belongs to the end here because the tender is cash and openDrawer is absent:
  // receipt_request then falls back to comparing the tender with kCashTender. An explicit true or
  // false overrides that comparison either way.
  const Bytes bottom = BOLD_ON + "Total: 3.00 (cash)" + BOLD_OFF + LF + LF + LF + CUT + DRAWER;
  // Amounts are printed with two decimals, so the unit price 1.5 becomes 1.50 and the line total 3
  // becomes 3.00, while the quantity stays a plain 2.
  const Bytes soda = LEFT + LF + "Soda x2 @ 1.50 = 3.00" + LF + LF + "Tax: 0.41" + LF;
  struct Case {
    const char* name;
    std::string arguments;  // printerPort is set per case
    Bytes expected;
  } cases[] = {
      {"object line", std::string(kReceipt), top + soda + bottom},
      {"array line", receipt_with({{"lines", R"([["Soda",2,1.5,3]])"}}), top + soda + bottom},
      {"object line with a further member",
       receipt_with({{"lines", R"([{"unitPrice":1.5,"name":"Soda","lineTotal":3,"quantity":2,"sku":"S-1"}])"}}),
       top + soda + bottom},
      {"null optionals are none", receipt_with({{"header", "null"}, {"footer", "null"}, {"unpaidNotice", "null"}}),
       top + soda + bottom},
      {"integer amounts are numbers", receipt_with({{"taxTotal", "0"}, {"lines", R"([["Soda",1,3,3]])"}}),
       top + LEFT + LF + "Soda x1 @ 3.00 = 3.00" + LF + LF + "Tax: 0.00" + LF + bottom},
      {"openDrawer true after cash", receipt_with({{"openDrawer", "true"}}), top + soda + bottom},
      {"openDrawer null is the tender's rule", receipt_with({{"openDrawer", "null"}}), top + soda + bottom},
      {"openDrawer false: a reprint of a cash sale without the pulse", receipt_with({{"openDrawer", "false"}}),
       top + soda + BOLD_ON + "Total: 3.00 (cash)" + BOLD_OFF + LF + LF + LF + CUT},
      {"openDrawer true after another tender", receipt_with({{"tenderType", R"("mpesa")"}, {"openDrawer", "true"}}),
       top + soda + BOLD_ON + "Total: 3.00 (mpesa)" + BOLD_OFF + LF + LF + LF + CUT + DRAWER},
      {"header, footer and notice",
       receipt_with(
           {{"tenderType", R"("credit")"}, {"header", R"("H")"}, {"footer", R"("F")"}, {"unpaidNotice", R"("N")"}}),
       top + "H" + LF + soda + BOLD_ON + "Total: 3.00 (credit)" + BOLD_OFF + LF + CENTRE + BOLD_ON + "N" + BOLD_OFF +
           LF + LEFT + LF + CENTRE + "F" + LF + LF + LF + CUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new printer for each case keeps the bytes of one receipt apart from those of the next.
    PrinterStandIn printer;
    json::Value arguments = parse(c.arguments);
    // The port is known only once the printer is there, so it replaces the 9 from kReceipt in the
    // parsed arguments.
    arguments.object().insert_or_assign("printerPort", json::Value(printer.port()));
    // No synchronisation is passed to this call: printing does not depend on it.
    EXPECT_EQ(reply_text(call_args("print_receipt", std::move(arguments))), "null");
    // Both sides go through readable(), so a mismatch is reported in that form and not as raw
    // control bytes.
    EXPECT_EQ(readable(printer.received()), readable(c.expected));
  }

  PrinterStandIn drawer;
  EXPECT_EQ(reply_text(call("kick_cash_drawer",
                            R"({"printerHost":"127.0.0.1","printerPort":)" + std::to_string(drawer.port()) + "}")),
            "null");
  // The pulse is all that may arrive, with no initialising, text or cut around it.
  EXPECT_EQ(readable(drawer.received()), readable(DRAWER));

  // 65535 is a port like any other: the call gets past its arguments to the connect.
  Outcome top_port = call("kick_cash_drawer", R"({"printerHost":"127.0.0.1","printerPort":65535})");
  // The next line dereferences the reply, so the test has to stop here if none came.
  ASSERT_TRUE(top_port.reply.has_value());
  // Something may be listening on that port on the machine running the test, so success is
  // accepted. On failure only the beginning is compared, because the rest is the system's own
  // error text.
  if (!*top_port.reply) {
    EXPECT_EQ(top_port.reply->error().rfind("connect to 127.0.0.1:65535 failed: ", 0), 0u) << top_port.reply->error();
  }
}

TEST(DispatchNativeCommand, SynchronisationCommandsRunAsTasks) {
  auto sync = std::make_shared<RecordingSync>();
  const TillApp app{"com.quorvelhq.till", sync};
  // Each case pairs the arguments with the store id that the body should see. Absent and null must
  // both arrive as nullopt; -5 and the largest signed 64-bit value must arrive unchanged.
  struct Case {
    std::string arguments;
    std::optional<std::int64_t> store_id;
  } cases[] = {
      {R"({"nativeHandle":1,"apiBaseUrl":"https://api","ostrelUrl":"https://sync","payloadToken":"jwt"})",
       std::nullopt},
      {R"({"nativeHandle":1,"apiBaseUrl":"https://api","ostrelUrl":"https://sync","payloadToken":"jwt","storeId":null})",
       std::nullopt},
      {R"({"nativeHandle":1,"apiBaseUrl":"https://api","ostrelUrl":"https://sync","payloadToken":"jwt","storeId":-5})",
       -5},
      {R"({"nativeHandle":1,"apiBaseUrl":"https://api","ostrelUrl":"https://sync","payloadToken":"jwt","storeId":9223372036854775807})",
       9223372036854775807},
  };
  // Each call waits for its reply before the next is made, so the recorded order is the order of
  // the cases, and the comparison by index below depends on that.
  for (const Case& c : cases) EXPECT_EQ(reply_text(call("ostrel_connect", c.arguments, app)), "null") << c.arguments;
  std::vector<OstrelConnectArgs> connects = sync->connects();
  // The index also runs over cases, so a differing count must end the test before the loop.
  ASSERT_EQ(connects.size(), std::size(cases));
  for (std::size_t i = 0; i < connects.size(); ++i) {
    EXPECT_EQ(connects[i], (OstrelConnectArgs{1, "https://api", "https://sync", "jwt", cases[i].store_id}));
  }

  // The body's failure text reaches the page unchanged.
  EXPECT_EQ(
      reply_text(call("ostrel_connect", R"({"nativeHandle":7,"apiBaseUrl":"","ostrelUrl":"","payloadToken":""})", app)),
      "ERR: Handle 7 is not valid for the caller.");

  // This is 2^64 - 1, the largest handle there is. Passing it through a signed integer or a double
  // would change it; one more is rejected as a floating point number in the argument test.
  EXPECT_EQ(reply_text(call("ostrel_disconnect", R"({"nativeHandle":18446744073709551615})", app)), "null");
  // The comparison covers the whole list, so it also shows that the body ran exactly once.
  EXPECT_EQ(sync->disconnects(), std::vector<std::uint64_t>{18446744073709551615ull});

  EXPECT_EQ(reply_text(call("ostrel_update_token", R"({"nativeHandle":3,"payloadToken":"new"})", app)), "null");
  EXPECT_EQ(sync->token(), "new");
  // A complete set of arguments with an unknown handle gets past the reading and fails in the
  // body, whose text comes back without the "invalid args" wording.
  EXPECT_EQ(reply_text(call("ostrel_update_token", R"({"nativeHandle":4,"payloadToken":"new"})", app)),
            "ERR: no connector registered for handle 4");
}

TEST(DispatchNativeCommand, ConnectAnswersTheShellBeforeItsTaskEnds) {
  auto sync = std::make_shared<RecordingSync>();
  // This comes before the dispatch, since the task may start at once and would otherwise run
  // through without waiting.
  sync->hold_connects();
  const TillApp app{"com.quorvelhq.till", sync};
  // call_args would sit waiting for the reply, and this test has to act between the dispatch and
  // the reply, so it builds the invocation itself.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  std::future<CommandReply> reply = promise->get_future();
  NativeInvocation invocation{"ostrel_connect",
                              parse(R"({"nativeHandle":2,"apiBaseUrl":"a","ostrelUrl":"o","payloadToken":"t"})"),
                              [promise](CommandReply r) { promise->set_value(std::move(r)); }};
  // The dispatch returns although the body is held, so accepting the command does not wait for its
  // end. A dispatcher that ran the body to its end here would block for good.
  ASSERT_TRUE(dispatch_native_command(invocation, app));
  // The task is under way (it has recorded its arguments) but cannot finish until released.
  for (int i = 0; i < 1000 && sync->connects().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop before this gives the task up to 1000 waits of 5 ms, about five seconds. If it ran
  // out, the check fails here and not with a confusing error later.
  ASSERT_EQ(sync->connects().size(), 1u);
  // No reply may arrive while the body is held. A short wait is enough, since a reply sent too
  // early would already be there or follow shortly.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  sync->release_connects();
  // The time limit turns a release that never reaches the task into a failed check instead of a
  // test that hangs.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(reply.get().has_value());
}

// An application may come without synchronisation, shown by a null pointer. The three commands are
// still handled and reply with one fixed text, so the page gets an error it can show and not
// silence.
TEST(DispatchNativeCommand, WithoutSynchronisationTheCommandsSaySo) {
  const TillApp app{"com.quorvelhq.till", nullptr};
  const std::string unavailable = "ERR: " + std::string(kSyncUnavailable);
  EXPECT_EQ(reply_text(call("ostrel_connect",
                            R"({"nativeHandle":1,"apiBaseUrl":"a","ostrelUrl":"o","payloadToken":"t"})", app)),
            unavailable);
  EXPECT_EQ(reply_text(call("ostrel_disconnect", R"({"nativeHandle":1})", app)), unavailable);
  // This command's body is a plain function and not a task, so it needs the null check on a path
  // of its own.
  EXPECT_EQ(reply_text(call("ostrel_update_token", R"({"nativeHandle":1,"payloadToken":"t"})", app)), unavailable);
  // Arguments are still read first.
  EXPECT_EQ(
      reply_text(call("ostrel_disconnect", R"({"nativeHandle":"1"})", app)),
      R"(ERR: invalid args `nativeHandle` for command `ostrel_disconnect`: invalid type: string "1", expected uint64_t)");
}

}  // namespace
}  // namespace quorvel
