#pragma once
// The program's command-line arguments after its own name. On Linux their bytes as given. On
// Windows they are read from the wide command line (the narrow one is in the ANSI code page, which
// cannot hold every name) as UTF-8 that keeps lone surrogates: an argument that is not valid
// UTF-16 is not valid UTF-8 either, and is refused where a path must be text, never turned into
// the name of another file.
#include <string>
#include <vector>

std::vector<std::string> program_arguments(int argc, char** argv);

#ifdef _WIN32
// The arguments after the program's name in a whole command line, as program_arguments gives them.
std::vector<std::string> program_arguments_of_command_line(const wchar_t* command_line);
#endif
