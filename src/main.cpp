#include <cstdio>
#include <string_view>

#include "lib/run.hpp"

int main(int argc, char** argv) {
  // Answered before anything graphical starts, so it needs no display.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    bool written = std::printf("%s\n", version_text().c_str()) >= 0 && std::fflush(stdout) == 0;
    return written ? 0 : 1;
  }
  run();
}
