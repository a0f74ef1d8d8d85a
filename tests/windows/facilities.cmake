# Tests of the Win32 facilities under wine.
