# Tallowin.exe on the embedded web view under wine, which has no WebView2 runtime: the real
# loader beside the program (the browser window is the fallback), and a stand-in loader of the
# tests' own in a copy of the installation folder (build-win/webview2-standin).
if(NOT TALLOWIN_HAS_WEBVIEW2)
  message(STATUS "No WebView2 SDK: the embedded web view's tests are not built")
  return()
endif()

set(TALLOWIN_STANDIN_APP_DIR ${PROJECT_BINARY_DIR}/webview2-standin)
add_library(standin_webview2 SHARED standin_webview2.cpp)
target_compile_options(standin_webview2 PRIVATE ${TALLOWIN_WARNINGS} -Wno-cast-function-type)
target_include_directories(standin_webview2 PRIVATE
  ${PROJECT_SOURCE_DIR}/src/desktop_client/platform/windows/sdk_shims ${PROJECT_SOURCE_DIR}/src)
target_include_directories(standin_webview2 SYSTEM PRIVATE ${TALLOWIN_WEBVIEW2_SDK}/include)
target_link_libraries(standin_webview2 PRIVATE nlohmann_json::nlohmann_json ole32)
target_link_options(standin_webview2 PRIVATE -static)
set_target_properties(standin_webview2 PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
  RUNTIME_OUTPUT_DIRECTORY ${TALLOWIN_STANDIN_APP_DIR})
# The program, its assets and the in-process back end beside the stand-in.
add_custom_target(tallowin_standin_layout ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tallowin> $<TARGET_FILE:kestrune_server>
    ${TALLOWIN_STANDIN_APP_DIR}/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TALLOWIN_APP_DIR}/desktop_client ${TALLOWIN_STANDIN_APP_DIR}/desktop_client)
add_dependencies(tallowin_standin_layout tallowin tallowin_layout kestrune_server standin_webview2)

add_executable(windows_webview2_test webview2_test.cpp)
tallowin_target_defaults(windows_webview2_test)
target_include_directories(windows_webview2_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(windows_webview2_test PRIVATE tallowin_platform_windows GTest::gtest_main ws2_32)
add_dependencies(windows_webview2_test tallowin tallowin_layout tallowin_standin_layout standin_browser)
add_test(NAME windows.webview2_test COMMAND windows_webview2_test)
# wine maps the build machine's root folder to drive Z:.
set_tests_properties(windows.webview2_test PROPERTIES LABELS windows TIMEOUT 300
  ENVIRONMENT "TALLOWIN_EXE=Z:$<TARGET_FILE:tallowin>;TALLOWIN_STANDIN_EXE=Z:${TALLOWIN_STANDIN_APP_DIR}/Tallowin.exe")
