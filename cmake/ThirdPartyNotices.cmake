# THIRD-PARTY-NOTICES.txt, shipped beside the Windows program: the licence texts of the
# third-party code linked into it, made from the licence files of the very sources it was built
# from (scripts/windows-deps.sh keeps them in the dependencies' share/licenses) and the copyright
# files of the mingw-w64 runtime Debian's cross compiler links in and of Debian's zlib for the
# target. ZORV_THIRD_PARTY_NOTICES names the file for the installer. Included from the top-level
# CMakeLists.txt in the Windows build.

set(ZORV_MINGW_COPYRIGHT /usr/share/doc/mingw-w64-x86-64-dev/copyright CACHE FILEPATH
    "The copyright file of the mingw-w64 runtime the Windows program links")
set(ZORV_ZLIB_COPYRIGHT /usr/share/doc/libz-mingw-w64-dev/copyright CACHE FILEPATH
    "The copyright file of the zlib the Windows program links")
set(ZORV_THIRD_PARTY_NOTICES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)

# The dependencies' prefix is the one nlohmann/json was found in (cmake/WindowsDependencies.cmake).
get_filename_component(notices_licenses ${ZORV_WINDOWS_INCLUDE}/../share/licenses ABSOLUTE)
set(notices_inputs ${ZORV_MINGW_COPYRIGHT} ${ZORV_ZLIB_COPYRIGHT})
foreach(name curl brotli nlohmann-json qrcodegen)
  list(APPEND notices_inputs ${notices_licenses}/${name}/LICENSE ${notices_licenses}/${name}/source)
endforeach()
foreach(input ${notices_inputs})
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "No licence text at ${input}: rebuild the Windows dependencies "
                        "(scripts/windows-deps.sh) or install mingw-w64-x86-64-dev and libz-mingw-w64-dev")
  endif()
endforeach()

add_custom_command(OUTPUT ${ZORV_THIRD_PARTY_NOTICES}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py
          ${ZORV_THIRD_PARTY_NOTICES} ${notices_licenses} ${ZORV_MINGW_COPYRIGHT}
          ${ZORV_ZLIB_COPYRIGHT}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py ${notices_inputs} VERBATIM)
add_custom_target(third_party_notices ALL DEPENDS ${ZORV_THIRD_PARTY_NOTICES})
