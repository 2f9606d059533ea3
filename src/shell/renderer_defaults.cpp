#include "shell/renderer_defaults.hpp"

#include <glib.h>

void apply_renderer_defaults() {
  // Not overwriting: a variable set in the user's environment, even empty, is their choice.
  for (const auto& setting : kRendererDefaults) g_setenv(setting.variable, setting.value, FALSE);
}
