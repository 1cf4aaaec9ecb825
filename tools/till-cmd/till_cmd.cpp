// till-cmd: runs one of the till's native commands without a window, as the page would call it.
//
//   till-cmd greet '{"name":"Amina"}'
//   till-cmd kick_cash_drawer '{"printerHost":"192.168.1.50","printerPort":9100}'
//   echo '{"pin":"1234","storedHash":"..."}' | till-cmd verify_manager_pin -
//
// The arguments are one JSON text (default {}), or "-" to read it from standard input, which keeps
// a PIN out of the shell's history and the process list. The reply is printed as JSON on standard
// output (exit status 0); a rejected call prints "ERR: <text>" there instead (exit status 1), and
// so does a name that is no command ("Command <name> not found", as the window says). Usage errors
// go to standard error with exit status 2.
//
// The synchronisation commands reach no database here: they read their arguments and then answer
// as the dispatcher does without synchronisation.
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "quorvel/native_commands.hpp"

namespace {

// The identifier of the generated application context, so that ensure_app_data_dir answers the
// folder the till itself uses.
constexpr std::string_view kAppIdentifier = "com.quorvelhq.till";

int usage() {
  std::cerr << "usage: till-cmd <command> [<arguments as JSON> | -]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  const std::string command = argv[1];
  std::string arguments_text = argc == 3 ? argv[2] : "{}";
  if (arguments_text == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    arguments_text = in.str();
  }
  auto arguments = json::parse_value(arguments_text);
  if (!arguments) {
    std::cerr << "till-cmd: the arguments are not JSON: " << arguments.error().display() << "\n";
    return 2;
  }

  auto reply = std::make_shared<std::promise<quorvel::CommandReply>>();
  std::future<quorvel::CommandReply> answer = reply->get_future();
  quorvel::NativeInvocation invocation{command, std::move(*arguments),
                                       [reply](quorvel::CommandReply r) { reply->set_value(std::move(r)); }};
  const quorvel::TillApp app{std::string(kAppIdentifier), nullptr};
  if (!quorvel::dispatch_native_command(invocation, app)) {
    std::cout << "ERR: Command " << command << " not found\n";
    return 1;
  }
  // The asynchronous commands reply from a runtime thread.
  quorvel::CommandReply result = answer.get();
  if (!result) {
    std::cout << "ERR: " << result.error() << "\n";
    return 1;
  }
  std::cout << json::to_json(*result) << "\n";
  return 0;
}
