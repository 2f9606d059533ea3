// The window frame's theme: the user's app theme read from the registry, and the frame set to it.
// Wine's DWM takes the attribute without drawing anything, so what the frame looks like is not
// seen.
#include "shell/webview2_theme.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr const wchar_t* kPersonalize =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

void set_light_theme_value(std::optional<DWORD> value) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value)
    ::RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&*value), sizeof *value);
  else
    ::RegDeleteValueW(key, L"AppsUseLightTheme");
  ::RegCloseKey(key);
}

TEST(AppTheme, IsDarkOnlyWhenTheUserTurnedLightAppsOff) {
  struct Case {
    std::optional<DWORD> apps_use_light_theme;
    bool dark;
  };
  for (auto [value, dark] : {Case{0, true}, Case{1, false}, Case{std::nullopt, false}}) {
    set_light_theme_value(value);
    EXPECT_EQ(apps_use_dark_theme(), dark) << (value ? static_cast<int>(*value) : -1);
  }
  set_light_theme_value(std::nullopt);
}

}  // namespace
