// In-process stand-ins for what the sync client talks to: the service's HTTP side, the app's
// connector, the retry timer, and the engine's ostrel_control on one connection. Each records what
// it was asked, for the test to check afterwards.
//
//   auto http = std::make_shared<ScriptedHttp>();
//   http->script({ScriptedResponse{200, {"{\"checkpoint\":1}\n"}}});  // then: 200s that stay open
//   ScriptedControl control;
//   control.answer = [](sqlite3*, const ControlCall& call) -> ControlAnswer { return {"[]"}; };
//   control.install(writer.connection());
//   ... http->probe().bodies_closed, control.ops() ...
//
// A response body stays open once its chunks are read, as the service keeps a stream open: only
// dropping it ends it. A wait that is to last "for ever" is a day, which no test reaches.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/connector.hpp"
#include "ostrel/database.hpp"
#include "ostrel/error.hpp"
#include "ostrel/http_client.hpp"
#include "runtime/time.hpp"

namespace ostrel::client::testing {

// Waits until the task is dropped; `cancelled` counts the waits that were.
inline runtime::Task<void> wait_until_cancelled(std::atomic<int>& cancelled) {
  struct Watch {
    std::atomic<int>& cancelled;
    bool done = false;
    ~Watch() {
      if (!done) ++cancelled;
    }
  } watch{cancelled};
  co_await runtime::sleep(std::chrono::hours(24));
  watch.done = true;
}

// A request as it reached the scripted client, its body aside (see Probe::posted).
struct SeenRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
};

// What the HTTP side saw. Shared with the bodies, which may be dropped after the client.
struct Probe {
  std::atomic<int> requests{0};
  std::atomic<int> body_reads{0};
  std::atomic<int> bodies_closed{0};
  std::mutex lock;
  std::vector<std::string> posted;  // request bodies in arrival order
  std::vector<SeenRequest> seen;    // the same requests' method, URL and headers
};

class ScriptedBody final : public HttpBodyStream {
 public:
  ScriptedBody(std::vector<std::string> chunks, std::shared_ptr<Probe> probe, bool ends = false)
      : chunks_(std::move(chunks)), probe_(std::move(probe)), ends_(ends) {}
  ~ScriptedBody() override { ++probe_->bodies_closed; }
  runtime::Task<std::optional<Result<http::Bytes>>> next() override {
    ++probe_->body_reads;
    if (next_ < chunks_.size()) {
      const std::string& chunk = chunks_[next_++];
      http::Bytes bytes(chunk.begin(), chunk.end());
      co_return Result<http::Bytes>(std::move(bytes));
    }
    if (ends_) co_return std::nullopt;
    co_await runtime::sleep(std::chrono::hours(24));
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::shared_ptr<Probe> probe_;
  bool ends_;
};

// With `ends` the body ends after its chunks, as a short reply does; `content_length` is what the
// response head declares, whatever the chunks hold.
struct ScriptedResponse {
  std::uint16_t status = 200;
  std::vector<std::string> chunks;
  bool ends = false;
  std::optional<std::uint64_t> content_length = std::nullopt;
};

// Answers a request whose body was given to script_for with that response, whenever it comes; any
// other from script() in order; past its end, with a 200 and no chunks. `on_send` (set before the
// client is used) runs on each request before it is answered, as something happening meanwhile.
class ScriptedHttp final : public HttpClient {
 public:
  explicit ScriptedHttp(std::shared_ptr<Probe> probe = std::make_shared<Probe>()) : probe_(std::move(probe)) {}
  void script(std::vector<ScriptedResponse> responses) {
    std::lock_guard guard(lock_);
    script_.assign(responses.begin(), responses.end());
  }
  void script_for(std::string body, ScriptedResponse response) {
    std::lock_guard guard(lock_);
    by_body_.emplace(std::move(body), std::move(response));
  }
  Probe& probe() const { return *probe_; }

