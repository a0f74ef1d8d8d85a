// The WebView2 SDK includes "EventToken.h"; mingw-w64 ships the same header in lower case, and
// the build machine's file system tells the spellings apart.
#pragma once
#include <eventtoken.h>
