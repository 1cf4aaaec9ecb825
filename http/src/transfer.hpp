// One request in flight, as the agent thread sees it: the easy handle and everything curl points
// into (the header list, the body, the error buffer) for as long as the handle lives.
//
// Only the agent thread creates, drives and destroys a Transfer. Its callbacks run inside
// curl_multi_perform (or curl_easy_pause) on that thread and report through the TransferState.

#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <memory>

#include "head_parser.hpp"
#include "prepared_request.hpp"
#include "transfer_state.hpp"

namespace http::internal {

struct AgentSettings;

class Transfer {
 public:
  // Builds and configures the easy handle; nothing is sent until it is added to a multi handle.
  static std::expected<std::unique_ptr<Transfer>, Error> create(std::uint64_t id, std::shared_ptr<TransferState> state,
                                                                PreparedRequest request, const AgentSettings& settings,
                                                                CURLSH* share);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id() const { return id_; }
  CURL* easy() const { return easy_; }
  // Tells the reader how the transfer ended, from curl's result code.
  void complete(CURLcode result);
  // Tells the reader the transfer was stopped without a result (the client shut down).
  void cancel(Error reason);

 private:
  Transfer(std::uint64_t id, std::shared_ptr<TransferState> state, PreparedRequest request);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  std::uint64_t id_;
  std::shared_ptr<TransferState> state_;
  PreparedRequest request_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  HeadParser parser_;
  bool head_delivered_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace http::internal
