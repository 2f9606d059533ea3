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
# in resources\ is ZORV_INSTALLER_COMPANION (the real one); the test build ships the development
# companion built here (ZORV_INSTALLER_DEV_COMPANION); otherwise resources\ stays empty, to be
# filled when the program is deployed.
find_program(MAKENSIS makensis REQUIRED)
set(ZORV_INSTALLER_COMPANION "" CACHE FILEPATH "The zorv.exe the installer puts in resources\\")
option(ZORV_INSTALLER_DEV_COMPANION "The installer ships the development companion (tests only)" OFF)
set(installer_companion ${ZORV_INSTALLER_COMPANION})
if(NOT installer_companion AND ZORV_INSTALLER_DEV_COMPANION)
  set(installer_companion $<TARGET_FILE:dev_companion>)
endif()
# What the installer and the uninstaller ask of the system: the install folder's running
# programs, and the WebView2 bootstrapper's download.
add_executable(setup_helper src/windows/setup_helper.cpp)
target_link_options(setup_helper PRIVATE -municode)
target_link_libraries(setup_helper PRIVATE urlmon)
# Signing (scripts/build-windows.sh --sign): the shipped program, the uninstaller and the installer
# are signed by scripts/sign-windows-file.sh; without a PFX nothing is signed.
set(ZORV_SIGN_PFX "" CACHE FILEPATH "The PKCS#12 file the Windows files are signed with")
set(ZORV_SIGN_PASSWORD_FILE "" CACHE FILEPATH "A file holding the PFX's password")
set(ZORV_SIGN_TIMESTAMP "" CACHE STRING "An RFC 3161 timestamp server's URL")
set(sign_env "")
set(sign_program "")
set(sign_installer "")
# A change of what to sign with signs again.
configure_file(${CMAKE_SOURCE_DIR}/cmake/signing.txt.in ${CMAKE_BINARY_DIR}/generated/signing.txt @ONLY)
if(ZORV_SIGN_PFX)
  set(sign_env ${CMAKE_COMMAND} -E env ZORV_SIGN_PFX=${ZORV_SIGN_PFX}
      ZORV_SIGN_PASSWORD_FILE=${ZORV_SIGN_PASSWORD_FILE} ZORV_SIGN_TIMESTAMP=${ZORV_SIGN_TIMESTAMP})
  set(sign_program COMMAND ${sign_env} ${CMAKE_SOURCE_DIR}/scripts/sign-windows-file.sh
      ${CMAKE_BINARY_DIR}/shipped/zorv-desktop.exe)
  set(sign_installer -DSIGN=${CMAKE_SOURCE_DIR}/scripts/sign-windows-file.sh)
endif()

# What ships is the program without its debugging information.
set(ZORV_SHIPPED ${CMAKE_BINARY_DIR}/shipped)
set(shipped_files ${ZORV_SHIPPED}/zorv-desktop.exe ${ZORV_SHIPPED}/setup_helper.exe)
set(strip_companion "")
set(companion_define "")
if(installer_companion)
  list(APPEND shipped_files ${ZORV_SHIPPED}/zorv.exe)
  set(strip_companion COMMAND ${CMAKE_STRIP} -o ${ZORV_SHIPPED}/zorv.exe ${installer_companion})
  set(companion_define -DCOMPANION=${ZORV_SHIPPED}/zorv.exe)
endif()
add_custom_command(OUTPUT ${shipped_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORV_SHIPPED}
  COMMAND ${CMAKE_STRIP} -o ${ZORV_SHIPPED}/zorv-desktop.exe $<TARGET_FILE:zorv-desktop>
  COMMAND ${CMAKE_STRIP} -o ${ZORV_SHIPPED}/setup_helper.exe $<TARGET_FILE:setup_helper>
  ${strip_companion}
  ${sign_program}
  DEPENDS zorv-desktop setup_helper dev_companion ${ZORV_INSTALLER_COMPANION}
          ${CMAKE_BINARY_DIR}/generated/signing.txt
  VERBATIM)
set(ZORV_INSTALLER ${CMAKE_BINARY_DIR}/zorv-desktop-${PROJECT_VERSION}-setup.exe)
set(ZORV_MAKENSIS_ARGUMENTS -V2 -DVERSION=${PROJECT_VERSION} -DBUILD=${CMAKE_BINARY_DIR}
    -DPROGRAM=${ZORV_SHIPPED}/zorv-desktop.exe -DHELPER=${ZORV_SHIPPED}/setup_helper.exe
    ${companion_define})
add_custom_command(OUTPUT ${ZORV_INSTALLER}
  COMMAND ${sign_env} ${MAKENSIS} ${ZORV_MAKENSIS_ARGUMENTS} ${sign_installer} -DOUTPUT=${ZORV_INSTALLER}
          ${CMAKE_SOURCE_DIR}/src/windows/installer.nsi
  DEPENDS ${CMAKE_SOURCE_DIR}/src/windows/installer.nsi ${shipped_files}
          ${ZORV_ICON} ${CMAKE_BINARY_DIR}/generated/signing.txt VERBATIM)
add_custom_target(installer ALL DEPENDS ${ZORV_INSTALLER})

if(ZORV_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
