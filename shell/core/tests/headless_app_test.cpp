// The headless application: replies that come later from other threads, captured emissions, and
// retirements reaching the plugins' hooks.
#include "test_support/shell/headless_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

namespace shell {
inline void PrintTo(const Reply::Outcome& o, std::ostream* os) { *os << (o.ok ? "ok " : "error ") << o.json; }
}  // namespace shell

namespace test_support {
inline void PrintTo(const Emission& e, std::ostream* os) {
  *os << e.event << " to " << e.document << ": " << e.payload_json;
}

namespace {

using namespace std::chrono_literals;
using shell::Reply;

// A plugin whose commands answer on threads of their own: "later" with its arguments once the test
// lets it, "announce" by emitting its arguments as "toy-said" first. Its hook notes each retired
// document and whether it ran on the main thread.
class Toy {
 public:
  ~Toy() {
    release();
    for (std::thread& t : threads_) t.join();
  }

  shell::Plugin plugin() {
    return shell::PluginBuilder("toy")
        .invoke_handler([this](shell::Invocation& call) { return handle(call); })
        .on_document_retired([this](const shell::AppHandle& app, const std::string& tag) {
          std::lock_guard lock(mutex_);
          retired_.push_back(tag + (app.on_main_thread() ? "" : " (not on the main thread)"));
        })
        .build();
  }

  void release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }
  std::vector<std::string> retired() {
    std::lock_guard lock(mutex_);
    return retired_;
  }

 private:
  bool handle(shell::Invocation& call) {
    if (call.plugin_command() == "later") {
      threads_.emplace_back([released = released_, reply = std::move(call.reply), args = call.args]() mutable {
        released.wait();
        std::move(reply).resolve(args);
      });
      return true;
    }
    if (call.plugin_command() == "announce") {
      threads_.emplace_back([app = call.app, reply = std::move(call.reply), args = call.args]() mutable {
        app.emit("toy-said", args);
        std::move(reply).resolve_null();
      });
      return true;
    }
    return false;
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
  std::vector<std::thread> threads_;  // main thread only
  std::mutex mutex_;
  std::vector<std::string> retired_;  // guarded by mutex_
};

class HeadlessAppTest : public ::testing::Test {
 protected:
  Toy toy_;
  HeadlessApp app_{{toy_.plugin()}, {.commands = {"plugin:toy|later", "plugin:toy|announce", "plugin:toy|other"}}};
};

TEST_F(HeadlessAppTest, AReplyGivenLaterOnAnotherThreadReachesTheWaitingTest) {
  PendingReply pending = app_.start_invoke("doc", "plugin:toy|later", R"({"n":[1.50]})");
  EXPECT_EQ(pending.wait(50ms), std::nullopt);
  EXPECT_FALSE(pending.answered());
  toy_.release();
  EXPECT_EQ(pending.wait(), (Reply::Outcome{true, R"({"n":[1.50]})"}));
  EXPECT_TRUE(pending.answered());

  // The shell's own answers come through the same way.
  struct Case {
    std::string command;
    Reply::Outcome expected;
  };
  const Case cases[] = {
      {"plugin:toy|other", {false, R"("Command plugin:toy|other is not supported by this shell")"}},
      {"plugin:toy|secret", {false, R"("Command plugin:toy|secret not allowed by ACL")"}},
      {"plugin:app|version", {false, R"("Command plugin:app|version not allowed by ACL")"}},
  };
  for (const Case& c : cases) EXPECT_EQ(app_.invoke("doc", c.command), c.expected) << c.command;
}

TEST_F(HeadlessAppTest, EmissionsReachTheListenersOfLiveDocumentsOnly) {
  ASSERT_TRUE(app_.listen("doc-1", "toy-said"));
  ASSERT_TRUE(app_.listen("doc-1", "toy-said"));  // one delivery per document, however many listen
  ASSERT_TRUE(app_.listen("doc-2", "other"));
  EXPECT_EQ(app_.listen("doc-2", "not valid"),
            std::unexpected(std::string(R"("invalid args `event` for command `listen`: invalid event name: only )"
                                        R"(ASCII letters, digits, `-`, `/`, `:` and `_` are allowed")")));
  ASSERT_EQ(app_.invoke("doc-2", "plugin:toy|announce", R"({"b":1, "a":"x"})"), (Reply::Outcome{true, "null"}));
  EXPECT_THAT(app_.wait_for_emissions(1), ::testing::ElementsAre(Emission{"toy-said", "doc-1", R"({"b":1, "a":"x"})"}));

  EXPECT_EQ(app_.retire("doc-3"), (std::vector<std::string>{"doc-1", "doc-2", "doc-3"}));
  EXPECT_EQ(toy_.retired(), (std::vector<std::string>{"doc-1", "doc-2", "doc-3"}));

  // A listen of a retired document still in flight gets an id and hears nothing.
  ASSERT_TRUE(app_.listen("doc-1", "toy-said"));
  ASSERT_TRUE(app_.listen("doc-4", "toy-said"));
  ASSERT_EQ(app_.invoke("doc-4", "plugin:toy|announce", "2"), (Reply::Outcome{true, "null"}));
  app_.settle();
  EXPECT_THAT(app_.emissions(), ::testing::ElementsAre(Emission{"toy-said", "doc-1", R"({"b":1, "a":"x"})"},
                                                       Emission{"toy-said", "doc-4", "2"}));
}

TEST_F(HeadlessAppTest, TheEndOfTheWebProcessRetiresWhatIsLiveOnce) {
  ASSERT_TRUE(app_.invoke("doc-1", "plugin:toy|other"));
  EXPECT_EQ(app_.end_web_process(), std::vector<std::string>{"doc-1"});
  EXPECT_EQ(app_.end_web_process(), std::vector<std::string>{});
  // A retired document named again is not retired again.
  EXPECT_EQ(app_.retire("doc-1"), std::vector<std::string>{});
  ASSERT_TRUE(app_.invoke("doc-2", "plugin:toy|other"));
  EXPECT_EQ(app_.end_web_process(), std::vector<std::string>{"doc-2"});
  EXPECT_EQ(toy_.retired(), (std::vector<std::string>{"doc-1", "doc-2"}));
}

}  // namespace
}  // namespace test_support
