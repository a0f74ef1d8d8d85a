# Lays out a runnable installation folder in ${PROJECT_BINARY_DIR}/app:
#   tallowin, libkestrune_server.so, desktop_client/assets/{icon.png,icon.ico,favicon-256.png}
set(TALLOWIN_APP_DIR ${PROJECT_BINARY_DIR}/app)
set_target_properties(kestrune_server PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TALLOWIN_APP_DIR})
file(GLOB TALLOWIN_ASSETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/*)
add_custom_target(tallowin_layout ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TALLOWIN_APP_DIR}/desktop_client/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TALLOWIN_ASSETS} ${TALLOWIN_APP_DIR}/desktop_client/assets/
  DEPENDS tallowin kestrune_server ${TALLOWIN_ASSETS}
  COMMENT "Laying out the installation folder")
