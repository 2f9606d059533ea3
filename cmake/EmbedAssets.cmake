# zorv_embed_assets(OUTPUT file.cpp COMPRESSED key path... RAW key path...)
# Compresses the COMPRESSED files with Brotli and writes a C++ file holding them and the RAW
# files as byte arrays, looked up by key (see src/shell/embedded_assets.hpp).
function(zorv_embed_assets)
  cmake_parse_arguments(ARG "" "OUTPUT" "COMPRESSED;RAW" ${ARGN})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(entries "")
  set(depends "")
  list(LENGTH ARG_COMPRESSED n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_COMPRESSED ${i} key)
    list(GET ARG_COMPRESSED ${j} path)
    get_filename_component(name ${path} NAME)
    set(out ${work}/${name}.br)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${BROTLI_EXECUTABLE} -q 11 -f -o ${out} ${path}
      DEPENDS ${path} VERBATIM)
    list(APPEND entries "${key}|1|${out}")
    list(APPEND depends ${out})
  endforeach()
  list(LENGTH ARG_RAW n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_RAW ${i} key)
    list(GET ARG_RAW ${j} path)
    list(APPEND entries "${key}|0|${path}")
    list(APPEND depends ${path})
  endforeach()
  string(REPLACE ";" "," entries_arg "${entries}")
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${ARG_OUTPUT} -DENTRIES=${entries_arg}
            -P ${CMAKE_SOURCE_DIR}/cmake/write_embedded_assets.cmake
    DEPENDS ${depends} ${CMAKE_SOURCE_DIR}/cmake/write_embedded_assets.cmake VERBATIM)
  set_source_files_properties(${ARG_OUTPUT} PROPERTIES GENERATED TRUE)
  set(ZORV_EMBEDDED_ASSETS_CPP ${ARG_OUTPUT} PARENT_SCOPE)
endfunction()
