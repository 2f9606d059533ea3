#pragma once
// One window per user and session on Windows: a later start hands its paths to the running
// program over its pipe (platform/win32_single_instance) and ends.
#include <functional>
#include <string>
#include <vector>

#include "platform/win32_single_instance.hpp"

// A later start: hands `paths` to the running program and ends; when that program does not take
// them in time, or cannot be reached because another program holds its name, the user is told,
// and no second window opens.
[[noreturn]] void hand_over_to_a_running_program(const InstanceNames& names,
                                                 const std::string& product_name,
                                                 const std::vector<std::string>& paths);

// The running program: later starts reach the window through the pipe, and their paths arrive at
// the shell core on the UI thread. Without the pipe they cannot: said in the log, and when another
// program holds the name, to each later start too (see hand_over_paths).
void serve_later_starts(const InstanceNames& names,
                        std::function<void(std::function<void()>)> run_on_ui_thread);
