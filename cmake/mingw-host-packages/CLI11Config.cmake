# CLI11 for the MinGW cross builds: the build machine's headers (libcli11-dev).
include(${CMAKE_CURRENT_LIST_DIR}/host-header-folder.cmake)
eci_host_header_target(CLI11::CLI11 CLI)
