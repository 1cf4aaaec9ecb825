#include "agent.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "curl_global.hpp"
#include "transfer.hpp"

namespace http::internal {
namespace {

// The longest the agent sleeps in curl_multi_poll. Commands wake it through curl_multi_wakeup and
// curl shortens the wait to its own next timer, so this is only the idle heartbeat.
constexpr int kIdlePollMs = 1000;

[[noreturn]] void fatal(const char* what, int code) {
  std::fprintf(stderr, "http agent: %s failed (%d)\n", what, code);
  std::abort();
}

// How long exit waits for the agents to park: one turn of the loop is short unless curl is stuck in
// a call, and a stuck agent must not keep the process from ending.
constexpr std::chrono::seconds kExitGrace{2};

// The live agents, for the exit hook. Leaked, so that it is still there while exit runs.
struct LiveAgents {
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_set<Agent*> agents;  // guarded by mutex
  std::size_t ending = 0;             // destructors between leaving `agents` and their join
  bool exiting = false;               // the hook has run; no agent starts any more
};

LiveAgents& live_agents() {
  static LiveAgents* live = new LiveAgents;
  return *live;
}

}  // namespace

void park_agents_at_exit(int status, void* /*unused*/) {
  LiveAgents& live = live_agents();
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  // Held throughout: a destructor that runs meanwhile waits here, and then finds `exiting` set.
  std::unique_lock lock(live.mutex);
  live.exiting = true;
  bool all_parked = true;
  for (Agent* agent : live.agents) all_parked = agent->park_until(deadline) && all_parked;
  // An agent whose destructor had already begun is ending on its own; let it finish with curl.
  all_parked = live.changed.wait_until(lock, deadline, [&] { return live.ending == 0; }) && all_parked;
  if (!all_parked) {
    // The rest of exit would free what that thread is using (OpenSSL's clean-up comes next): end
    // here instead, as exit would have, with what the program wrote on its way.
    std::fflush(nullptr);
    ::_exit(status);
  }
}

bool Agent::park_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    park_ = true;
  }
  curl_multi_wakeup(multi_);
  std::unique_lock lock(mutex_);
  return parked_changed_.wait_until(lock, deadline, [&] { return parked_; });
}

void Agent::park_if_asked(std::unique_lock<std::mutex>& lock) {
  if (!park_) return;
  parked_ = true;
  parked_changed_.notify_all();
  // Never woken: the process is ending around this thread, which must not touch curl again.
  parked_changed_.wait(lock, [] { return false; });
}

std::expected<std::shared_ptr<Agent>, Error> Agent::start(AgentSettings settings) {
  if (auto ready = ensure_curl_global(); !ready) return std::unexpected(ready.error());
  LiveAgents& live = live_agents();
  std::lock_guard live_lock(live.mutex);
  if (live.exiting) return std::unexpected(Error(ErrorKind::kShutdown, "The HTTP client shut down"));
  CURLM* multi = curl_multi_init();
  CURLSH* share = curl_share_init();
  if (multi == nullptr || share == nullptr) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    return std::unexpected(Error(ErrorKind::kShutdown, "Could not create the curl handles"));
  }
  // No lock callbacks: every handle that uses the share lives on the agent thread. The multi and
  // share handles are made here and freed in the destructor after the join, so at any time exactly
  // one thread uses them, which is all curl asks.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  auto agent = std::shared_ptr<Agent>(new Agent(std::move(settings), multi, share));
  live.agents.insert(agent.get());
  return agent;
}

Agent::Agent(AgentSettings settings, CURLM* multi, CURLSH* share)
    : settings_(std::move(settings)), multi_(multi), share_(share), thread_([this] { run(); }) {}

Agent::~Agent() {
  LiveAgents& live = live_agents();
  {
    std::lock_guard live_lock(live.mutex);
    live.agents.erase(this);
    if (live.exiting) {
      // Parked by the hook (or stuck past its grace): curl and OpenSSL may be gone already.
      thread_.detach();
      return;
    }
    ++live.ending;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  // The thread has removed and freed every easy handle, so the share is no longer in use.
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
  std::lock_guard live_lock(live.mutex);
  --live.ending;
  live.changed.notify_all();
}

std::uint64_t Agent::submit(std::shared_ptr<TransferState> state, PreparedRequest request) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  post(Start{id, std::move(state), std::move(request)});
  return id;
}

void Agent::abort(std::uint64_t id) { post(Abort{id}); }

void Agent::resume(std::uint64_t id) { post(Resume{id}); }

void Agent::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void Agent::start_transfer(Start& start) {
  auto transfer = Transfer::create(start.id, start.state, std::move(start.request), settings_, share_);
  if (!transfer) {
    start.state->finish(transfer.error());
    return;
  }
  const CURLMcode added = curl_multi_add_handle(multi_, (*transfer)->easy());
  if (added != CURLM_OK) {
    start.state->finish(Error(ErrorKind::kTransport, curl_multi_strerror(added)));
    return;
  }
  transfers_.emplace(start.id, std::move(*transfer));
}

void Agent::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    // The result must be read before the handle is removed: removal invalidates the message.
    const CURLcode result = message->data.result;
    curl_multi_remove_handle(multi_, transfer->easy());
    transfer->complete(result);
    transfers_.erase(transfer->id());
  }
}

void Agent::run() {
  while (true) {
    std::vector<Command> batch;
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      park_if_asked(lock);
      batch.swap(commands_);
      stop = stopping_;
    }
    for (Command& command : batch) {
      if (auto* start = std::get_if<Start>(&command)) {
        start_transfer(*start);
      } else if (auto* abort = std::get_if<Abort>(&command)) {
        // Removing an unfinished transfer makes curl close its connection rather than return it
        // to the cache: the server sees the socket close now.
        if (auto found = transfers_.find(abort->id); found != transfers_.end()) {
          curl_multi_remove_handle(multi_, found->second->easy());
          transfers_.erase(found);
        }
      } else if (auto* resume = std::get_if<Resume>(&command)) {
        if (auto found = transfers_.find(resume->id); found != transfers_.end()) {
          // May run the write callback right here with the data curl held back.
          curl_easy_pause(found->second->easy(), CURLPAUSE_CONT);
        }
      }
    }
    if (stop) break;

    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_, &running);
    if (performed != CURLM_OK) fatal("curl_multi_perform", performed);
    finish_done_transfers();
    const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    if (polled != CURLM_OK) fatal("curl_multi_poll", polled);
  }

  for (auto& [id, transfer] : transfers_) {
    curl_multi_remove_handle(multi_, transfer->easy());
    transfer->cancel(Error(ErrorKind::kShutdown, "The HTTP client shut down"));
  }
  transfers_.clear();
}

}  // namespace http::internal
