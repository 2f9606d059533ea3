#pragma once
// Text as the system's own tables describe it.
#include <string>

// "<system message> (os error N)" for a system error number.
std::string os_error_text(int error_number);

// Whether a character is a word character as regular expressions know it (\w): a letter, a
// mark, a digit or connector punctuation. Each platform asks its own character tables.
bool is_word_char(char32_t c);
