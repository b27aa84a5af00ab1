# The Windows program, cross-compiled with mingw-w64 (toolchain: cmake/mingw-w64-x86_64.cmake;
# scripts/build-windows writes build-windows/). Same sources as the Linux shell behind the seam of
# src/platform/; what only Windows has lives in src/platform/windows/. Tests run under wine.
set(top ${CMAKE_SOURCE_DIR})
set(win ${top}/src/platform/windows)
find_package(Threads REQUIRED)
find_program(HOST_CXX NAMES c++ g++ REQUIRED)

# Debian's header-only nlohmann-json, without the host's own system headers on the include path.
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
if(NOT EXISTS ${host_include}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${host_include}/nlohmann SYMBOLIC)
endif()
add_library(vantory_json INTERFACE)
target_include_directories(vantory_json SYSTEM INTERFACE ${host_include})

# GoogleTest from Debian's sources (package googletest), built for Windows.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Static runtime: the program and the tests run without libstdc++/winpthread DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# --- The core, the updater and the embedded console: src/CMakeLists.txt, one list for both systems.
add_subdirectory(${top}/src ${CMAKE_BINARY_DIR}/src)

# --- Tests, run by CTest under wine.
include(GoogleTest)
add_executable(shell_core_test ${top}/tests/shell/core_test.cpp ${top}/tests/shell/assets_test.cpp)
target_link_libraries(shell_core_test PRIVATE vantory_embedded vantory_core gtest_main)
gtest_discover_tests(shell_core_test TEST_PREFIX "win.shell." DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "WINEDEBUG=-all")

# --- The program's operating-system pieces (src/platform/windows).
add_library(vantory_windows STATIC
  ${win}/text.cpp
  ${win}/protect.cpp
  ${win}/open_url.cpp
  ${win}/save_file.cpp
  ${top}/src/lib/save_file.cpp)
target_include_directories(vantory_windows PUBLIC ${win} ${top}/src/platform)
target_link_libraries(vantory_windows PUBLIC vantory_core crypt32 shell32 shlwapi ole32 uuid ws2_32)

add_executable(windows_platform_test ${top}/tests/windows/platform_test.cpp ${top}/tests/windows/files_test.cpp)
target_link_libraries(windows_platform_test PRIVATE vantory_updater vantory_windows gtest version)
add_dependencies(windows_platform_test vantory-desktop)
add_executable(windows_test_helper ${top}/tests/windows/helper.cpp)
target_link_libraries(windows_test_helper PRIVATE shell32)
target_compile_definitions(windows_platform_test PRIVATE
  VANTORY_TEST_HELPER="$<TARGET_FILE_NAME:windows_test_helper>")
add_dependencies(windows_platform_test windows_test_helper)
gtest_discover_tests(windows_platform_test TEST_PREFIX "win.platform." DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "WINEDEBUG=-all")

# The download suite: the routes are served by a native program (cpp-httplib needs
# OpenSSL, which mingw-w64 lacks in Debian) that runs the suite under wine beside them. It also
# signs the installers of the signature cases, with the updater's own trailer code built for the
# build machine (src/updater/signature.cpp and what it needs).
set(host_server ${CMAKE_BINARY_DIR}/host/download_server)
set(updater_tests ${top}/tests/updater)
set(host_signing_sources ${top}/src/updater/signature.cpp ${top}/src/updater/digest.cpp ${top}/src/lib/text.cpp
    ${CMAKE_BINARY_DIR}/src/updater/update_keys.cpp)
add_custom_command(OUTPUT ${host_server}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${HOST_CXX} -std=c++20 -O1 -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT
          -I${updater_tests} -I${top}/src/updater -I${top}/src/lib ${top}/tests/windows/download_server.cpp
          ${host_signing_sources} -o ${host_server} -lcpp-httplib -lssl -lcrypto -pthread
  DEPENDS ${top}/tests/windows/download_server.cpp ${updater_tests}/download_routes.h ${updater_tests}/download_bodies.h
          ${updater_tests}/tls_server.h ${updater_tests}/signing.h ${host_signing_sources}
          ${top}/src/updater/signature.h ${top}/src/updater/updater.h ${top}/src/lib/text.h
  COMMENT "Building the download suite's server for the build machine"
  VERBATIM)
add_custom_target(host_download_server DEPENDS ${host_server})
add_executable(windows_download_test ${top}/tests/windows/download_test.cpp)
target_include_directories(windows_download_test PRIVATE ${updater_tests})
target_link_libraries(windows_download_test PRIVATE vantory_updater gtest_main crypt32 bcrypt)
# The test helper, signed by the server, is the installer that install_update starts.
add_dependencies(windows_download_test host_download_server windows_test_helper)
target_compile_definitions(windows_download_test PRIVATE
  VANTORY_TEST_HELPER="$<TARGET_FILE_NAME:windows_test_helper>")
set_target_properties(windows_download_test PROPERTIES CROSSCOMPILING_EMULATOR
  "${host_server};--sign-program;${CMAKE_BINARY_DIR}/windows_test_helper.exe;${VANTORY_WINE}")
gtest_discover_tests(windows_download_test TEST_PREFIX "win.download." DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 300)

# The Ed25519 verifier the program runs (with BCrypt's SHA-512), on the RFC 8032 vectors: the
# Linux suite's file, whose OpenSSL comparisons are left out here.
add_executable(windows_updater_test ${top}/tests/updater/ed25519_test.cpp)
target_link_libraries(windows_updater_test PRIVATE vantory_updater gtest_main)
gtest_discover_tests(windows_updater_test TEST_PREFIX "win.updater." DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "WINEDEBUG=-all")

