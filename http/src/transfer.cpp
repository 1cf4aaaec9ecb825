#include "transfer.hpp"

#include <string>
#include <utility>

#include "agent.hpp"

namespace http::internal {
namespace {

// Collects the first failing curl_easy_setopt, so that configuring a handle reads as a list.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename Value>
  void set(CURLoption option, Value value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

// POSTFIELDS with a null pointer would make curl read the body from its read callback (stdin by
// default), so an empty body points here instead.
constexpr char kEmptyBody[] = "";

}  // namespace

Transfer::Transfer(std::uint64_t id, std::shared_ptr<TransferState> state, PreparedRequest request)
    : id_(id), state_(std::move(state)), request_(std::move(request)) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

std::expected<std::unique_ptr<Transfer>, Error> Transfer::create(std::uint64_t id, std::shared_ptr<TransferState> state,
                                                                 PreparedRequest request, const AgentSettings& settings,
                                                                 CURLSH* share) {
  std::unique_ptr<Transfer> transfer(new Transfer(id, std::move(state), std::move(request)));
  auto fail = [](CURLcode code) {
    return std::unexpected(Error(ErrorKind::kTransport, curl_easy_strerror(code), static_cast<int>(code)));
  };
  transfer->easy_ = curl_easy_init();
  if (transfer->easy_ == nullptr) return fail(CURLE_OUT_OF_MEMORY);
  for (const std::string& line : transfer->request_.header_lines) {
    curl_slist* grown = curl_slist_append(transfer->header_list_, line.c_str());
    if (grown == nullptr) return fail(CURLE_OUT_OF_MEMORY);
    transfer->header_list_ = grown;
  }

  const PreparedRequest& r = transfer->request_;
  // The tokens that the development back end and the tests take over plain http are safe only while
  // they stay on this machine, so a loopback host goes direct whatever the settings say.
  const std::string proxy(r.loopback ? std::string_view() : settings.proxy.proxy_for(r.scheme));
  Options o(transfer->easy_);
  o.set(CURLOPT_PRIVATE, transfer.get());
  o.set(CURLOPT_ERRORBUFFER, transfer->error_buffer_);
  o.set(CURLOPT_URL, r.url.c_str());
  o.set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.set(CURLOPT_SHARE, share);
  o.set(CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 only. Pausing a stream whose reader lags is what keeps memory bounded, and this curl
  // pauses an HTTP/1.1 transfer by simply not reading its socket; over HTTP/2 the long download
  // would share a connection and its flow control with the short requests beside it.
  o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // No overall time-out: the sync download stays open for hours. A dead peer is found by the
  // connect time-out before the connection exists and by TCP keep-alive after.
  o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  o.set(CURLOPT_TCP_KEEPALIVE, 1L);
  o.set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive_idle.count()));
  o.set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive_interval.count()));
  // Redirects are the caller's business: a sync service that redirects a write is telling the
  // caller something, and following one would resend the body to a host the caller never named.
  o.set(CURLOPT_FOLLOWLOCATION, 0L);
  // The environment was read once when the client was made; setting both options, even to "",
  // keeps curl from reading the environment again on its own terms.
  o.set(CURLOPT_PROXY, proxy.c_str());
  o.set(CURLOPT_NOPROXY, settings.proxy.no_proxy.c_str());
  o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  o.set(CURLOPT_HTTPHEADER, transfer->header_list_);
  o.set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  o.set(CURLOPT_HEADERDATA, transfer.get());
  o.set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  o.set(CURLOPT_WRITEDATA, transfer.get());

  if (r.method == "HEAD") {
    // curl must know a HEAD is a HEAD, or it waits for the body its Content-Length announces.
    o.set(CURLOPT_NOBODY, 1L);
  } else if (r.body) {
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    o.set(CURLOPT_POSTFIELDS, r.body->empty() ? kEmptyBody : reinterpret_cast<const char*>(r.body->data()));
    if (r.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    o.set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (o.result() != CURLE_OK) return fail(o.result());
  return transfer;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  // After the head, only trailers of a chunked body come this way; they are not passed on.
  if (!transfer.head_delivered_ && transfer.parser_.feed(std::string_view(data, length))) {
    transfer.head_delivered_ = true;
    transfer.state_->deliver_head(transfer.parser_.take(transfer.request_.method == "HEAD"));
  }
  return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (length == 0) return 0;
  // curl parses the head before any body byte; body bytes without a head would be a curl fault,
  // and failing the write is the safe answer.
  if (!transfer.head_delivered_) return 0;
  switch (transfer.state_->offer(std::span<const char>(data, length))) {
    case TransferState::Offer::kTaken: return length;
    case TransferState::Offer::kFull: return CURL_WRITEFUNC_PAUSE;
    case TransferState::Offer::kAbandoned: break;
  }
  return 0;  // a short write makes curl end the transfer with CURLE_WRITE_ERROR
}

void Transfer::complete(CURLcode result) {
  if (result == CURLE_OK) {
    if (head_delivered_) {
      state_->finish(std::nullopt);
    } else {
      // curl calls a connection that closes in the middle of the header block a finished
      // transfer; for our callers it is a response that never arrived.
      state_->finish(Error(ErrorKind::kTransport, "The connection closed before the response head was complete"));
    }
    return;
  }
  std::string text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result);
  state_->finish(
      Error(head_delivered_ ? ErrorKind::kBody : ErrorKind::kTransport, std::move(text), static_cast<int>(result)));
}

void Transfer::cancel(Error reason) { state_->finish(std::move(reason)); }

}  // namespace http::internal
