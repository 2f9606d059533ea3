# The Windows program: the core below the shell from the same sources as on Linux, the platform
# layer's win32_*.cpp files, the Windows shell, the executable's resources, the development
# companion built for Windows, and the tests that run under Wine. Included from the top-level
# CMakeLists.txt when cross-building with cmake/mingw-w64-x86_64.cmake.

find_package(CURL CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(BROTLI_EXECUTABLE brotli REQUIRED)
find_path(ZORV_WINDOWS_INCLUDE nlohmann/json.hpp REQUIRED)
find_library(BROTLIDEC_LIBRARY brotlidec REQUIRED)

# Header-only: a folder that holds nothing but the library, never /usr/include.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZORV_WINDOWS_INCLUDE})
add_library(zorv_brotlidec STATIC IMPORTED)
set_target_properties(zorv_brotlidec PROPERTIES IMPORTED_LOCATION ${BROTLIDEC_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${ZORV_WINDOWS_INCLUDE})

# Wide-character Windows calls everywhere; the oldest system the program supports is Windows 10.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 CURL_STATICLIB)

add_library(zorv_core STATIC)
target_include_directories(zorv_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(zorv_core PUBLIC nlohmann_json::nlohmann_json CURL::libcurl Threads::Threads
                      shell32 ole32 uuid winhttp crypt32 secur32)
configure_file(src/service/base_url.hpp.in ${CMAKE_BINARY_DIR}/generated/service/base_url.hpp @ONLY)
foreach(dir bridge commands state service cli_config tunnel platform log text)
  add_subdirectory(src/${dir})
endforeach()

# The shell and the program.
add_subdirectory(src/shell)
add_library(zorv_app STATIC src/lib/run.cpp)
target_include_directories(zorv_app PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zorv_app PUBLIC zorv_shell zorv_core)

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
  OBJECT_DEPENDS "${ZORV_ICON};${CMAKE_SOURCE_DIR}/src/windows/zorv.manifest")
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${CMAKE_BINARY_DIR}/generated -I${CMAKE_SOURCE_DIR}/src/windows")
enable_language(RC)

add_executable(zorv-desktop WIN32 src/main.cpp src/windows/zorv.rc)
target_link_libraries(zorv-desktop PRIVATE zorv_app)
set_target_properties(zorv-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The development companion, built for Windows, where the program looks for its companion.
add_executable(dev_companion tools/dev_companion/main.cpp)
target_link_libraries(dev_companion PRIVATE Threads::Threads ws2_32)
set_target_properties(dev_companion PROPERTIES OUTPUT_NAME zorv RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/resources)

# The installer, zorv-desktop-0.1.0-setup.exe, with Debian's NSIS. The companion program it ships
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
  COMMAND ${MAKENSIS} -V2 -DBUILD=${CMAKE_BINARY_DIR} -DPROGRAM=${ZORV_SHIPPED}/zorv-desktop.exe
          -DCOMPANION=${ZORV_SHIPPED}/zorv.exe -DOUTPUT=${ZORV_INSTALLER} ${CMAKE_SOURCE_DIR}/src/windows/installer.nsi
  DEPENDS ${CMAKE_SOURCE_DIR}/src/windows/installer.nsi ${ZORV_SHIPPED}/zorv-desktop.exe ${ZORV_SHIPPED}/zorv.exe
          ${ZORV_ICON} VERBATIM)
add_custom_target(installer ALL DEPENDS ${ZORV_INSTALLER})

if(ZORV_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
