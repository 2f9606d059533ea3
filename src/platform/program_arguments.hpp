#pragma once
// The program's command-line arguments after its own name, as UTF-8. On Windows they are read from
// the wide command line: the narrow one is in the ANSI code page, which cannot hold every name.
#include <string>
#include <vector>

std::vector<std::string> program_arguments(int argc, char** argv);
