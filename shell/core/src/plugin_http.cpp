// The HTTP plugin: the page's requests, made by the native client.
//
// A request lives in the plugin's resource table under an id the page holds:
//   fetch            checks the URL against the command's scope, stores the request -> its id
//   fetch_send       sends it; when the head is in -> status, statusText, url, headers and the id
//                    of the body (a new entry)
//   fetch_read_body  the next chunk of a body followed by the byte 0, or [1] at its end
//   fetch_cancel     drops a request not sent yet, or aborts one being sent
//   fetch_cancel_body drops a body (the transfer is aborted with it)
// Requests run on the async runtime; their replies reach the page through the main loop. The
// page's "danger" options (certificate and host checks) and "proxy" are ignored: certificates are
// always verified and the proxy comes from the environment, as for every request of the program.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "args.hpp"
#include "http/client.hpp"
#include "json/convert.hpp"
#include "json/writer.hpp"
#include "reason_phrase.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "shell/invocation.hpp"
#include "shell/http_plugin.hpp"
#include "url/url.hpp"

namespace shell {
namespace internal {
namespace {

constexpr std::string_view kCancelled = "Request cancelled";

// A reply that either the task or a cancellation answers, whichever comes first.
class ReplySlot {
 public:
  explicit ReplySlot(Reply reply) : reply_(std::move(reply)) {}
  Reply take() {
    std::lock_guard lock(mutex_);
    return std::move(reply_);
  }

 private:
  std::mutex mutex_;
  Reply reply_;
};

struct PendingRequest {
  http::Request request;
};
struct Sending {
  std::shared_ptr<ReplySlot> reply;
  runtime::JoinHandle<void> task;
};
struct Body {
  runtime::AsyncMutex<http::BodyStream> stream;
  // The read under way, so that dropping the body can answer it.
  std::mutex mutex;
  std::shared_ptr<ReplySlot> reading;
  runtime::JoinHandle<void> read_task;
};
using Resource = std::variant<PendingRequest, Sending, std::shared_ptr<Body>>;

// Managed by the plugin's set-up.
struct HttpResources {
  std::mutex mutex;
  std::optional<http::Client> client;  // made on first use
  std::uint32_t next_id = 1;
  std::unordered_map<std::uint32_t, Resource> table;

