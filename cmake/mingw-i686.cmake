# Cross build for 32-bit Windows with Debian's MinGW-w64, the target the
# server ships for. Programs of this build cannot run on the build machine,
# so tests are built here but not run.
set(ECI_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