# --- The WebView2 SDK, restored from NuGet by scripts/setup --windows.
set(VANTORY_WEBVIEW2_VERSION 1.0.2903.40)
set(wv2 ${CMAKE_BINARY_DIR}/nuget/packages/microsoft.web.webview2/${VANTORY_WEBVIEW2_VERSION}/build/native)
if(NOT EXISTS ${wv2}/include/WebView2.h)
  message(FATAL_ERROR "The WebView2 SDK is not restored: run scripts/setup --windows")
endif()
# The header asks for "EventToken.h"; mingw-w64 spells it in lower case.
set(wv2_fwd ${CMAKE_BINARY_DIR}/webview2-include)
file(MAKE_DIRECTORY ${wv2_fwd})
file(WRITE ${wv2_fwd}/EventToken.h "#include <eventtoken.h>\n")

# --- The program: graphical subsystem, version resource, manifest, icon.
find_program(ICOTOOL icotool REQUIRED)
set(ico ${CMAKE_BINARY_DIR}/vantory.ico)
set(icon_pngs)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND icon_pngs ${top}/assets/icons/vantory-${size}.png)
endforeach()
add_custom_command(OUTPUT ${ico}
  COMMAND ${ICOTOOL} -c -o ${ico} ${icon_pngs}
  DEPENDS ${icon_pngs}
  COMMENT "Making the program icon (seven sizes)"
  VERBATIM)
set(VANTORY_ICO ${ico})
set(VANTORY_MANIFEST ${CMAKE_BINARY_DIR}/vantory-desktop.manifest)
configure_file(${win}/vantory-desktop.manifest ${VANTORY_MANIFEST} @ONLY)
configure_file(${win}/vantory-desktop.rc.in ${CMAKE_BINARY_DIR}/vantory-desktop.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/vantory-desktop.rc PROPERTIES OBJECT_DEPENDS "${ico};${VANTORY_MANIFEST}")

add_executable(vantory-desktop WIN32
  ${top}/src/main.cpp
  ${win}/app.cpp
  ${CMAKE_BINARY_DIR}/vantory-desktop.rc)
target_include_directories(vantory-desktop PRIVATE ${wv2}/include ${wv2_fwd})
target_link_libraries(vantory-desktop PRIVATE vantory_embedded vantory_updater vantory_windows dwmapi shlwapi uuid)
# The runtime version the SDK was made for, which the environment's options name to the loader.
file(STRINGS ${wv2}/include/WebView2EnvironmentOptions.h wv2_target REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
string(REGEX MATCH "L\"[0-9.]+\"" wv2_target "${wv2_target}")
target_compile_definitions(vantory-desktop PRIVATE VANTORY_HAVE_UPDATER "VANTORY_WEBVIEW2_TARGET=${wv2_target}")
# The loader is loaded at run time from the program's folder.
add_custom_command(TARGET vantory-desktop POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${wv2}/x64/WebView2Loader.dll $<TARGET_FILE_DIR:vantory-desktop>/
  VERBATIM)

# --- The installer (NSIS): per user, silent with /S.
find_program(MAKENSIS makensis REQUIRED)
set(setup ${CMAKE_BINARY_DIR}/VantoryDesktop_setup_${PROJECT_VERSION}.exe)
add_custom_command(OUTPUT ${setup}
  COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DOUTFILE=${setup}
          -DPROGRAM=$<TARGET_FILE:vantory-desktop> -DLOADER=${wv2}/x64/WebView2Loader.dll -DICON=${ico}
          ${win}/installer.nsi
  DEPENDS vantory-desktop ${win}/installer.nsi ${ico}
  COMMENT "Making the installer VantoryDesktop_setup_${PROJECT_VERSION}.exe"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${setup})

add_executable(windows_installer_test ${top}/tests/windows/installer_test.cpp)
target_link_libraries(windows_installer_test PRIVATE vantory_updater vantory_windows gtest_main)
target_compile_definitions(windows_installer_test PRIVATE VANTORY_SETUP="VantoryDesktop_setup_${PROJECT_VERSION}.exe")
add_dependencies(windows_installer_test installer)
gtest_discover_tests(windows_installer_test TEST_PREFIX "win.installer." DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 300)

# --- The web view host under wine: a stand-in WebView2Loader.dll of our own (the runtime cannot
# be had here), placed beside a copy of the program by the suite.
add_library(webview_standin SHARED ${top}/tests/windows/webview_standin.cpp)
set_target_properties(webview_standin PROPERTIES PREFIX "" OUTPUT_NAME "webview2_standin")
target_include_directories(webview_standin PRIVATE ${wv2}/include ${wv2_fwd})
target_link_libraries(webview_standin PRIVATE vantory_json ole32 shlwapi)

add_executable(windows_host_test ${top}/tests/windows/host_test.cpp)
target_include_directories(windows_host_test PRIVATE ${updater_tests})
target_link_libraries(windows_host_test PRIVATE vantory_windows gtest_main)
add_dependencies(windows_host_test vantory-desktop webview_standin host_download_server)
set_target_properties(windows_host_test PROPERTIES CROSSCOMPILING_EMULATOR "${host_server};${VANTORY_WINE}")
gtest_discover_tests(windows_host_test TEST_PREFIX "win.host." DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 300)
