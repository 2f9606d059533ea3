#pragma once
// The one rule for a file or folder named from outside the page (the command line, a later start,
// a drop, the clipboard, a file dialog): it reaches the page only as valid text, absolute and
// normalised, never converted into a text that could name another file.
#include <expected>
#include <string>
#include <string_view>

// A file or folder as the system named it.
struct OutsidePath {
  // The path's bytes on Linux; on Windows its UTF-16 as UTF-8 that keeps lone surrogates
  // (utf8_keeping_lone_surrogates). Relative to the current folder, or absolute.
  std::string native;
  // An address that names no file of this machine (another machine's file:// address, a
  // command-line file address that cannot be read): handed on as written, for the commands to
  // refuse as no local file.
  bool is_address = false;
};

// The text the page is handed for `path`, or the refusal to hand it on. A path of valid text is
// made absolute and normalised ("a/./b/../c/" is "<current folder>/a/c"). One that is not valid
// text is, on Linux, handed on as its file:// address, which names it exactly and which the
// commands take; on Windows, where no such address reaches the file, it is refused.
std::expected<std::string, std::string> page_path(const OutsidePath& path);
