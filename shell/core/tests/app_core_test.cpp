// Routing of invocations: who may invoke what, which handler answers, and the shell's own plugins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "path_join.hpp"
#include "shell/plugin.hpp"
#include "shell/version.hpp"
#include "test_support/held_queue.hpp"

namespace shell {
// Placed in namespace shell so that GoogleTest finds it by argument-dependent lookup; a failed
// comparison then prints text such as `ok 42` instead of raw bytes.
inline void PrintTo(const Reply::Outcome& o, std::ostream* os) { *os << (o.ok ? "ok " : "error ") << o.json; }
}  // namespace shell

namespace shell::internal {
namespace {

using Outcome = Reply::Outcome;

// Appends to the key's entries, so granting the same key twice leaves two. Without a scope id the
// command runs with a null command scope.
void grant(Acl& acl, const std::string& key, std::optional<std::uint64_t> scope_id = std::nullopt) {
  acl.allowed_commands[key].push_back(ResolvedCommand{ExecutionContext::Local, {"main"}, {}, scope_id});
}

Context test_context() {
  Context context;
  context.identity.product_name = "Quorvel Till";
  context.identity.identifier = "com.quorvelhq.till";
  context.identity.version = SemVer{0, 1, 10};
  // Some of these keys have no handler behind them, such as plugin:nothing|x and
  // plugin:demo|unknown. They are granted so that a call passes the permission check and reaches
  // the refusals of the routing itself. plugin:window|close is left out so that one call fails at
  // the check.
  for (const char* key :
       {"plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:app|shell_version",
        "plugin:app|bundle_type", "plugin:window|title", "plugin:window|is_focused", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:event|emit", "plugin:path|resolve_directory", "plugin:path|join",
        "plugin:menu|new", "plugin:nothing|x", "plugin:demo|echo", "plugin:demo|unknown"}) {
    grant(context.acl, key);
  }
  // The 7 ties the entry to command_scopes[7] below, while the global scope is found by the
  // plugin's name, "demo".
  grant(context.acl, "plugin:demo|scoped", 7);
  context.acl.command_scopes[7] = ResolvedScope{{ScopeEntry{"https://example.com/*"}}, {}};
  context.acl.global_scopes["demo"] = ResolvedScope{{ScopeEntry{"mailto:*"}}, {}};
  return context;
}

// Gives each test a fresh core whose main thread is the test's own thread. Work posted from other
// threads stays in queue_ until the test runs it, and the scripts meant for the page collect in
// scripts_.
class AppCoreTest : public ::testing::Test {
 protected:
  // Plugins are added before this is called, because their set-up hooks run inside core_->start().
  void start(Context context = test_context()) {
    core_->start(std::move(context));
    core_->set_evaluator([this](const std::string& script) { scripts_.push_back(script); });
    core_->set_title_getter([] { return std::string("Quorvel Till"); });
  }

