#include <windows.h>

#include "platform/word_char.hpp"

bool is_word_char(char32_t c) {
  // The system classifies single UTF-16 units. Beyond them only the ideograph planes are taken
  // (all their characters are letters); other supplementary characters count as no word character.
  if (c >= 0x10000) return c >= 0x20000 && c <= 0x3FFFD;
  WORD kind = 0;
  WORD mark = 0;
  wchar_t unit = static_cast<wchar_t>(c);
  if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &kind) ||
      !::GetStringTypeW(CT_CTYPE3, &unit, 1, &mark))
    return false;
  return c == U'_' || (kind & (C1_ALPHA | C1_DIGIT)) || (mark & C3_NONSPACING);
}
