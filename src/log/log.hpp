#pragma once
// The logging facade. No sink is installed and the level is off by default, so records are
// dropped unless a sink is added (tests add one to see them).
#include <functional>
#include <string_view>

enum class LogLevel { Off = 0, Error, Warn, Info, Debug };

using LogSink = std::function<void(LogLevel, std::string_view message)>;

// Installs `sink` for records at `max_level` or more severe; an empty sink turns logging off.
void set_log_sink(LogSink sink, LogLevel max_level);

void log_record(LogLevel level, std::string_view message);
inline void log_warn(std::string_view message) { log_record(LogLevel::Warn, message); }
inline void log_debug(std::string_view message) { log_record(LogLevel::Debug, message); }