  // Suits handlers that answer before invoke() returns: the reply writes to a local by reference,
  // which would dangle if the answer came later. Tests with a late answer call core_->invoke
  // themselves.
  Outcome call(const std::string& command, const std::string& args = "{}", bool local_origin = true,
               const std::string& document = "doc") {
    std::optional<Outcome> outcome;
    core_->invoke(Caller{"main", "main", local_origin}, document, command, args,
                  Reply(command, [&outcome](Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(outcome.has_value()) << command << " was not answered at once";
    // The expectation above does not stop the test, so a missing answer becomes a default Outcome
    // rather than a read of an empty optional.
    return outcome.value_or(Outcome{});
  }

  // The text is put between quotes as it is, with no JSON escaping, so a message that contains
  // quotes must be passed with its backslashes already in place.
  static Outcome refused(const std::string& text) { return Outcome{false, "\"" + text + "\""}; }
  static Outcome answered(const std::string& json) { return Outcome{true, json}; }

  // Declared before core_, whose initialiser passes the queue on; members are initialised in
  // declaration order.
  std::shared_ptr<test_support::HeldQueue> queue_ = std::make_shared<test_support::HeldQueue>();
  std::shared_ptr<AppCore> core_ = AppCore::create(queue_);
  std::vector<std::string> scripts_;
};

TEST_F(AppCoreTest, EveryInvocationIsCheckedAndRoutedToItsHandler) {
  int app_calls = 0;
  core_->set_app_handler([&app_calls](Invocation& call) {
    ++app_calls;
    // Returning false leaves the call unanswered by this handler, and the core then refuses it as
    // not found, as the `nope` row shows.
    if (call.command != "greet") return false;
    EXPECT_EQ(call.scope.command, nullptr);
    // The arguments are put in as raw text, so the default `{}` gives "Hello, {}!".
    std::move(call.reply).resolve_string("Hello, " + call.args + "!");
    return true;
  });
  core_->add_plugin(PluginBuilder("demo")
                        .invoke_handler([](Invocation& call) {
                          if (call.plugin_command() != "echo") return false;
                          std::move(call.reply).resolve(call.args);
                          return true;
                        })
                        .build());
  start();
  struct Case {
    std::string command;
    bool local_origin;
    Outcome expected;
  };
  // Three refusals are told apart: "not allowed by ACL" when the check fails, "not supported by
  // this shell" when the plugin exists but does not handle the command, and "not found" for an
  // unknown plugin or an application command nobody handles.
  const Case cases[] = {
      {"greet", true, answered(R"("Hello, {}!")")},
      {"nope", true, refused("Command nope not found")},
      // The application's own commands answer only the application's own page.
      {"greet", false, refused("Command greet not allowed by ACL")},
      {"plugin:demo|echo", true, answered("{}")},
      {"plugin:demo|echo", false, refused("Command plugin:demo|echo not allowed by ACL")},
      {"plugin:window|close", true, refused("Command plugin:window|close not allowed by ACL")},
      {"plugin:demo|unknown", true, refused("Command plugin:demo|unknown is not supported by this shell")},
      {"plugin:window|is_focused", true, refused("Command plugin:window|is_focused is not supported by this shell")},
      {"plugin:menu|new", true, refused("Command plugin:menu|new is not supported by this shell")},
      {"plugin:app|bundle_type", true, refused("Command plugin:app|bundle_type is not supported by this shell")},
      {"plugin:nothing|x", true, refused("Command plugin:nothing|x not found")},
      {"plugin:app|version", true, answered(R"("0.1.10")")},
      {"plugin:app|name", true, answered(R"("Quorvel Till")")},
      {"plugin:app|identifier", true, answered(R"("com.quorvelhq.till")")},
      {"plugin:app|shell_version", true, answered("\"" + std::string(kShellVersion) + "\"")},
      {"plugin:window|title", true, answered(R"("Quorvel Till")")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, "{}", c.local_origin), c.expected) << c.command << " local=" << c.local_origin;
  }
  EXPECT_EQ(app_calls, 2);  // greet and nope from our origin; never for another origin
}

TEST_F(AppCoreTest, APluginCommandRunsWithItsEntrysScope) {
  const CommandScope* seen = nullptr;
  CommandScope scope;
  core_->add_plugin(PluginBuilder("demo")
                        .invoke_handler([&scope](Invocation& call) {
                          // The scope holds pointers, so this copy can be read after the call
                          // because the table it points into lives on in the core.
                          scope = call.scope;
                          std::move(call.reply).resolve_null();
                          return true;
                        })
                        .build());
  start();
  ASSERT_EQ(call("plugin:demo|scoped"), answered("null"));
  seen = &scope;
  // Asserted before the dereferences below, since a command without a scope id gets null here.
  ASSERT_NE(seen->command, nullptr);
  ASSERT_EQ(seen->command->allow.size(), 1u);
  EXPECT_EQ(seen->command->allow[0].url, "https://example.com/*");
  ASSERT_NE(seen->global, nullptr);
  EXPECT_EQ(seen->global->allow[0].url, "mailto:*");
}

TEST_F(AppCoreTest, SetUpHooksRunInOrderWhenTheApplicationStartsAndMayManageState) {
  struct First {
    int value;
  };
  std::vector<std::string> order;
  core_->add_plugin(PluginBuilder("one")
                        .setup([&](const AppHandle& app) {
                          order.push_back("one");
                          app.manage(First{42});
                        })
                        .build());
  core_->add_plugin(PluginBuilder("two")
                        .setup([&](const AppHandle& app) {
                          order.push_back("two");
                          // Reading First here shows that state managed by an earlier hook can be
                          // used by a later one within the same start. With the hooks the other
                          // way round, state() would end the process.
                          EXPECT_EQ(app.state<First>().value, 42);
                        })
                        .build());
  // Adding plugins has run no hook yet; the hooks wait for start().
  EXPECT_TRUE(order.empty());
  start();
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(core_->handle().try_state<First>()->value, 42);
  // try_state gives null for a type that is not managed, where state() is fatal, as
  // BrokenRegistrationsAreFatal checks.
  EXPECT_EQ(core_->handle().try_state<std::string>(), nullptr);
}

TEST_F(AppCoreTest, AReplyMayBeAnsweredLaterOnAnotherThread) {
  std::thread worker;
  core_->set_app_handler([&worker](Invocation& call) {
    // The reply is moved into the thread, so the handler can return true, meaning it has taken the
    // call, before any answer exists.
    worker = std::thread([reply = std::move(call.reply)]() mutable { std::move(reply).resolve("true"); });
    return true;
  });
  start();
  std::optional<Outcome> outcome;
  std::thread::id answered_on;
  // Invoked directly because call() would report a failure if the answer had not come by the time
  // invoke() returned.
  core_->invoke(Caller{"main", "main", true}, "doc", "ostrel_connect", "{}", Reply("ostrel_connect", [&](Outcome o) {
                  answered_on = std::this_thread::get_id();
                  outcome = std::move(o);
                }));
  // The join orders the worker's writes to `outcome` and `answered_on` before the reads below,
  // which is why they need no lock.
  worker.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, answered("true"));
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

TEST_F(AppCoreTest, AHandlerThatDropsTheReplyStillAnswersOnce) {
  // The handler claims the call but leaves the reply unused. The error is produced when the reply
  // goes away unanswered, so the page is not left waiting.
  core_->set_app_handler([](Invocation&) { return true; });
  start();
  EXPECT_EQ(call("forgetful"), refused("Command forgetful ended without a reply"));
}

using AppCoreDeathTest = AppCoreTest;

TEST_F(AppCoreDeathTest, BrokenRegistrationsAreFatal) {
  // This style runs the test again in a new process for each death check instead of only forking,
  // which matters in a binary where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(core_->add_plugin(PluginBuilder("event").build()), ::testing::ExitedWithCode(101),
              "plugin name `event` is reserved by the shell");
  // The statement runs in a child process, so the first "ostrel" does not stay registered in the
  // parent's core.
  EXPECT_EXIT(
      {
        core_->add_plugin(PluginBuilder("ostrel").build());
        core_->add_plugin(PluginBuilder("ostrel").build());
      },
      ::testing::ExitedWithCode(101), "plugin `ostrel` is added twice");
  EXPECT_EXIT(core_->add_plugin(PluginBuilder("a|b").build()), ::testing::ExitedWithCode(101),
              "is not a valid plugin name");
  // The type is local to the test, so its printed name carries the enclosing scope; the `.*` in
  // the patterns below allows for that.
  struct ConnectorRegistry {};
  EXPECT_EXIT(
      {
        core_->handle().manage(ConnectorRegistry{});
        core_->handle().manage(ConnectorRegistry{});
      },
      ::testing::ExitedWithCode(101), "state of type .*ConnectorRegistry is managed already");
  // Fails as unmanaged even after the check above, because those manage() calls happened in the
  // child process.
  EXPECT_EXIT(core_->handle().state<ConnectorRegistry>(), ::testing::ExitedWithCode(101),
              "state of type .*ConnectorRegistry is not managed");
}

TEST_F(AppCoreTest, EventsListenedToByThePageAreDeliveredToItsDocument) {
  start();
  // 77 is the page's handler number. The answer is the listener's id, which later comes back
  // paired with it: an id of 5 gives the pairs `[[5,77]]`.
  Outcome listened = call("plugin:event|listen", R"({"event":"demo","target":{"kind":"Any"},"handler":77})");
  ASSERT_TRUE(listened.ok) << listened.json;
  // The payload names `b` before `a`, yet the script below carries `a` first: a payload from the
  // page is parsed and written again with its keys in order.
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"demo","payload":{"b":[1],"a":"x"}})"), answered("null"));
  // Called on the main thread, so it is delivered at once and does not wait in queue_.
  core_->handle().emit("demo", "42");  // the native side emits as well
  ASSERT_EQ(scripts_.size(), 2u);
  EXPECT_THAT(scripts_[0],
              ::testing::HasSubstr(R"(.deliver("doc","demo",[[)" + listened.json + R"(,77]],{"a":"x","b":[1]});)"));
  EXPECT_THAT(scripts_[1], ::testing::EndsWith(",42);"));

  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"demo","eventId":)" + listened.json + "}"), answered("null"));
  // With the listener gone no script is produced, so the count below stays at 2.
  call("plugin:event|emit", R"({"event":"demo"})");
  EXPECT_EQ(scripts_.size(), 2u);
}

