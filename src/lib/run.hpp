#pragma once
#include <string>
#include <vector>

// Builds the shell with the window, the shared state and the command handler, and runs it.
// `paths` are the files and folders named on the command line (as given: relative paths and
// file:// addresses too); they reach the page as a pending share, or the running program's window
// when there is one. Does not return while the program runs: closing the window ends the process
// with status 0, and a failure to start ends it with status 101.
[[noreturn]] void run(const std::vector<std::string>& paths);

// The product name and version, "Zorv 0.1.0": what `--version` prints.
std::string version_text();
