# Cross build for 64-bit Windows with mingw-w64, posix thread model (the win32 model of GCC 12
# has no std::thread, std::mutex or std::future).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TALLOWIN_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TALLOWIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALLOWIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TALLOWIN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TALLOWIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLL of the tool chain beside the program: libgcc, libstdc++ and winpthread go in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine; scripts/build-windows gives each build its own prefix.
find_program(TALLOWIN_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TALLOWIN_WINE})
