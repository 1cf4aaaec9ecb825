// The curl agent: one thread that owns the client's curl multi handle and every easy handle in it.
//
// libcurl handles are not thread-safe, and the runtime's tasks run on any pool thread, so no task
// touches curl. Tasks talk to the agent through a locked command queue (start, abort, resume) and
// curl_multi_wakeup, which is the one multi call curl allows from another thread; the agent answers
// through each transfer's TransferState. The agent sleeps in curl_multi_poll, which wakes for
// socket activity, curl's own timers and curl_multi_wakeup alike.
//
// One multi handle means one connection cache: successive requests to a server reuse a kept-alive
// connection, and concurrent ones each get their own (HTTP/1.1). The share handle adds the DNS cache
// and TLS session resumption across handles.
//
// Lifetime: the client, every response and every body stream hold the agent by shared_ptr. When
// the last one goes, the destructor tells the thread to stop and joins it; whatever transfers are
// left are removed, which closes their connections.
//
// Exit: a client that is never released (the application keeps its clients for its lifetime) would
// leave its thread inside curl and OpenSSL while the process's exit tears OpenSSL down. An exit hook,
// registered right after curl's global set-up and so run before OpenSSL's own clean-up, parks every
// live agent's thread at its next turn (no curl call after that) and waits up to two seconds for it.
// A parked agent is never cleaned up: its destructor, if it still runs, leaves the thread and the
// handles as they are. No agent starts after that. An agent that has not parked by then (a turn that
// takes longer on a loaded machine: a handshake, the CA store read) is still inside curl or OpenSSL,
// so the process ends there and then, with its exit status, and nothing is torn down under it.

#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http/error.hpp"
#include "http/proxy.hpp"
#include "prepared_request.hpp"
#include "transfer_state.hpp"

namespace http::internal {

struct AgentSettings {
  ProxySettings proxy;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{15};
};

class Transfer;

class Agent {
 public:
  static std::expected<std::shared_ptr<Agent>, Error> start(AgentSettings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- Any thread. Commands run on the agent thread in the order given.
  // Returns the transfer's id for abort() and resume().
  std::uint64_t submit(std::shared_ptr<TransferState> state, PreparedRequest request);
  // Stops the transfer and closes its connection unless it already finished. Idempotent.
  void abort(std::uint64_t id);
  // Unpauses a transfer that its reader drained.
  void resume(std::uint64_t id);

 private:
  struct Start {
    std::uint64_t id;
    std::shared_ptr<TransferState> state;
    PreparedRequest request;
  };
  struct Abort {
    std::uint64_t id;
  };
  struct Resume {
    std::uint64_t id;
  };
  using Command = std::variant<Start, Abort, Resume>;

  Agent(AgentSettings settings, CURLM* multi, CURLSH* share);
  friend void park_agents_at_exit(int status, void* unused);
  // The exit hook's side: asks the thread to park and waits for it until `deadline`; whether it did.
  bool park_until(std::chrono::steady_clock::time_point deadline);
  // The thread's side: true once parking was asked for (and then never returns).
  void park_if_asked(std::unique_lock<std::mutex>& lock);
  void post(Command command);
  void run();
  void start_transfer(Start& start);
  void finish_done_transfers();

  const AgentSettings settings_;
  CURLM* const multi_;
  CURLSH* const share_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex mutex_;
  std::vector<Command> commands_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool park_ = false;              // guarded by mutex_
  bool parked_ = false;            // guarded by mutex_
  std::condition_variable parked_changed_;

  // Agent thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;

  std::thread thread_;
};

// The hook itself (curl_global.cpp registers it with on_exit, which hands it the exit status).
void park_agents_at_exit(int status, void* unused);

}  // namespace http::internal
