# What the Windows program links with when cross-built with mingw-w64: libcurl, Brotli's decoder,
# the QR Code generator and nlohmann/json built for Windows by scripts/build-windows.sh, Debian's
# zlib for the target, and the system's libraries.
# Included from the top-level CMakeLists.txt before the libraries are declared.

find_package(CURL CONFIG REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_path(ZORV_WINDOWS_INCLUDE nlohmann/json.hpp REQUIRED)
find_library(BROTLIDEC_LIBRARY brotlidec REQUIRED)
find_library(QRCODEGEN_LIBRARY qrcodegencpp REQUIRED)
# libsodium: the update feed's Ed25519 signature and the installer's SHA-256.
find_library(SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
# Debian's zlib for the target (libz-mingw-w64-dev), linked in: no zlib1.dll beside the program.
set(ZLIB_USE_STATIC_LIBS ON)

# Header-only: a folder that holds nothing but the library, never /usr/include.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZORV_WINDOWS_INCLUDE})
add_library(zorv_brotlidec STATIC IMPORTED)
set_target_properties(zorv_brotlidec PROPERTIES IMPORTED_LOCATION ${BROTLIDEC_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${ZORV_WINDOWS_INCLUDE})
# Its header in a folder of its own, as Debian's package installs it.
add_library(zorv_qrcodegen STATIC IMPORTED)
set_target_properties(zorv_qrcodegen PROPERTIES IMPORTED_LOCATION ${QRCODEGEN_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${ZORV_WINDOWS_INCLUDE}/qrcodegen)

add_library(zorv_sodium STATIC IMPORTED)
set_target_properties(zorv_sodium PROPERTIES IMPORTED_LOCATION ${SODIUM_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${ZORV_WINDOWS_INCLUDE}
                      INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
set(ZORV_SODIUM_LIBRARY zorv_sodium)

# Wide-character Windows calls everywhere; the oldest system the program supports is Windows 10.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 CURL_STATICLIB)

# GDI, the memory stream and the imaging component: the clipboard's bitmaps made PNG files;
# WinTrust: who signed an update's installer.
set(ZORV_CORE_SYSTEM_LIBRARIES zorv_qrcodegen shell32 ole32 uuid winhttp crypt32 wintrust secur32 ws2_32
    iphlpapi advapi32 user32 gdi32 shlwapi windowscodecs)
set(ZORV_SHELL_SYSTEM_LIBRARIES zorv_brotlidec user32 gdi32 comdlg32 shlwapi shell32 ole32 dwmapi advapi32 windowscodecs)

# The resource script reads the generated icon and version header and the manifest.
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${CMAKE_BINARY_DIR}/generated -I${CMAKE_SOURCE_DIR}/packaging/windows")
enable_language(RC)