  std::uint32_t add(Resource resource) {
    std::lock_guard lock(mutex);
    std::uint32_t id = next_id++;
    table.emplace(id, std::move(resource));
    return id;
  }
};

std::string bytes_with_flag(const http::Bytes& bytes, std::uint8_t flag) {
  std::string json;
  json.reserve(bytes.size() * 4 + 4);
  json.push_back('[');
  char digits[4];
  for (std::uint8_t b : bytes) {
    int n = 0;
    if (b >= 100) digits[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) digits[n++] = static_cast<char>('0' + (b / 10) % 10);
    digits[n++] = static_cast<char>('0' + b % 10);
    json.append(digits, static_cast<std::size_t>(n));
    json.push_back(',');
  }
  json.push_back(static_cast<char>('0' + flag));
  json.push_back(']');
  return json;
}

// Responses without a body by rule: the page does not read one for these statuses.
bool has_body(std::uint16_t status) {
  return status != 101 && status != 103 && status != 204 && status != 205 && status != 304;
}

std::string head_json(const std::string& url, const http::Response& response, std::uint32_t body_id) {
  json::Writer w;
  w.begin_object();
  w.key("status").unsigned_integer(response.status());
  w.key("statusText").string(reason_phrase(response.status()));
  // Redirects are not followed, so the final URL is the request's.
  w.key("url").string(url);
  w.key("headers").begin_array();
  for (const http::Header& header : response.headers()) {
    w.begin_array().string(header.name).string(header.value).end_array();
  }
  w.end_array();
  w.key("rid").unsigned_integer(body_id);
  w.end_object();
  return w.take();
}

runtime::Task<void> send_request(std::shared_ptr<HttpResources> resources, std::uint32_t id, http::Client client,
                                 http::Request request, std::shared_ptr<ReplySlot> slot) {
  std::string url = request.url;
  auto response = co_await client.send(std::move(request));
  {
    std::lock_guard lock(resources->mutex);
    resources->table.erase(id);
  }
  Reply reply = slot->take();
  if (!reply.pending()) co_return;  // cancelled meanwhile
  if (!response) {
    std::move(reply).reject(response.error().message());
    co_return;
  }
  std::uint32_t body_id = 0;
  if (has_body(response->status())) {
    auto body = std::make_shared<Body>();
    body->stream = runtime::AsyncMutex<http::BodyStream>(response->take_body());
    body_id = resources->add(body);
  } else {
    // The page reads no body for these, so nothing is kept for it; the id names no entry.
    std::lock_guard lock(resources->mutex);
    body_id = resources->next_id++;
  }
  std::move(reply).resolve(head_json(url, *response, body_id));
}

runtime::Task<void> read_chunk(std::shared_ptr<HttpResources> resources, std::uint32_t id, std::shared_ptr<Body> body,
                               std::shared_ptr<ReplySlot> slot) {
  auto guard = co_await body->stream.lock();
  auto item = co_await guard->next();
  guard.unlock();
  bool ended = !item || !*item;
  if (ended) {
    std::lock_guard lock(resources->mutex);
    resources->table.erase(id);
  }
  Reply reply = slot->take();
  if (!reply.pending()) co_return;
  if (!item) {
    std::move(reply).resolve("[1]");
  } else if (!*item) {
    std::move(reply).reject(item->error().message());
  } else {
    std::move(reply).resolve(bytes_with_flag(**item, 0));
  }
}

std::expected<http::Request, std::string> read_client_config(const Args& args) {
  auto config = args.object("clientConfig");
  if (!config) return std::unexpected(config.error());
  auto field_error = [&](std::string_view text) { return std::unexpected(args.invalid("clientConfig", text)); };
  http::Request request;
  const json::Value* method = (*config)->find("method");
  const json::Value* url = (*config)->find("url");
  if (method == nullptr) return field_error("missing field `method`");
  if (url == nullptr) return field_error("missing field `url`");
  auto method_text = json::get_string(*method);
  if (!method_text) return field_error(method_text.error().display());
  auto url_text = json::get_string(*url);
  if (!url_text) return field_error(url_text.error().display());
  request.method = std::string(*method_text);
  request.url = std::string(*url_text);
  if (const json::Value* headers = (*config)->find("headers"); headers != nullptr && !headers->is_null()) {
    auto pairs = json::get_array(*headers);
    if (!pairs) return field_error(pairs.error().display());
    for (const json::Value& pair : *pairs) {
      auto items = json::get_array(pair);
      if (!items || items->size() != 2 || (*items)[0].kind() != json::ValueKind::kString ||
          (*items)[1].kind() != json::ValueKind::kString) {
        return field_error("a header must be a pair of texts [name, value]");
      }
      request.headers.push_back({(*items)[0].string(), (*items)[1].string()});
    }
  }
  if (const json::Value* data = (*config)->find("data"); data != nullptr && !data->is_null()) {
    auto bytes = json::get_array(*data);
    if (!bytes) return field_error(bytes.error().display());
    http::Bytes body;
    body.reserve(bytes->size());
    for (const json::Value& b : *bytes) {
      auto byte = json::get_int<std::uint8_t>(b, "a byte");
      if (!byte) return field_error(byte.error().display());
      body.push_back(*byte);
    }
    request.body = std::move(body);
  }
  // maxRedirections, connectTimeout, proxy and danger are not applied (see the top of the file).
  return request;
}

class HttpPlugin {
 public:
  explicit HttpPlugin(std::shared_ptr<HttpResources> resources) : resources_(std::move(resources)) {}

  bool operator()(Invocation& call) const {
    std::string_view command = call.plugin_command();
    using Method = void (HttpPlugin::*)(Invocation&, const Args&) const;
    Method method = command == "fetch"               ? &HttpPlugin::fetch
                    : command == "fetch_send"        ? &HttpPlugin::send
                    : command == "fetch_read_body"   ? &HttpPlugin::read_body
                    : command == "fetch_cancel"      ? &HttpPlugin::cancel
                    : command == "fetch_cancel_body" ? &HttpPlugin::cancel_body
                                                     : nullptr;
    if (method == nullptr) return false;
    auto args = Args::parse(call);
    if (!args) {
      std::move(call.reply).reject(args.error());
      return true;
    }
    (this->*method)(call, *args);
    return true;
  }

 private:
  void fetch(Invocation& call, const Args& args) const {
    auto request = read_client_config(args);
    if (!request) return std::move(call.reply).reject(request.error());
    if (!http_scope_allows(call.scope, request->url)) {
      return std::move(call.reply).reject("url not allowed on the configured scope: " + request->url);
    }
    // What was checked is what is sent: the canonical form, not the page's text, which the client
    // might read differently.
    auto checked = url::parse_url(request->url);
    if (!checked) return std::move(call.reply).reject("url not allowed on the configured scope: " + request->url);
    request->url = checked->serialize();
    if (auto valid = http::validate(*request); !valid) return std::move(call.reply).reject(valid.error().message());
    std::uint32_t id = resources_->add(PendingRequest{std::move(*request)});
    std::move(call.reply).resolve(std::to_string(id));
  }

