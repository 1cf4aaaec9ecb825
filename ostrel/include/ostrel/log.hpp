// The sync client's log: a level, a target naming the part of the client ("ostrel::sync::upload")
// and a text. The program installs no sink, so by default nothing is written and no text is built
// (callers ask log_enabled() before formatting); tests install a sink that captures the records.
//
//   if (log_enabled(LogLevel::kInfo)) log(LogLevel::kInfo, kUploadTarget, "Updating target to checkpoint " + n);
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::client {

enum class LogLevel { kTrace, kDebug, kInfo, kWarning, kError };

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view text;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs the sink that receives every record from now on (an empty function: none); gives back
// the one it replaces. Records may come from any thread; the sink must take care of that.
LogSink set_log_sink(LogSink sink);

// Whether a record of this level would reach a sink.
bool log_enabled(LogLevel level);

void log(LogLevel level, std::string_view target, std::string_view text);

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(LogLevel level);

}  // namespace ostrel::client