// Plugins hear of each document that went away once, whatever retires it: a commit of another
// document, or the end of the web process (after which the reload commits with nothing live).
TEST_F(AppCoreTest, EveryPluginsHookHearsEachRetiredDocumentOnce) {
  std::vector<std::string> heard;  // "{plugin}:{tag}"
  for (std::string name : {"one", "two"}) {
    core_->add_plugin(PluginBuilder(name)
                          .on_document_retired([this, &heard, name](const AppHandle& app, const std::string& tag) {
                            // The hooks run during retire_documents(), on the thread that calls
                            // it, and get a handle to the same core.
                            EXPECT_EQ(app.core(), core_.get());
                            EXPECT_TRUE(app.on_main_thread());
                            heard.push_back(name + ":" + tag);
                          })
                          .build());
  }
  // A plugin without a retirement hook must be passed over without trouble.
  core_->add_plugin(PluginBuilder("quiet").build());
  start();
  struct Step {
    std::vector<std::string> invoking;  // documents that invoke something before the retirement
    std::vector<std::string> retired;
    std::vector<std::string> heard;
  };
  // The steps share one core, so their order matters. In the first, doc-b invokes before doc-a,
  // and doc-a invokes twice, yet doc-a retires first and once. Both plugins hear of doc-a before
  // either hears of doc-b. In the fourth, both documents have retired already, so nothing happens.
  const Step steps[] = {
      {{"doc-b", "doc-a", "doc-a"}, {"doc-a", "doc-b"}, {"one:doc-a", "two:doc-a", "one:doc-b", "two:doc-b"}},
      // An invocation of the old document still in flight does not bring it back.
      {{"doc-a", "doc-c"}, {"doc-c"}, {"one:doc-c", "two:doc-c"}},
      {{}, {}, {}},
      {{"doc-b", "doc-c"}, {}, {}},
      {{"doc-d"}, {"doc-d"}, {"one:doc-d", "two:doc-d"}},
  };
  for (const Step& step : steps) {
    for (const std::string& document : step.invoking) {
      // Calls from a retired document are still answered normally; they just do not count it as
      // live again.
      EXPECT_TRUE(call("plugin:app|version", "{}", true, document).ok);
    }
    // Cleared after the invocations, so the comparison covers what this one retirement caused.
    heard.clear();
    EXPECT_EQ(core_->retire_documents(), step.retired) << ::testing::PrintToString(step.invoking);
    EXPECT_EQ(heard, step.heard) << ::testing::PrintToString(step.invoking);
  }
}

