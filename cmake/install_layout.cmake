# Lays out a runnable installation folder in ${PROJECT_BINARY_DIR}/app:
#   tallowin, libtallowin_webkit.so, libkestrune_server.so,
#   desktop_client/assets/{icon.png,icon.ico,favicon-256.png}
set(TALLOWIN_APP_DIR ${PROJECT_BINARY_DIR}/app)
set_target_properties(kestrune_server PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TALLOWIN_APP_DIR})
file(GLOB TALLOWIN_ASSETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/*)
add_custom_target(tallowin_layout ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TALLOWIN_APP_DIR}/desktop_client/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TALLOWIN_ASSETS} ${TALLOWIN_APP_DIR}/desktop_client/assets/
  DEPENDS tallowin tallowin_webkit kestrune_server ${TALLOWIN_ASSETS}
  COMMENT "Laying out the installation folder")

# `cmake --install` puts the program and its assets under <prefix>/lib/tallowin, a launcher in
# <prefix>/bin, the desktop entry and the application icon in its six sizes. The reference
# back end is a test peer: it stays in the build folder, or an installed client in local mode
# would host it instead of showing the offline page.
include(GNUInstallDirs)
install(TARGETS tallowin RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/tallowin)
install(TARGETS tallowin_webkit LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tallowin)
install(FILES ${TALLOWIN_ASSETS} DESTINATION ${CMAKE_INSTALL_LIBDIR}/tallowin/desktop_client/assets)
install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
  file(CREATE_LINK ../${CMAKE_INSTALL_LIBDIR}/tallowin/tallowin
       \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tallowin SYMBOLIC)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tallowin.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/icons/tallowin-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME tallowin.png)
endforeach()

add_test(NAME install.layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSTAGE=${PROJECT_BINARY_DIR}/install-check
          -P ${PROJECT_SOURCE_DIR}/tests/install/check_layout.cmake)
set_tests_properties(install.layout PROPERTIES LABELS install TIMEOUT 120)
