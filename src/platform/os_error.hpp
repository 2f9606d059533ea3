#pragma once
#include <string>

// "<system message> (os error N)" for a system error number.
std::string os_error_text(int error_number);
