#include "lib/run.hpp"

int main() { run(); }
