// till-cmd as a developer runs it: a real process, its output and its exit status.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "escpos/testing/receipt_bytes.hpp"
#include "quorvel/testing/printer_stand_in.hpp"

namespace {

struct ToolRun {
  std::string output;
  int status = -1;
};

// Runs till-cmd with `arguments` (already quoted for the shell) and `input` on standard input.
ToolRun till_cmd(const std::string& arguments, const std::string& input = "") {
  // `input` is put between single quotes, so it must not contain one itself. The redirection adds
  // standard error to the captured text, which is compared as a whole.
  const std::string line = "printf '%s' '" + input + "' | " TILL_CMD_PATH " " + arguments + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  ToolRun run;
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  // A pipeline's status is that of its last command, so this is till-cmd's and not printf's.
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(TillCmd, PrintsRepliesAndRejections) {
  struct Case {
    std::string arguments;
    std::string input;
    std::string output;
    int status;
  } cases[] = {
      {"verify_manager_pin '{\"pin\":\"1\",\"storedHash\":\"nocolon\"}'", "", "false\n", 0},
      {"verify_manager_pin -",
       "{\"pin\":\"1234\",\"storedHash\":\"s4lt:70e01bb5a3d551c7a058cf1dd5f9099dd0702c0bb3f88a11eb9c42f131f826ece58fee326fa7c124a9eb9301be32b487edb272b574045994dc3815bc655a34ac\"}",
       "true\n", 0},
      {"verify_manager_pin '{\"pin\":1}'", "",
       "ERR: invalid args `pin` for command `verify_manager_pin`: invalid type: integer `1`, expected a string\n", 1},
      {"kick_cash_drawer", "",
       "ERR: invalid args `printerHost` for command `kick_cash_drawer`: command kick_cash_drawer missing required key printerHost\n",
       1},
      {"ostrel_disconnect '{\"nativeHandle\":1}'", "", "ERR: synchronisation is not available in this build\n", 1},
      {"Greet '{}'", "", "ERR: Command Greet not found\n", 1},
      {"greet '{\"name\":1'", "",
       "till-cmd: the arguments are not JSON: EOF while parsing an object at line 1 column 9\n", 2},
      {"", "", "usage: till-cmd <command> [<arguments as JSON> | -]\n", 2},
  };
  // `input` matters to the case whose argument is "-", where the JSON comes from standard input.
  for (const Case& c : cases) {
    ToolRun run = till_cmd(c.arguments, c.input);
    EXPECT_EQ(run.output, c.output) << c.arguments;
    EXPECT_EQ(run.status, c.status) << c.arguments;
  }
}

TEST(TillCmd, DrivesARealPrinter) {
  // Created before the command line is built, which needs its port.
  quorvel::testing::PrinterStandIn printer;
  ToolRun run = till_cmd(
      "kick_cash_drawer '{\"printerHost\":\"127.0.0.1\",\"printerPort\":" + std::to_string(printer.port()) + "}'");
  EXPECT_EQ(run.output, "null\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(escpos::testing::readable(printer.received()), escpos::testing::readable(escpos::testing::DRAWER));
}

}  // namespace
