# Cross build for 64-bit Windows with Debian's MinGW-w64. Its programs run
# under Wine on the build machine, so ctest runs the tests through it.
set(ECI_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# CMAKE_BINARY_DIR is the build directory here (a scratch directory inside
# try_compile, where nothing is run). Wine keeps its prefix in the build
# directory, so the build machine's own Wine setup is never touched. Wine
# names files on the Unix side in the Unix locale's character set, so it runs
# under a UTF-8 locale whatever a test sets: in the C locale a Windows file
# name outside ASCII cannot be created. The Windows side (its ANSI code page,
# 1252) does not change with it.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all LC_ALL=C.UTF-8
    /usr/lib/wine/wine64)
