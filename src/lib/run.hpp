#pragma once
#include <string>

// Builds the shell with the window, the shared state and the command handler, and runs it.
// Does not return while the program runs: closing the window ends the process with status 0,
// and a failure to start ends it with status 101.
[[noreturn]] void run();

// The product name and version, "Zorv 0.1.0": what `--version` prints.
std::string version_text();
