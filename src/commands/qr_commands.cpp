/*
 * Turns text into a QR picture without needing state or login.
 */
#include "commands/commands.hpp"
#include "qr/qr_code.hpp"

Result<std::string> qr_code(const std::string& text) { return qr_code_svg(text); }
