#pragma once
// Watching a recorded tunnel's companion program after its URL line: the last lines it writes
// (on its standard output and its error stream, bounded) and how it ended when it ends by itself.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_watch.hpp"
#include "platform/process.hpp"

// The last lines of output, from any number of streams: each stream's lines are cut at LF (a CR
// right before it dropped), a line ends whole in the tail, and the tail holds at most the last
// `kMaxLines` lines and `kMaxBytes` bytes of line text. Bytes are kept as written (they may not be
// UTF-8).
class OutputTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  static constexpr std::size_t kMaxBytes = 4096;

  explicit OutputTail(std::size_t streams) : partial_(streams) {}
  void add(std::size_t stream, std::string_view bytes);
  // Ends every stream: a last line without LF counts as a line.
  void finish();
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void push_line(std::string line);
  std::vector<std::string> partial_;  // each stream's unfinished line, at most kMaxBytes
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
};

// How a companion ended by itself, and its last lines.
struct CompanionExit {
  ProcessEnd end;
  std::vector<std::string> output;
};

class CompanionWatch {
 public:
  using Exited = std::function<void(const CompanionExit&)>;

  // Watches `child` and the read ends `stdout_fd` (after its URL line) and `stderr_fd` (-1 when
  // there is none), which the watch owns, going on from `tail` (stream 0 the output, 1 the errors).
  // `exited` is called once if the companion ends before stop().
  static std::expected<std::shared_ptr<CompanionWatch>, std::string> start(
      const ChildProcess& child, int stdout_fd, int stderr_fd, OutputTail tail, Exited exited);
  // How the companion ended, once it has ended by itself.
  std::optional<CompanionExit> exit() const;
  // Stops watching (the companion is about to be ended on purpose): `exited` is not called after.
  void stop();

 private:
  mutable std::mutex mutex_;
  OutputTail tail_{2};  // guarded by mutex_
  std::optional<CompanionExit> exit_;
  std::unique_ptr<ChildWatch> watch_;
};
