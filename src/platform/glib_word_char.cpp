/*
 * Takes letters, numbers, marks and connector punctuation such as "_" as word characters.
 */
#include <glib.h>

#include "platform/word_char.hpp"

bool is_word_char(char32_t c) {
  return g_unichar_isalnum(c) || g_unichar_ismark(c) ||
         g_unichar_type(c) == G_UNICODE_CONNECT_PUNCTUATION;
}
