// The development back end as the sync benchmarks use it: started on free loopback ports, driven
// through its control server, any failure ending the benchmark.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "test_support/dev_backend.hpp"

namespace bench {

struct Backend {
  using Fail = void (*)(const std::string& what);  // does not return

  static Backend start(Fail fail) {
    auto started = test_support::DevBackend::start({.seed = "demo"});
    if (!started) fail("start the back end: " + started.error());
    return Backend{std::move(*started), fail};
  }
  // One control request that must answer 200; its body.
  std::string control(std::string_view method, std::string_view path, std::string_view body = {}) {
    auto reply = server.control(method, path, body, std::chrono::seconds(120));
    if (!reply) fail(std::string(method) + " " + std::string(path) + ": " + reply.error());
    if (reply->status != 200) fail(std::string(method) + " " + std::string(path) + ": " + reply->body);
    return std::move(reply->body);
  }
  // A new data set of the two generated tables (rows of 200 bytes, 4 buckets, 100 operations a line);
  // it also forgets the uploads applied to the one before.
  void generate(int ops, int per_checkpoint) {
    control("POST", "/dataset/generate",
            R"({"ops":)" + std::to_string(ops) + R"(,"rowSize":200,"buckets":4,"tables":2,"perLine":100,)" +
                R"("perCheckpoint":)" + std::to_string(per_checkpoint) + "}");
  }

  test_support::DevBackend server;
  Fail fail;
};

}  // namespace bench
