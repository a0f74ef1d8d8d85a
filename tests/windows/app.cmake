# Tests of Tallowin.exe assembled with its Windows facilities and the browser launcher, under wine.
