# Tests of the portable HTTP client (WinHTTP) under wine.
