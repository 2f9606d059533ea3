#pragma once
// The running program itself, as the system knows it: its id, the folder of its executable, the
// environment and time zone it was started with, and its end.
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// This process's id, as the system numbers running processes.
unsigned long current_process_id();

// The folder that holds the running executable, or the system's description of the failure.
std::expected<std::filesystem::path, std::string> executable_dir();

// The value of the environment variable `name` as UTF-8, or nothing when it is unset or its value
// is not valid Unicode (ill-formed UTF-8 on Linux, a lone surrogate on Windows).
std::optional<std::string> unicode_environment_variable(const char* name);

// `when` in the machine's local time, or nothing when the system cannot convert it.
std::optional<std::tm> local_time(std::time_t when);

// Ends the process at once with `status`, after flushing standard output and error. Commands may
// still run on other threads; nothing waits for them and no exit handlers run.
[[noreturn]] void end_process(int status);
