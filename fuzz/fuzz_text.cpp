// The UTF-8 helpers and the name a file is uploaded under, against a plain second reading.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "reference_utf8.hpp"
#include "service/upload_file_name.hpp"
#include "text/utf8.hpp"

namespace {

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty part. The
// parts are views into `path`, which must outlive them.
std::vector<std::string_view> split(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running to i == size treats the end of the path as a separator, which adds the last part.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && separators.find(path[i]) == std::string_view::npos) continue;
    parts.push_back(path.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

void check_utf8(std::string_view bytes) {
  bool valid = is_valid_utf8(bytes);
  FUZZ_CHECK(valid == reference_is_utf8(bytes), "is_valid_utf8 agrees with a second decoder");
  std::string lossy = to_utf8_lossy(bytes);
  FUZZ_CHECK(reference_is_utf8(lossy), "the lossy form is valid UTF-8");
  FUZZ_CHECK(valid == (lossy == bytes), "only ill-formed text changes");
  FUZZ_CHECK(to_utf8_lossy(lossy) == lossy, "the lossy form is stable");
  // U+FFFD takes three bytes in UTF-8, so the worst case is each input byte replaced by its own: a
  // lone 0xFF grows from 1 byte to 3.
  FUZZ_CHECK(lossy.size() <= 3 * bytes.size(), "at most one U+FFFD per byte");
}

void check_posix_name(std::string_view path) {
  std::string name = upload_file_name(path, PathStyle::Posix);
  std::string_view last;
  for (auto part : split(path, "/"))
    if (!part.empty() && part != ".") last = part;
  // "a/./" still names "a", as empty and "." parts are skipped, but "a/.." ends in ".." and falls
  // back to "file", as does "/".
  std::string expected = last.empty() || last == ".." ? "file" : to_utf8_lossy(last);
  FUZZ_CHECK(name == expected, "the POSIX name is the last named component");
}

void check_windows_name(std::string_view path) {
  std::string name = upload_file_name(path, PathStyle::Windows);
  FUZZ_CHECK(!name.empty() && reference_is_utf8(name), "a Windows name is non-empty UTF-8");
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos, "a name holds no separator");
  FUZZ_CHECK(name != "." && name != "..", "a name is never a relative step");
  // "file" may be the fallback or a real component, and the result does not tell which, so the
  // checks below would not hold for it.
  if (name == "file") return;
  bool found = false;
  for (auto part : split(path, "/\\")) {
    // A drive ("C:foo") is no part of the name.
    bool drive = part.size() >= 2 && part[1] == ':';
    // For "C:foo" both "C:foo" and "foo" are accepted. Parts are compared in their lossy form,
    // because the name is already converted.
    found =
        found || to_utf8_lossy(part) == name || (drive && to_utf8_lossy(part.substr(2)) == name);
  }
  FUZZ_CHECK(found, "a Windows name is one of the path's components");
  // A colon is excluded as well, since a drive prefix may be cut from the name.
  if (path.find_first_of("/\\:") == std::string_view::npos && path != "." && path != "..")
    FUZZ_CHECK(name == to_utf8_lossy(path), "a bare name is kept whole");
}

}  // namespace

// The same raw bytes serve as text and as a path in both styles, so ill-formed UTF-8 and NUL bytes
// reach the name rules too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_utf8(bytes);
  check_posix_name(bytes);
  check_windows_name(bytes);
  return 0;
}
