// The HTTP client of the till: HTTP/1.1 over TCP or TLS, for the sync client and the connector.
//
// A Client is a handle; copies share one agent thread that runs every transfer, one connection
// cache (successive requests to a server reuse a kept-alive connection) and one TLS session cache.
// It is safe to use from any thread and any number of tasks at once: a long streaming download and
// short requests run side by side. The agent stops, and its thread is joined, when the last Client
// copy, Response and BodyStream are gone.
//
//   auto client = http::Client::create();
//   if (!client) return client.error();
//   auto response = co_await client->send(http::Request("GET", url, headers));
//   if (!response) return response.error();        // no head: connect, TLS, protocol, hang-up
//   if (response->status() == 401) ...             // any status is a response
//   auto body = co_await http::read_all(response->take_body());
//
// TLS is verified against the system's CA store. Proxies come from the environment (see
// http/proxy.hpp). Redirects are not followed: a 3xx is returned like any other response. There is
// no time limit on a request, only on connecting; TCP keep-alive ends a transfer whose peer died.

#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "http/error.hpp"
#include "http/proxy.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime/executor.hpp"

namespace http {

namespace internal {
class Agent;
}

struct ClientOptions {
  // Absent: read from the environment when the client is created.
  std::optional<ProxySettings> proxy{};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{15};
  // About how many body bytes a transfer buffers for a reader that does not keep up before it is
  // paused.
  std::size_t body_buffer_limit = 256 * 1024;
};

class Client {
 public:
  // Starts the agent thread.
  static std::expected<Client, Error> create(ClientOptions options = {});

  // Sends the request and completes when the response head is in: a Response for any status, or
  // an error. A request that fails validate() fails here before anything is sent. Cancelling the
  // task that awaits this aborts the transfer and closes its connection.
  runtime::Task<std::expected<Response, Error>> send(Request request) const;

 private:
  Client(std::shared_ptr<internal::Agent> agent, std::size_t body_buffer_limit);

  std::shared_ptr<internal::Agent> agent_;
  std::size_t body_buffer_limit_;
};

}  // namespace http
