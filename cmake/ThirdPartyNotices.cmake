# THIRD-PARTY-NOTICES.txt, shipped beside the Windows program: the licence texts of the
# third-party code in each executable that ships, and which executable holds what. What is in
# them comes from their link maps (the linker's -Map output): cmake/third_party_notices.py traces
# every linked object and archive member to the licence files of the very sources the
# dependencies were built from (scripts/windows-deps.sh keeps them in the dependencies'
# share/licenses) or to the copyright file of the Debian package it came from (mingw-w64's
# runtime, zlib, GCC's runtime libraries), and fails the build on a linked file it cannot
# account for. ZORV_THIRD_PARTY_NOTICES names the file for the installer. Included from the
# top-level CMakeLists.txt in the Windows build, before cmake/Windows.cmake, which names each
# executable it ships with zorv_notices_cover.

set(ZORV_THIRD_PARTY_NOTICES ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
set(ZORV_LINK_MAPS ${CMAKE_BINARY_DIR}/link-maps)
file(MAKE_DIRECTORY ${ZORV_LINK_MAPS})

# The dependencies' prefix is the one nlohmann/json was found in (cmake/WindowsDependencies.cmake).
get_filename_component(notices_deps ${ZORV_WINDOWS_INCLUDE}/.. ABSOLUTE)
set(notices_inputs "")
foreach(name curl brotli nlohmann-json qrcodegen)
  list(APPEND notices_inputs ${notices_deps}/share/licenses/${name}/LICENSE
       ${notices_deps}/share/licenses/${name}/source)
endforeach()
foreach(package mingw-w64-x86-64-dev libz-mingw-w64-dev gcc-mingw-w64-x86-64-posix)
  list(APPEND notices_inputs /usr/share/doc/${package}/copyright)
endforeach()
foreach(input ${notices_inputs})
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "No licence text at ${input}: rebuild the Windows dependencies "
                        "(scripts/windows-deps.sh) or install mingw-w64-x86-64-dev and libz-mingw-w64-dev")
  endif()
endforeach()

# zorv_notices_cover(TARGET FILE): TARGET's executable ships as FILE, so the linker writes its
# link map and the notices cover what it shows linked.
function(zorv_notices_cover target file)
  set(map ${ZORV_LINK_MAPS}/${target}.map)
  target_link_options(${target} PRIVATE LINKER:-Map=${map})
  set_property(GLOBAL APPEND PROPERTY zorv_notices_covered ${target}=${file}=${map})
  set_property(GLOBAL APPEND PROPERTY zorv_notices_targets ${target})
endfunction()

# zorv_notices_command(VAR): the command that writes the notices, but for its `--output FILE`,
# once every shipped executable is named. A companion given to the build ships as its vendor made
# it, with notices of its own.
function(zorv_notices_command var)
  get_property(covered GLOBAL PROPERTY zorv_notices_covered)
  if(NOT covered)
    message(FATAL_ERROR "No shipped executable for the third-party notices: name each with zorv_notices_cover")
  endif()
  set(not_covered "")
  if(ZORV_INSTALLER_COMPANION)
    set(not_covered --not-covered "resources\\zorv.exe")
  endif()
  set(${var} ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py
      --objdump ${CMAKE_OBJDUMP} --deps ${notices_deps} --build ${CMAKE_BINARY_DIR} ${not_covered}
      ${covered} PARENT_SCOPE)
endfunction()

# The rule is made at the end of the top-level CMakeLists.txt, after cmake/Windows.cmake.
function(zorv_third_party_notices)
  zorv_notices_command(command)
  get_property(targets GLOBAL PROPERTY zorv_notices_targets)
  add_custom_command(OUTPUT ${ZORV_THIRD_PARTY_NOTICES}
    COMMAND ${command} --output ${ZORV_THIRD_PARTY_NOTICES}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py ${targets} ${notices_inputs} VERBATIM)
  add_custom_target(third_party_notices ALL DEPENDS ${ZORV_THIRD_PARTY_NOTICES})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zorv_third_party_notices)
