#pragma once
// One running program per user and session on Windows. A mutex in the session's namespace, named
// with the program's id and the user's SID, tells whether the program runs; a named pipe whose name
// also carries the session id carries a later start's paths to it. The pipe admits only the user
// (its DACL), no remote client, and only one server (the first instance makes it); a later start
// writes to it only after checking that the user owns it, so a pipe another user made first is
// never written to. A running program whose pipe name another process took first says so with a
// mark of its own, so that later starts tell the user instead of waiting on a stranger. Only the
// shell's Windows backend uses this.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct InstanceNames {
  std::wstring user_sid;   // S-1-5-21-...
  std::wstring mutex;      // Local\<app id>-<sid>
  std::wstring pipe;       // \\.\pipe\<app id>-<sid>-<session id>
  std::wstring name_held;  // Local\<app id>-<sid>-pipe-held: the mark of a program without its pipe
};

// The names for `app_id` and the current user and session; nothing when the user's SID cannot be
// read.
std::optional<InstanceNames> instance_names(const std::string& app_id);

// Whether the program already runs for this user in this session. When it does not, this process
// now holds the mutex (until it ends). A mutex this process may not open (made by an elevated
// instance) counts as running.
bool another_instance_runs(const InstanceNames& names);

// Whether the running program found its pipe name taken by another process (see
// serve_instance_pipe).
bool instance_pipe_name_held(const InstanceNames& names);

enum class HandOver {
  kTaken,          // the running program took the paths
  kNotResponding,  // its window did not answer within the time given: nothing was handed over
  kNameHeld,       // another process holds the pipe's name: nothing was handed over
};

// Sends `paths` (UTF-8; none: the window only comes to the front) to the running program, lets it
// take the foreground, and waits at most `limit` for its window to answer. The paths are handed
// over only once it has: a later start that stops waiting leaves nothing behind, so nothing arrives
// after the user was told the program did not respond.
HandOver hand_over_paths(const InstanceNames& names, const std::vector<std::string>& paths,
                         std::chrono::milliseconds limit);

// What the running program does for each later start, on the pipe's thread.
struct LaterStartHandler {
  // Whether the program can take paths now (its window's thread runs); may wait, but no longer
  // than a later start waits.
  std::function<bool()> responding;
  // The paths of a later start that heard the program respond and handed them over.
  std::function<void(std::vector<std::string>)> take;
};

// Serves the pipe from a thread of its own for the life of the process. When the pipe cannot be
// made, says why; when another process holds its name, this process also leaves the mark that
// instance_pipe_name_held finds.
std::expected<void, std::string> serve_instance_pipe(const InstanceNames& names,
                                                     LaterStartHandler handler);
