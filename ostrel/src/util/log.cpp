#include "ostrel/log.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace ostrel::client {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The sink is replaced whole and shared with the records in flight, so a record never runs a sink
// that another thread is destroying.
std::shared_ptr<const LogSink>& current_sink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

std::shared_ptr<const LogSink> sink_now() {
  std::lock_guard lock(sink_mutex());
  return current_sink();
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard lock(sink_mutex());
    previous = std::exchange(current_sink(), std::move(next));
  }
  return previous ? *previous : LogSink();
}

bool log_enabled(LogLevel) { return sink_now() != nullptr; }

void log(LogLevel level, std::string_view target, std::string_view text) {
  if (auto sink = sink_now()) (*sink)(LogRecord{level, target, text});
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarning: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "?";
}

}  // namespace ostrel::client
