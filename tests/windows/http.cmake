# Tests of the portable HTTP client (WinHTTP) under wine, against the reference back end of
# the Linux build (TALLOWIN_LINUX_BUILD), which http_with_backend starts on a free port and
# stops again. Without a Linux build the test reports itself skipped.
set(TALLOWIN_LINUX_BUILD ${PROJECT_SOURCE_DIR}/build CACHE PATH
  "Linux build whose reference back end serves the Windows HTTP client's tests")

add_executable(http_client_wine_test http_client_wine_test.cpp)
tallowin_target_defaults(http_client_wine_test)
target_link_libraries(http_client_wine_test PRIVATE tallowin_test_support GTest::gtest_main bcrypt)
add_test(NAME windows.http_client_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/http_with_backend
    ${TALLOWIN_LINUX_BUILD}/tests/backend/reference_backend ${TALLOWIN_WINE}
    $<TARGET_FILE:http_client_wine_test>)
set_tests_properties(windows.http_client_test PROPERTIES LABELS windows TIMEOUT 300
  SKIP_RETURN_CODE 77)