// The page's scripts run on the main thread only: what another thread emits, or the exit it asks
// for, waits in the main-thread queue until the main thread runs it.
TEST_F(AppCoreTest, EmissionsAndExitFromOtherThreadsGoThroughTheMainThreadQueue) {
  start();
  Outcome listened = call("plugin:event|listen", R"({"event":"demo","target":{"kind":"Any"},"handler":5})");
  ASSERT_TRUE(listened.ok) << listened.json;
  int quits = 0;
  core_->set_quit([&quits] { ++quits; });
  std::thread worker([app = core_->handle()] {
    // The core knows its main thread by the thread and not by the handle: the same handle would
    // give true in the test body.
    EXPECT_FALSE(app.on_main_thread());
    app.emit("demo", "1");
    app.exit(3);
  });
  worker.join();
  EXPECT_TRUE(scripts_.empty());
  EXPECT_EQ(quits, 0);
  // Two jobs were held, one for the emission and one for the exit. Running them here plays the
  // part of the main thread's loop.
  EXPECT_EQ(queue_->run_held(), 2u);
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_THAT(scripts_[0], ::testing::EndsWith(",1);"));
  EXPECT_EQ(quits, 1);
  // The status given to exit() is kept in the core, separately from the quit callback, which takes
  // no arguments.
  EXPECT_EQ(core_->exit_status(), 3);
}

