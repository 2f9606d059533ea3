#pragma once
// Whether a character is a word character as regular expressions know it (\w): a letter, a
// mark, a digit or connector punctuation. Each platform asks its own character tables.

bool is_word_char(char32_t c);
