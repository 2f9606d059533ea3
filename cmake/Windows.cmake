# What only the Windows program has: the executable's resources, the development companion built
# for Windows, the installer, and the tests that run under Wine. Included from the top-level
# CMakeLists.txt, after the program is declared, when cross-building with
# cmake/mingw-w64-x86_64.cmake.

# The executable's resources: the icon built from icons/*.png, the manifest, version information.
set(ZORV_ICON ${CMAKE_BINARY_DIR}/generated/zorv.ico)
set(icon_sizes 32 16 24 48 64 256)
set(icon_pngs "")
foreach(size ${icon_sizes})
  list(APPEND icon_pngs ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png)
endforeach()
add_custom_command(OUTPUT ${ZORV_ICON}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/make_ico.py ${ZORV_ICON} ${icon_pngs}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/make_ico.py ${icon_pngs} VERBATIM)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/windows/zorv.rc PROPERTIES
  OBJECT_DEPENDS "${ZORV_ICON};${CMAKE_SOURCE_DIR}/src/windows/zorv.manifest;${CMAKE_BINARY_DIR}/generated/version.hpp")
target_sources(zorv-desktop PRIVATE src/windows/zorv.rc)
set_target_properties(zorv-desktop PROPERTIES WIN32_EXECUTABLE ON)

# The development companion, built for Windows, where the program looks for its companion.
add_executable(dev_companion tools/dev_companion/main.cpp)
target_link_libraries(dev_companion PRIVATE Threads::Threads ws2_32)
set_target_properties(dev_companion PROPERTIES OUTPUT_NAME zorv RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/resources)

# The installer, zorv-desktop-<version>-setup.exe, with Debian's NSIS. The companion program it ships
# in resources\ is ZORV_INSTALLER_COMPANION; by default the development companion built here.
find_program(MAKENSIS makensis REQUIRED)
set(ZORV_INSTALLER_COMPANION "" CACHE FILEPATH "The zorv.exe the installer puts in resources\\")
set(installer_companion ${ZORV_INSTALLER_COMPANION})
if(NOT installer_companion)
  set(installer_companion $<TARGET_FILE:dev_companion>)
endif()
# What ships is the program without its debugging information.
set(ZORV_SHIPPED ${CMAKE_BINARY_DIR}/shipped)
add_custom_command(OUTPUT ${ZORV_SHIPPED}/zorv-desktop.exe ${ZORV_SHIPPED}/zorv.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORV_SHIPPED}
  COMMAND ${CMAKE_STRIP} -o ${ZORV_SHIPPED}/zorv-desktop.exe $<TARGET_FILE:zorv-desktop>
  COMMAND ${CMAKE_STRIP} -o ${ZORV_SHIPPED}/zorv.exe ${installer_companion}
  DEPENDS zorv-desktop dev_companion ${ZORV_INSTALLER_COMPANION} VERBATIM)
set(ZORV_INSTALLER ${CMAKE_BINARY_DIR}/zorv-desktop-${PROJECT_VERSION}-setup.exe)
add_custom_command(OUTPUT ${ZORV_INSTALLER}
  COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DBUILD=${CMAKE_BINARY_DIR} -DPROGRAM=${ZORV_SHIPPED}/zorv-desktop.exe
          -DCOMPANION=${ZORV_SHIPPED}/zorv.exe -DOUTPUT=${ZORV_INSTALLER} ${CMAKE_SOURCE_DIR}/src/windows/installer.nsi
  DEPENDS ${CMAKE_SOURCE_DIR}/src/windows/installer.nsi ${ZORV_SHIPPED}/zorv-desktop.exe ${ZORV_SHIPPED}/zorv.exe
          ${ZORV_ICON} VERBATIM)
add_custom_target(installer ALL DEPENDS ${ZORV_INSTALLER})

if(ZORV_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
