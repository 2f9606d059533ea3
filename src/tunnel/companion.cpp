/*
 * Starts the companion, waits for the line with its public URL and passes the process and its
 * pipes on to a watch. start_companion gathers pipes, tail and URL in a StartedCompanion;
 * watch_companion then moves the pipes and tail out of it, so it can serve a given companion only
 * once.
 */
#include "tunnel/companion.hpp"

#include "log/log.hpp"
#include "service/proxy.hpp"
#include "tunnel/companion_output.hpp"

std::expected<void, std::string> end_companion(ChildProcess& child) {
  // When the kill fails there is no wait, which could last as long as the companion runs.
  if (auto killed = kill_process(child); !killed) return std::unexpected(killed.error());
  if (auto ended = wait_for_exit(child); !ended) return std::unexpected(ended.error());
  return {};
}

std::expected<StartedCompanion, std::string> start_companion(
    const std::filesystem::path& program, std::uint16_t port, const std::string& token,
    const std::string& service_base_url, std::chrono::milliseconds url_deadline) {
  // It reaches the service through the proxy the program found for it.
  std::vector<std::pair<std::string, std::string>> variables{{"ZORV_TOKEN", token}};
  for (auto& variable : proxy_variables_for_url(service_base_url))
    variables.push_back(std::move(variable));
  // Its error stream is kept too: its last lines tell why it ended, if it ends by itself.
  auto spawned = spawn_with_piped_stdout(
      {program, {"tunnel", std::to_string(port)}, std::move(variables), /*pipe_stderr=*/true});
  if (!spawned) return std::unexpected("failed to spawn zorv.exe: " + spawned.error());
  ChildProcess child = std::move(*spawned);
  // Fixed once, so all lines read share one time allowance.
  auto deadline = std::chrono::steady_clock::now() + url_deadline;

  // Holds `child` by reference, so it must not be called once `child` is moved into the result.
  auto give_up = [&child](std::string error) -> std::unexpected<std::string> {
    (void)end_companion(child);  // the error for the caller is `error`, not how the end went
    return std::unexpected(std::move(error));
  };

  UniqueFd output(child.take_stdout());
  UniqueFd errors(child.take_stderr());
  if (output.get() < 0) return give_up("child has no stdout");
  OutputTail tail(2);
  // The callback refers to `tail`, which therefore stays in place until reading is over. In the
  // tail, 0 is the output and 1 the error stream.
  SidePipe error_stream{errors.get(), errors.get() < 0,
                        [&tail](std::string_view bytes) { tail.add(1, bytes); }};
  std::string output_read;
  auto url_line = read_url_line(output.get(), deadline, &output_read, &error_stream);
  if (!url_line) return give_up(url_line.error());
  auto url = public_url_from_line(*url_line);
  if (!url) return give_up(url.error());
  if (error_stream.ended) errors.reset();
  // These bytes came in along with the URL line and are gone from the pipe, so the watch could not
  // read them again.
  tail.add(0, output_read);
  return StartedCompanion{std::move(child),  std::move(url->code), std::move(url->url),
                          std::move(output), std::move(errors),    std::move(tail)};
}

std::shared_ptr<CompanionWatch> watch_companion(StartedCompanion& companion,
                                                CompanionWatch::Exited exited) {
  auto watch =
      CompanionWatch::start(companion.child, companion.output.release(), companion.errors.release(),
                            std::move(companion.tail), std::move(exited));
  if (!watch) {
    log_warn("the companion's end will go unnoticed: " + watch.error());
    return nullptr;
  }
  return std::move(*watch);
}
