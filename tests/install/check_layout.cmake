# Installs the build folder into a fresh staging prefix and checks what a packager would ship:
# the program with its assets, launcher, desktop entry and icons, and no test peer.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(failures "")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
foreach(path IN LISTS installed)
  if(path MATCHES "kestrune_server|reference_backend")
    list(APPEND failures "the test peer is installed: ${path}")
  endif()
endforeach()
# The library folder's name depends on the configured prefix (lib, lib/<multiarch>).
set(app "lib/tallowin")
foreach(path IN LISTS installed)
  if(path MATCHES "^(lib[^/]*(/[^/]+)?/tallowin)/tallowin$")
    set(app "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(wanted
    ${app}/tallowin
    ${app}/libtallowin_webkit.so
    ${app}/desktop_client/assets/icon.png
    ${app}/desktop_client/assets/icon.ico
    ${app}/desktop_client/assets/favicon-256.png
    bin/tallowin
    share/applications/tallowin.desktop
    share/icons/hicolor/16x16/apps/tallowin.png
    share/icons/hicolor/256x256/apps/tallowin.png)
  if(NOT EXISTS "${STAGE}/${wanted}")
    list(APPEND failures "missing: ${wanted}")
  endif()
endforeach()
if(EXISTS "${STAGE}/bin/tallowin")
  file(REAL_PATH "${STAGE}/bin/tallowin" launcher)
  file(REAL_PATH "${STAGE}/${app}/tallowin" program)
  if(NOT launcher STREQUAL program)
    list(APPEND failures "bin/tallowin leads to ${launcher}, not the program")
  endif()
endif()

file(REMOVE_RECURSE "${STAGE}")
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "installation layout:\n  ${text}\ninstalled:\n${installed}")
endif()
