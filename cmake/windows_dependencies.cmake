# Dependencies of the Windows cross build. Only header-only JSON and the GoogleTest sources
# come from the build machine; they are copied or built so that no include folder of the
# build machine's own C library reaches the cross compiler.

# JSON (header-only): a private copy of the headers.
set(TALLOWIN_JSON_SOURCE /usr/include/nlohmann CACHE PATH "nlohmann/json headers to copy")
if(NOT EXISTS ${TALLOWIN_JSON_SOURCE}/json.hpp)
  message(FATAL_ERROR "nlohmann/json headers not found in ${TALLOWIN_JSON_SOURCE}")
endif()
file(COPY ${TALLOWIN_JSON_SOURCE} DESTINATION ${PROJECT_BINARY_DIR}/third_party/include)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/third_party/include)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest from its sources (they define the GTest:: names themselves).
set(TALLOWIN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${TALLOWIN_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)

# zlib of the mingw-w64 sysroot (gzip and deflate answers are undone by the client itself).
# The static library, so that Tallowin.exe needs no zlib1.dll.
find_path(TALLOWIN_ZLIB_INCLUDE zlib.h REQUIRED)
find_library(TALLOWIN_ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${TALLOWIN_ZLIB_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES ${TALLOWIN_ZLIB_INCLUDE})
