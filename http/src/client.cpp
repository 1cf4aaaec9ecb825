#include "http/client.hpp"

#include <utility>

#include "agent.hpp"
#include "prepared_request.hpp"
#include "transfer_handle.hpp"
#include "transfer_state.hpp"

namespace http {
namespace {

// A free coroutine with its arguments by value: the task may run after the Client that made it is
// gone, and the agent must live as long as the transfer does.
runtime::Task<std::expected<Response, Error>> send_with(std::shared_ptr<internal::Agent> agent,
                                                        std::size_t body_buffer_limit, Request request) {
  auto prepared = internal::prepare(std::move(request));
  if (!prepared) co_return std::unexpected(prepared.error());

  auto state = std::make_shared<internal::TransferState>(body_buffer_limit);
  const std::uint64_t id = agent->submit(state, std::move(*prepared));
  // From here on, leaving this frame in any way (an error, a cancellation unwinding the task)
  // drops the handle, which aborts the transfer unless the body stream took it over.
  auto handle = std::make_unique<internal::TransferHandle>(std::move(agent), state, id);

  std::expected<ResponseHead, Error> head = co_await state->wait_head();
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return Response(std::move(*head), BodyStream(std::move(handle)));
}

}  // namespace

std::expected<Client, Error> Client::create(ClientOptions options) {
  internal::AgentSettings settings{
      .proxy = options.proxy ? std::move(*options.proxy) : ProxySettings::from_environment(),
      .connect_timeout = options.connect_timeout,
      .keepalive_idle = options.keepalive_idle,
      .keepalive_interval = options.keepalive_interval,
  };
  auto agent = internal::Agent::start(std::move(settings));
  if (!agent) return std::unexpected(agent.error());
  return Client(std::move(*agent), options.body_buffer_limit);
}

Client::Client(std::shared_ptr<internal::Agent> agent, std::size_t body_buffer_limit)
    : agent_(std::move(agent)), body_buffer_limit_(body_buffer_limit) {}

runtime::Task<std::expected<Response, Error>> Client::send(Request request) const {
  return send_with(agent_, body_buffer_limit_, std::move(request));
}

}  // namespace http
