#pragma once
// Running the companion program for one tunnel: start it, read its public URL, end it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "tunnel/companion_watch.hpp"

struct StartedCompanion {
  ChildProcess child;  // its pipes taken
  std::string code;
  std::string url;
  // The companion's output after its URL line and its error stream, which must be read from now
  // on (watch_companion), and the lines of both read so far (the error stream was read while the
  // URL line was awaited, so that the companion never stalled on it).
  UniqueFd output;
  UniqueFd errors;
  OutputTail tail{2};
};

// Starts `program` with "tunnel" and the decimal port, ZORV_TOKEN set to `token` and the proxy
// for `service_base_url` in HTTPS_PROXY, HTTP_PROXY and NO_PROXY (see proxy_variables_for_url),
// and reads its output until the URL line or until `url_deadline` after the start. Any failure
// after the start kills and reaps the companion before the error is returned, so no tunnel is left
// running that nobody can see or stop.
std::expected<StartedCompanion, std::string> start_companion(
    const std::filesystem::path& program, std::uint16_t port, const std::string& token,
    const std::string& service_base_url, std::chrono::milliseconds url_deadline);

// Watches a started companion (see CompanionWatch), taking its pipes. Nothing when it cannot be
// watched (the failure goes to the log); its pipes are closed then, and it writes into nothing.
std::shared_ptr<CompanionWatch> watch_companion(StartedCompanion& companion,
                                                CompanionWatch::Exited exited);

// Forced termination and then the wait for the end; an already-ended companion counts as killed.
// The error is the system's description.
std::expected<void, std::string> end_companion(ChildProcess& child);
