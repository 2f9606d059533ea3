#include "lib/run.hpp"
#include <cstdlib>
void run() { std::exit(101); }
