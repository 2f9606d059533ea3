#include "tunnel/companion_watch.hpp"

void OutputTail::add(std::size_t stream, std::string_view bytes) {
  std::string& partial = partial_[stream];
  // Of a block that ends more lines than the tail keeps, only its last kMaxLines lines and what
  // follows them can stay: the rest is skipped unread, so a flood of short lines costs little.
  std::size_t cut = bytes.size();
  std::size_t line_ends = 0;
  while (line_ends <= kMaxLines && cut > 0) {
    std::size_t line_end = bytes.rfind('\n', cut - 1);
    if (line_end == std::string_view::npos) break;
    cut = line_end;
    ++line_ends;
  }
  if (line_ends > kMaxLines) {
    partial.clear();
    lines_.clear();
    bytes_ = 0;
    bytes.remove_prefix(cut + 1);
  }
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    // A line longer than the whole tail keeps its beginning.
    partial.append(piece.substr(0, kMaxBytes - std::min(kMaxBytes, partial.size())));
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (partial.ends_with('\r')) partial.pop_back();
    push_line(std::exchange(partial, {}));
  }
}

void OutputTail::finish() {
  for (std::string& partial : partial_)
    if (!partial.empty()) push_line(std::exchange(partial, {}));
}

void OutputTail::push_line(std::string line) {
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines || (bytes_ > kMaxBytes && lines_.size() > 1)) {
    bytes_ -= lines_.front().size();
    lines_.erase(lines_.begin());
  }
}

std::expected<std::shared_ptr<CompanionWatch>, std::string> CompanionWatch::start(
    const ChildProcess& child, int stdout_fd, int stderr_fd, OutputTail tail, Exited exited) {
  auto watch = std::make_shared<CompanionWatch>();
  watch->tail_ = std::move(tail);
  std::vector<int> pipes{stdout_fd};
  if (stderr_fd >= 0) pipes.push_back(stderr_fd);
  // The callbacks run one at a time and never after stop(), which the owner calls before it lets
  // the watch go: a plain pointer serves.
  CompanionWatch* self = watch.get();
  auto started = watch_child(
      child, std::move(pipes),
      [self](std::size_t pipe, std::string_view bytes) {
        std::lock_guard hold(self->mutex_);
        self->tail_.add(pipe, bytes);
      },
      [self, exited = std::move(exited)](ProcessEnd end) {
        CompanionExit exit;
        {
          std::lock_guard hold(self->mutex_);
          self->tail_.finish();
          exit = CompanionExit{end, self->tail_.lines()};
          self->exit_ = exit;
        }
        exited(exit);
      });
  if (!started) return std::unexpected(started.error());
  watch->watch_ = std::move(*started);
  return watch;
}

std::optional<CompanionExit> CompanionWatch::exit() const {
  std::lock_guard hold(mutex_);
  return exit_;
}

void CompanionWatch::stop() {
  std::unique_ptr<ChildWatch> watch;
  {
    std::lock_guard hold(mutex_);
    watch = std::move(watch_);
  }
  if (watch) watch->stop();
}
