/*
 * Turns an errno value into message text that ends in its number, and classifies characters by
 * GLib's Unicode tables.
 */
#include <glib.h>

#include <cstring>

#include "platform/system_text.hpp"

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

bool is_word_char(char32_t c) {
  return g_unichar_isalnum(c) || g_unichar_ismark(c) ||
         g_unichar_type(c) == G_UNICODE_CONNECT_PUNCTUATION;
}
