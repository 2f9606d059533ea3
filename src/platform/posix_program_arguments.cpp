/*
 * Copies the arguments without the program name; argc 0 gives none.
 */
#include "platform/program_arguments.hpp"

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}
