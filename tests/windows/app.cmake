# Tests of Tallowin.exe assembled with its Windows facilities and the browser launcher, under wine.

# A stand-in for the system browser: speaks the DevTools protocol on the pipe handles it is given.
add_executable(standin_browser standin_browser.cpp)
tallowin_target_defaults(standin_browser)
target_include_directories(standin_browser PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(standin_browser PRIVATE tallowin_core)
target_link_options(standin_browser PRIVATE -municode)

add_executable(windows_devtools_launcher_test devtools_launcher_test.cpp)
tallowin_target_defaults(windows_devtools_launcher_test)
target_link_libraries(windows_devtools_launcher_test PRIVATE tallowin_platform_windows GTest::gtest_main shell32)
add_dependencies(windows_devtools_launcher_test standin_browser)
add_test(NAME windows.devtools_launcher_test COMMAND windows_devtools_launcher_test)
set_tests_properties(windows.devtools_launcher_test PROPERTIES LABELS windows TIMEOUT 300)

add_executable(windows_app_tray_test app_tray_test.cpp)
tallowin_target_defaults(windows_app_tray_test)
target_include_directories(windows_app_tray_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(windows_app_tray_test PRIVATE tallowin_platform_windows GTest::gtest_main ws2_32)
add_dependencies(windows_app_tray_test tallowin tallowin_layout kestrune_server standin_browser)
add_test(NAME windows.app_tray_test COMMAND windows_app_tray_test)
# wine maps the build machine's root folder to drive Z:.
set_tests_properties(windows.app_tray_test PROPERTIES LABELS windows TIMEOUT 300
  RESOURCE_LOCK notification_area_balloons
  ENVIRONMENT "TALLOWIN_EXE=Z:$<TARGET_FILE:tallowin>")
