#pragma once
// Running the companion program for one tunnel: start it, read its public URL, end it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/process.hpp"

struct StartedCompanion {
  ChildProcess child;  // output pipe already closed on this side
  std::string code;
  std::string url;
};

// Starts `program` with "tunnel" and the decimal port, ZORV_TOKEN set to `token`, and reads its
// output until the URL line or until `url_deadline` after the start. Any failure after the start
// kills and reaps the companion before the error is returned, so no tunnel is left running that
// nobody can see or stop.
std::expected<StartedCompanion, std::string> start_companion(
    const std::filesystem::path& program, std::uint16_t port, const std::string& token,
    std::chrono::milliseconds url_deadline);

// Forced termination and then the wait for the end; an already-ended companion counts as killed.
// The error is the system's description.
std::expected<void, std::string> end_companion(ChildProcess& child);
