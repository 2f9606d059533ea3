#pragma once
// How the web view renders unless the user says otherwise: without accelerated compositing and
// without the DMA-BUF renderer. The page is a small form that needs no GPU; those paths are what
// opens blank windows on some GPU stacks, and they cost a third more memory across the web
// view's processes.

// The WebKit variables and the value set when the user has not set them.
struct RendererDefault {
  const char* variable;
  const char* value;
};
inline constexpr RendererDefault kRendererDefaults[] = {
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};

// Sets each variable the user has not set, whatever its value ("0" turns a path back on).
// Must run before WebKit starts and before any other thread exists.
void apply_renderer_defaults();