  runtime::Task<Result<HttpResponse>> send_request(HttpRequest request) const override {
    ScriptedResponse next;
    const std::string posted = request.body ? std::string(request.body->begin(), request.body->end()) : "";
    {
      std::lock_guard guard(lock_);
      if (auto found = by_body_.find(posted); found != by_body_.end()) {
        next = found->second;
      } else if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    {
      std::lock_guard guard(probe_->lock);
      probe_->posted.push_back(posted);
      probe_->seen.push_back(SeenRequest{request.method, request.url, request.headers, request.body.has_value()});
    }
    ++probe_->requests;
    if (on_send) on_send();
    HttpResponse response;
    response.status = next.status;
    response.content_type = "application/x-ndjson";
    response.content_length = next.content_length;
    response.body = std::make_unique<ScriptedBody>(std::move(next.chunks), probe_, next.ends);
    co_return response;
  }

  std::function<void()> on_send;

 private:
  std::shared_ptr<Probe> probe_;
  mutable std::mutex lock_;
  mutable std::deque<ScriptedResponse> script_;
  std::map<std::string, ScriptedResponse> by_body_;
};

// Counts its calls and hands out fixed credentials; with `hang` a call waits until it is cancelled
// (with `hang_once` only the next call),
// with `failure` (set before the connector is used) it fails so. upload_data counts its calls in
// `uploads` and runs `upload` (set before use) when there is one, else succeeds at once.
class ScriptedConnector final : public BackendConnector {
 public:
  runtime::Task<Result<SyncCredentials>> fetch_sync_credentials() override {
    ++calls;
    if (hang || hang_once.exchange(false)) co_await wait_until_cancelled(cancelled);
    if (failure) co_return std::unexpected(*failure);
    co_return SyncCredentials("https://sync.example.test/", "secret-token");
  }
  runtime::Task<Status> upload_data() override {
    ++uploads;
    if (!upload) co_return Status();
    runtime::Task<Status> uploading = upload();
    co_return co_await std::move(uploading);
  }

  std::atomic<int> calls{0};
  std::atomic<bool> hang{false};
  std::atomic<bool> hang_once{false};  // the next call alone hangs
  std::atomic<int> cancelled{0};
  std::optional<OstrelError> failure;
  std::atomic<int> uploads{0};
  std::function<runtime::Task<Status>()> upload;
};

// Counts its sleeps, each of which must be `delay`; with `gated` a sleep lasts until it is cancelled,
// otherwise it ends at once.
class RecordingTimer final : public Timer {
 public:
  explicit RecordingTimer(std::chrono::nanoseconds delay) : delay_(delay) {}
  runtime::Task<void> sleep(std::chrono::nanoseconds duration) const override {
    ++sleeps;
    EXPECT_EQ(duration, delay_);
    if (gated) co_await wait_until_cancelled(cancelled);
  }
  mutable std::atomic<int> sleeps{0};
  mutable std::atomic<int> cancelled{0};
  std::atomic<bool> gated{false};

 private:
  std::chrono::nanoseconds delay_;
};

// One call of ostrel_control as the engine would have received it.
struct ControlCall {
  std::string op;
  int payload_type = SQLITE_NULL;
  std::string payload;
  int start_number = 0;  // for a "start": which one since the install, from 1
};

// NULL unless `text`; `error` makes it an SQL error instead.
struct ControlAnswer {
  std::optional<std::string> text;
  bool error = false;
};

// An ostrel_control of the test's own on one connection: every call is recorded, then answered by
// `answer`. REQUIRES: it outlives the connection's last call; `calls` is read unlocked only while
// no call can come.
struct ScriptedControl {
  std::function<ControlAnswer(sqlite3*, const ControlCall&)> answer;
  std::mutex lock;
  std::vector<ControlCall> calls;
  int starts = 0;

  void install(sqlite3* db) {
    ASSERT_EQ(
        sqlite3_create_function(db, "ostrel_control", 2, SQLITE_UTF8, this, &ScriptedControl::invoke, nullptr, nullptr),
        SQLITE_OK);
  }
  std::vector<std::string> ops() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const ControlCall& c : calls) out.push_back(c.op);
    return out;
  }
  std::size_t count(std::string_view op) {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (const ControlCall& c : calls) n += c.op == op ? 1 : 0;
    return n;
  }

 private:
  static void invoke(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<ScriptedControl*>(sqlite3_user_data(ctx));
    ControlCall call;
    call.op = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    call.payload_type = sqlite3_value_type(argv[1]);
    if (call.payload_type != SQLITE_NULL) {
      const void* bytes = call.payload_type == SQLITE_BLOB ? sqlite3_value_blob(argv[1]) : sqlite3_value_text(argv[1]);
      call.payload.assign(static_cast<const char*>(bytes), sqlite3_value_bytes(argv[1]));
    }
    {
      std::lock_guard guard(self->lock);
      if (call.op == "start") call.start_number = ++self->starts;
      self->calls.push_back(call);
    }
    ControlAnswer a = self->answer(sqlite3_context_db_handle(ctx), call);
    if (a.error) {
      sqlite3_result_error(ctx, "refused by the engine", -1);
    } else if (a.text) {
      sqlite3_result_text(ctx, a.text->data(), static_cast<int>(a.text->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_result_null(ctx);
    }
  }
};

}  // namespace ostrel::client::testing
