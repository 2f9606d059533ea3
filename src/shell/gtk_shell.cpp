#include "shell/shell.hpp"
std::string run_shell(const ShellConfig&, CommandHandler, StartupHook) { return "not built yet"; }
