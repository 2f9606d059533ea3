/*
 * Sorts the command line into paths and options, then hands the paths to run, which does not
 * return. Arguments are taken in order and the first option that has an answer ends the process
 * from here, so paths collected before it are dropped.
 */
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/run.hpp"
#include "platform/program_arguments.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: zorv-desktop [FILE|FOLDER]...\n"
    "       zorv-desktop --version\n"
    "\n"
    "Opens the Zorv window. Files and folders given (paths, relative to the current folder, or\n"
    "file:// addresses) wait in the window as a pending share until you start it. When Zorv is\n"
    "already running, they go to its window, which comes to the front.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the product name and version and exit\n"
    "  --         take every argument after it as a path\n";

// The flush brings out write errors that buffering would hide, such as a full disk, so they can
// become exit status 1.
bool print(std::FILE* to, const std::string& text) {
  return std::fputs(text.c_str(), to) >= 0 && std::fflush(to) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Options are answered before anything graphical starts, so they need no display.
  std::vector<std::string> paths;
  bool options_end = false;
  for (const std::string& given : program_arguments(argc, argv)) {
    std::string_view argument = given;
    // An empty argument and a lone "-" count as paths; after "--" everything does, so `-- --help`
    // yields the path "--help".
    if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
      paths.emplace_back(argument);
    } else if (argument == "--") {
      options_end = true;
    } else if (argument == "--version") {
      return print(stdout, version_text() + "\n") ? 0 : 1;
    } else if (argument == "--help" || argument == "-h") {
      return print(stdout, kUsage) ? 0 : 1;
    } else if (argument == "--automation") {
      // Added by WebKitWebDriver when it starts the program for a test session.
    } else {
      print(stderr, "zorv-desktop: unknown option " + std::string(argument) + "\n\n" + kUsage);
      return 2;
    }
  }
  run(paths);
}
