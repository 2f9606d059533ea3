/*
 * Holds one process-wide sink and level behind a mutex; a record reaches the sink only if its
 * level is at or below the maximum.
 */
#include "log/log.hpp"

#include <memory>
#include <mutex>

namespace {
struct Logger {
  std::mutex mutex;
  LogSink sink;
  LogLevel max_level = LogLevel::Off;
};
Logger& logger() {
  static auto* instance = new Logger();  // never destroyed: workers may log during exit
  return *instance;
}
}  // namespace

void set_log_sink(LogSink sink, LogLevel max_level) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  l.sink = std::move(sink);
  l.max_level = l.sink ? max_level : LogLevel::Off;
}

// The sink runs with the lock held, so its calls never overlap and it must not log.
void log_record(LogLevel level, std::string_view message) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  if (l.sink && level != LogLevel::Off && level <= l.max_level) l.sink(level, message);
}
