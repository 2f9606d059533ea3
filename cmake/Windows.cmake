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
set_source_files_properties(${CMAKE_SOURCE_DIR}/packaging/windows/zorv.rc PROPERTIES
  OBJECT_DEPENDS "${ZORV_ICON};${CMAKE_SOURCE_DIR}/packaging/windows/zorv.manifest;${CMAKE_BINARY_DIR}/generated/version.hpp")
target_sources(zorv-desktop PRIVATE packaging/windows/zorv.rc)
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
# What the installer and the uninstaller ask of the system: the install folder's running
# programs, the WebView2 runtime (by the program's own rule), the bootstrapper's download and the
# check of its signature.
add_executable(setup_helper packaging/windows/setup_helper.cpp src/platform/win32_webview2_install.cpp)
target_include_directories(setup_helper PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_options(setup_helper PRIVATE -municode)
target_link_libraries(setup_helper PRIVATE urlmon wintrust crypt32 advapi32 ole32 uuid shell32)
# Signing (scripts/build-windows.sh --sign): the shipped program, the setup helper, the uninstaller
# and the installer are signed by scripts/sign-windows-file.sh; without a PFX nothing is signed.
# The PFX's password file is no setting of the build: build-windows.sh hands it to the build step
# in its environment (ZORV_SIGN_PASSWORD_FILE), so no path to it stays in the build folder.
set(ZORV_SIGN_PFX "" CACHE FILEPATH "The PKCS#12 file the Windows files are signed with")
set(ZORV_SIGN_TIMESTAMP "" CACHE STRING
    "An RFC 3161 timestamp server's URL, or none (test builds: signatures expire with the certificate)")
unset(ZORV_SIGN_PASSWORD_FILE CACHE)  # kept there by earlier builds
set(sign_env "")
set(sign_installer "")
set(sign_identity "")
if(ZORV_SIGN_PFX AND NOT ZORV_SIGN_TIMESTAMP)
  message(FATAL_ERROR "Signing needs ZORV_SIGN_TIMESTAMP: a timestamp server's URL, or none for a "
                      "test build")
endif()
if(ZORV_SIGN_PFX)
  set(sign_env ${CMAKE_COMMAND} -E env ZORV_SIGN_PFX=${ZORV_SIGN_PFX}
      ZORV_SIGN_TIMESTAMP=${ZORV_SIGN_TIMESTAMP})
  set(sign_installer -DSIGN=${CMAKE_SOURCE_DIR}/scripts/sign-windows-file.sh)
  # Signing with anything else signs everything again. Each build first writes the signing
  # identity (the PFX file's SHA-256, the certificate its password opens, the timestamp choice),
  # touching the file only when it changed, and every signing step depends on it: a renewed
  # certificate at the same path signs again, and a password that opens nothing fails the build
  # before anything is signed.
  set(sign_identity ${CMAKE_BINARY_DIR}/generated/signing-identity.txt)
  add_custom_target(signing_identity
    COMMAND ${sign_env} ${CMAKE_SOURCE_DIR}/scripts/sign-windows-file.sh --identity ${sign_identity}
    BYPRODUCTS ${sign_identity} VERBATIM)
endif()

# What ships: the program and the setup helper without their debugging information, signed when
# signing; a companion given to the build exactly as given, since stripping or signing it again
# would break its vendor's signature; the development companion stripped. The third-party notices
# cover each executable built here that ships (cmake/ThirdPartyNotices.cmake).
set(ZORV_SHIPPED ${CMAKE_BINARY_DIR}/shipped)
function(zorv_ship_stripped target name)
  zorv_notices_cover(${target} ${name})
  set(sign "")
  if(ZORV_SIGN_PFX)
    set(sign COMMAND ${sign_env} ${CMAKE_SOURCE_DIR}/scripts/sign-windows-file.sh ${ZORV_SHIPPED}/${name})
  endif()
  add_custom_command(OUTPUT ${ZORV_SHIPPED}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORV_SHIPPED}
    COMMAND ${CMAKE_STRIP} -o ${ZORV_SHIPPED}/${name} $<TARGET_FILE:${target}>
    ${sign}
    DEPENDS ${target} ${sign_identity} VERBATIM)
endfunction()
zorv_ship_stripped(zorv-desktop zorv-desktop.exe)
zorv_ship_stripped(setup_helper setup_helper.exe)
set(shipped_files ${ZORV_SHIPPED}/zorv-desktop.exe ${ZORV_SHIPPED}/setup_helper.exe)
set(companion_define "")
if(ZORV_INSTALLER_COMPANION)
  add_custom_command(OUTPUT ${ZORV_SHIPPED}/zorv.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORV_SHIPPED}
    COMMAND ${CMAKE_COMMAND} -E copy ${ZORV_INSTALLER_COMPANION} ${ZORV_SHIPPED}/zorv.exe
    DEPENDS ${ZORV_INSTALLER_COMPANION} VERBATIM)
elseif(ZORV_INSTALLER_DEV_COMPANION)
  zorv_ship_stripped(dev_companion zorv.exe)
endif()
if(ZORV_INSTALLER_COMPANION OR ZORV_INSTALLER_DEV_COMPANION)
  list(APPEND shipped_files ${ZORV_SHIPPED}/zorv.exe)
  set(companion_define -DCOMPANION=${ZORV_SHIPPED}/zorv.exe)
endif()
set(ZORV_INSTALLER ${CMAKE_BINARY_DIR}/zorv-desktop-${PROJECT_VERSION}-setup.exe)
set(installer_scripts "")
foreach(script installer.nsi installer_strings.nsh installer_common.nsh installer_plan.nsh
        installer_webview2.nsh uninstaller.nsh)
  list(APPEND installer_scripts ${CMAKE_SOURCE_DIR}/packaging/windows/${script})
endforeach()
set(ZORV_MAKENSIS_ARGUMENTS -V2 -DVERSION=${PROJECT_VERSION} -DBUILD=${CMAKE_BINARY_DIR}
    -DPROGRAM=${ZORV_SHIPPED}/zorv-desktop.exe -DHELPER=${ZORV_SHIPPED}/setup_helper.exe
    -DNOTICES=${ZORV_THIRD_PARTY_NOTICES} ${companion_define})
add_custom_command(OUTPUT ${ZORV_INSTALLER}
  # A warning fails the build (two definitions of one text, say, where the last would win).
  COMMAND ${sign_env} ${MAKENSIS} -WX ${ZORV_MAKENSIS_ARGUMENTS} ${sign_installer} -DOUTPUT=${ZORV_INSTALLER}
          ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
  DEPENDS ${installer_scripts} ${shipped_files} ${ZORV_THIRD_PARTY_NOTICES}
          ${ZORV_ICON} ${sign_identity} VERBATIM)
add_custom_target(installer ALL DEPENDS ${ZORV_INSTALLER})

if(ZORV_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
