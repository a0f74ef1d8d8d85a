# Tallowin.exe and its installation folder build-win/app (the shape of build/app):
#   Tallowin.exe, WebView2Loader.dll (when the SDK was restored),
#   desktop_client/assets/{icon.png,icon.ico,favicon-256.png}
enable_language(RC)
add_subdirectory(src/desktop_client/platform/windows)

set(TALLOWIN_APP_DIR ${PROJECT_BINARY_DIR}/app)
# The resources build apart: the C++ warning flags mean nothing to the resource compiler.
add_library(tallowin_resources OBJECT packaging/windows/tallowin.rc)
add_executable(tallowin WIN32 src/main.cpp $<TARGET_OBJECTS:tallowin_resources>)
tallowin_target_defaults(tallowin)
target_link_libraries(tallowin PRIVATE tallowin_platform_windows tallowin_core)
set_target_properties(tallowin PROPERTIES OUTPUT_NAME Tallowin
  RUNTIME_OUTPUT_DIRECTORY ${TALLOWIN_APP_DIR})
set_source_files_properties(packaging/windows/tallowin.rc PROPERTIES OBJECT_DEPENDS
  "${PROJECT_SOURCE_DIR}/packaging/windows/tallowin.ico;${PROJECT_SOURCE_DIR}/packaging/windows/tallowin.manifest")

file(GLOB TALLOWIN_ASSETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/*)
add_custom_target(tallowin_layout ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TALLOWIN_APP_DIR}/desktop_client/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TALLOWIN_ASSETS} ${TALLOWIN_APP_DIR}/desktop_client/assets/
  DEPENDS tallowin ${TALLOWIN_ASSETS}
  COMMENT "Laying out the Windows installation folder")
# The embedded web view's loader, loaded at run time from the program's folder.
if(TALLOWIN_HAS_WEBVIEW2)
  add_custom_command(TARGET tallowin_layout POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TALLOWIN_WEBVIEW2_SDK}/x64/WebView2Loader.dll
      ${TALLOWIN_APP_DIR}/WebView2Loader.dll)
endif()

# wine sometimes ends a crashed program with exit status 0; the notice of its debugger, which
# it always prints, fails the test instead. For the tests of the calling folder.
function(tallowin_fail_on_wine_crash)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    set_property(TEST ${test} APPEND PROPERTY FAIL_REGULAR_EXPRESSION "Unhandled .* starting debugger")
  endforeach()
endfunction()
tallowin_fail_on_wine_crash()

add_subdirectory(tests/backend)
add_subdirectory(tests/windows)