  void send(Invocation& call, const Args& args) const {
    auto id = args.u32("rid");
    if (!id) return std::move(call.reply).reject(id.error());
    std::unique_lock lock(resources_->mutex);
    auto it = resources_->table.find(*id);
    if (it == resources_->table.end() || !std::holds_alternative<PendingRequest>(it->second)) {
      lock.unlock();
      return std::move(call.reply).reject("no request " + std::to_string(*id) + " waits to be sent");
    }
    if (!resources_->client) {
      auto client = http::Client::create();
      if (!client) {
        lock.unlock();
        return std::move(call.reply).reject(client.error().message());
      }
      resources_->client.emplace(std::move(*client));
    }
    http::Request request = std::move(std::get<PendingRequest>(it->second).request);
    auto slot = std::make_shared<ReplySlot>(std::move(call.reply));
    // Entered before the task starts, so that it finds its own entry to remove.
    it->second = Sending{slot, {}};
    Sending& sending = std::get<Sending>(it->second);
    sending.task = runtime::spawn(send_request(resources_, *id, *resources_->client, std::move(request), slot));
  }

  void read_body(Invocation& call, const Args& args) const {
    auto id = args.u32("rid");
    if (!id) return std::move(call.reply).reject(id.error());
    std::shared_ptr<Body> body;
    {
      std::lock_guard lock(resources_->mutex);
      auto it = resources_->table.find(*id);
      if (it != resources_->table.end() && std::holds_alternative<std::shared_ptr<Body>>(it->second)) {
        body = std::get<std::shared_ptr<Body>>(it->second);
      }
    }
    if (!body) return std::move(call.reply).reject("no response body " + std::to_string(*id));
    auto slot = std::make_shared<ReplySlot>(std::move(call.reply));
    std::lock_guard lock(body->mutex);
    body->reading = slot;
    body->read_task = runtime::spawn(read_chunk(resources_, *id, body, slot));
  }

  void cancel(Invocation& call, const Args& args) const {
    auto id = args.u32("rid");
    if (!id) return std::move(call.reply).reject(id.error());
    std::shared_ptr<ReplySlot> answering;
    runtime::JoinHandle<void> task;
    {
      std::lock_guard lock(resources_->mutex);
      auto it = resources_->table.find(*id);
      if (it != resources_->table.end()) {
        if (auto* sending = std::get_if<Sending>(&it->second)) {
          answering = sending->reply;
          task = std::move(sending->task);
          resources_->table.erase(it);
        } else if (std::holds_alternative<PendingRequest>(it->second)) {
          resources_->table.erase(it);
        }
      }
    }
    if (answering) {
      if (Reply reply = answering->take(); reply.pending()) std::move(reply).reject(kCancelled);
    }
    if (task.valid()) task.abort();
    std::move(call.reply).resolve_null();
  }

  void cancel_body(Invocation& call, const Args& args) const {
    auto id = args.u32("rid");
    if (!id) return std::move(call.reply).reject(id.error());
    std::shared_ptr<Body> body;
    {
      std::lock_guard lock(resources_->mutex);
      auto it = resources_->table.find(*id);
      if (it != resources_->table.end() && std::holds_alternative<std::shared_ptr<Body>>(it->second)) {
        body = std::get<std::shared_ptr<Body>>(it->second);
        resources_->table.erase(it);
      }
    }
    if (body) {
      std::shared_ptr<ReplySlot> reading;
      runtime::JoinHandle<void> task;
      {
        std::lock_guard lock(body->mutex);
        reading = std::move(body->reading);
        task = std::move(body->read_task);
      }
      if (reading) {
        if (Reply reply = reading->take(); reply.pending()) std::move(reply).reject(kCancelled);
      }
      if (task.valid()) task.abort();
      // The stream (and with it the transfer) goes with the last reference: here, or when an
      // aborted read has unwound.
    }
    std::move(call.reply).resolve_null();
  }

  std::shared_ptr<HttpResources> resources_;
};

}  // namespace
}  // namespace internal

Plugin http_plugin() {
  auto resources = std::make_shared<internal::HttpResources>();
  return PluginBuilder("http").invoke_handler(internal::HttpPlugin(resources)).build();
}

}  // namespace shell
