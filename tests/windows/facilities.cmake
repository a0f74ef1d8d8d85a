# Tests of the Win32 facilities under wine. Those that open windows need the virtual display
# scripts/test-windows provides.
set(TALLOWIN_FACILITY_TESTS notify_icon_tray balloon_toast directory_notifier explorer_shell
  folder_picker wic_images dll_server_host)
foreach(name ${TALLOWIN_FACILITY_TESTS})
  add_executable(${name}_test ${name}_test.cpp)
  tallowin_target_defaults(${name}_test)
  target_include_directories(${name}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_test PRIVATE tallowin_platform_windows tallowin_test_support GTest::gtest_main
    gdi32 user32 shell32 ole32 uuid windowscodecs comctl32 ws2_32)
  add_test(NAME windows.${name}_test COMMAND ${name}_test)
  # wine maps the build machine's root folder to drive Z:.
  set_tests_properties(windows.${name}_test PROPERTIES LABELS windows TIMEOUT 120
    ENVIRONMENT "TALLOWIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};TALLOWIN_COMPONENT_DIR=${TALLOWIN_APP_DIR}")
endforeach()

# Stands in for explorer.exe beside the test that starts it.
add_executable(explorer_standin explorer_standin.cpp)
tallowin_target_defaults(explorer_standin)
target_link_libraries(explorer_standin PRIVATE shell32)
add_dependencies(explorer_shell_test explorer_standin)
add_dependencies(dll_server_host_test kestrune_server)

# The notification area shows one balloon at a time: the tests that look for their balloon on
# the display never run beside the programs that show balloons of their own.
set_tests_properties(windows.balloon_toast_test PROPERTIES RESOURCE_LOCK notification_area_balloons)
