# Script mode: writes OUTPUT, a C++ file with one byte array per entry of ENTRIES
# ("key|compressed|path", comma-separated).
string(REPLACE "," ";" entries "${ENTRIES}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 key)
  list(GET fields 1 compressed)
  list(GET fields 2 path)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char kData${index}[] = {\n${bytes}0};\n")
  if(compressed)
    set(flag "true")
  else()
    set(flag "false")
  endif()
  string(APPEND table "    {\"${key}\", {kData${index}, ${size}}, ${flag}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated at build time from the page files and icons. Do not edit.
#include \"shell/embedded_assets.hpp\"

namespace {
${arrays}
const EmbeddedAsset kAssets[] = {
${table}};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
