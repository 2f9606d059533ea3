#pragma once
// One running program per user and session on Windows. A mutex in the session's namespace, named
// with the program's id and the user's SID, tells whether the program runs; a named pipe whose name
// also carries the session id carries a later start's paths to it. The pipe admits only the user
// (its DACL), no remote client, and only one server (the first instance makes it); a later start
// writes to it only after checking that the user owns it, so a pipe another user made first is
// never written to. Only the shell's Windows backend uses this.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct InstanceNames {
  std::wstring user_sid;  // S-1-5-21-...
  std::wstring mutex;     // Local\<app id>-<sid>
  std::wstring pipe;      // \\.\pipe\<app id>-<sid>-<session id>
};

// The names for `app_id` and the current user and session; nothing when the user's SID cannot be
// read.
std::optional<InstanceNames> instance_names(const std::string& app_id);

// Whether the program already runs for this user in this session. When it does not, this process
// now holds the mutex (until it ends). A mutex this process may not open (made by an elevated
// instance) counts as running.
bool another_instance_runs(const InstanceNames& names);

enum class HandOver {
  kTaken,          // the running program took the paths
  kNotResponding,  // no answer within the time given
  kRefused,        // the pipe is not the user's own: nothing was written
};

// Sends `paths` (UTF-8; none: the window only comes to the front) to the running program, lets it
// take the foreground, and waits at most `limit` for it to take them.
HandOver hand_over_paths(const InstanceNames& names, const std::vector<std::string>& paths,
                         std::chrono::milliseconds limit);

// Serves the pipe from a thread of its own for the life of the process. `take` runs on that thread
// with each later start's paths and returns whether the program took them; the later start waits
// for that answer. False when the pipe cannot be made (another process made it first).
bool serve_instance_pipe(const InstanceNames& names,
                         std::function<bool(std::vector<std::string>)> take);