TEST_F(AppCoreTest, BadArgumentsOfTheShellsCommandsNameTheKey) {
  start();
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // The rows reach different stages: a missing key, a wrong type, a rejected name, a bad list
  // element, and arguments that are not a record, where no key can be named. The doubled
  // backslashes in the handler row yield `\"x\"`, the escaped form that appears in the JSON
  // answer.
  const Case cases[] = {
      {"plugin:event|listen", R"({"handler":1})",
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"plugin:event|listen", R"({"event":"e","handler":"x"})",
       "invalid args `handler` for command `listen`: invalid type: string \\\"x\\\", expected uint32_t"},
      {"plugin:event|listen", R"({"event":"a b","handler":1})",
       "invalid args `event` for command `listen`: invalid event name: only ASCII letters, digits, `-`, `/`, `:` and `_` are allowed"},
      {"plugin:event|emit", R"({"event":"a.b"})",
       "invalid args `event` for command `emit`: invalid event name: only ASCII letters, digits, `-`, `/`, `:` and `_` are allowed"},
      {"plugin:path|join", R"({"paths":["a",1]})",
       "invalid args `paths` for command `join`: invalid type: integer `1`, expected a string"},
      {"plugin:path|resolve_directory", "[]",
       "invalid args for command `resolve_directory`: expected a record, found sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), refused(c.error)) << c.command << " " << c.args;
}

// Sets the two variables for one scope, restoring them afterwards.
class Environment {
 public:
  // A null argument unsets its variable. Both old values are saved before either is changed.
  Environment(const char* data_home, const char* home) {
    save("XDG_DATA_HOME");
    save("HOME");
    set("XDG_DATA_HOME", data_home);
    set("HOME", home);
  }
  ~Environment() {
    // Runs even when an expectation failed, so later tests see the environment as it was.
    for (auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    // Copied at once, because a later setenv may invalidate the pointer from getenv. nullopt
    // records "was unset", which differs from an empty value.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AppCoreTest, BaseFolder14IsTheApplicationDataFolder) {
  start();
  struct Case {
    const char* data_home;
    const char* home;
    Outcome expected;
  };
  // An absolute XDG_DATA_HOME wins, and its trailing slash is not doubled. Unset, empty or
  // relative, it gives way to `.local/share` under HOME. If HOME is not absolute either, the
  // folder is unknown.
  const Case cases[] = {
      {"/srv/data", "/home/ann", answered(R"("/srv/data/com.quorvelhq.till")")},
      {"/srv/data/", "/home/ann", answered(R"("/srv/data/com.quorvelhq.till")")},
      {nullptr, "/home/ann", answered(R"("/home/ann/.local/share/com.quorvelhq.till")")},
      {"", "/home/ann", answered(R"("/home/ann/.local/share/com.quorvelhq.till")")},
      {"relative/data", "/home/ann", answered(R"("/home/ann/.local/share/com.quorvelhq.till")")},
      {nullptr, nullptr, refused("unknown path")},
      {"relative", "also/relative", refused("unknown path")},
  };
  for (const Case& c : cases) {
    // Built anew for each row and destroyed at the end of it, so one row's variables do not reach
    // the next.
    Environment env(c.data_home, c.home);
    EXPECT_EQ(call("plugin:path|resolve_directory", R"({"directory":14})"), c.expected)
        << (c.data_home ? c.data_home : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  EXPECT_EQ(call("plugin:path|resolve_directory", R"({"directory":3})"),
            refused("base folder 3 is not supported by this shell"));
}

TEST(PathJoin, PartsAreJoinedWithOneSeparatorAndAnAbsolutePartStartsOver) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string joined;
  };
  // The join works on text alone: `..` and `.` are kept as written. Empty parts add no separator,
  // so `a`, ``, `b` gives `a/b`. An absolute part discards what came before it, so `a`, `/abs`,
  // `b` gives `/abs/b`. No parts give an empty string.
  const Case cases[] = {
      {{"/home/ann/.local/share/com.quorvelhq.till", "zentic-desk.db"},
       "/home/ann/.local/share/com.quorvelhq.till/zentic-desk.db"},
      {{"/data/", "db"}, "/data/db"},
      {{"a", "", "b"}, "a/b"},
      {{"a", "/abs", "b"}, "/abs/b"},
      {{"a/../b", "./c"}, "a/../b/./c"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(join_paths(c.parts), c.joined);
}

}  // namespace
}  // namespace shell::internal
