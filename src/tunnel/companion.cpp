#include "tunnel/companion.hpp"

#include "tunnel/companion_output.hpp"

std::expected<void, std::string> end_companion(ChildProcess& child) {
  if (auto killed = kill_process(child); !killed) return std::unexpected(killed.error());
  if (auto ended = wait_for_exit(child); !ended) return std::unexpected(ended.error());
  return {};
}

std::expected<StartedCompanion, std::string> start_companion(
    const std::filesystem::path& program, std::uint16_t port, const std::string& token,
    std::chrono::milliseconds url_deadline) {
  auto spawned = spawn_with_piped_stdout(
      {program, {"tunnel", std::to_string(port)}, {{"ZORV_TOKEN", token}}});
  if (!spawned) return std::unexpected("failed to spawn zorv.exe: " + spawned.error());
  ChildProcess child = std::move(*spawned);
  auto deadline = std::chrono::steady_clock::now() + url_deadline;

  auto give_up = [&child](std::string error) -> std::unexpected<std::string> {
    (void)end_companion(child);  // the error for the caller is `error`, not how the end went
    return std::unexpected(std::move(error));
  };

  UniqueFd output(child.take_stdout());
  if (output.get() < 0) return give_up("child has no stdout");
  auto url_line = read_url_line(output.get(), deadline);
  output.reset();  // nobody reads the companion's output after the URL line
  if (!url_line) return give_up(url_line.error());
  auto url = public_url_from_line(*url_line);
  if (!url) return give_up(url.error());
  return StartedCompanion{std::move(child), std::move(url->code), std::move(url->url)};
}
