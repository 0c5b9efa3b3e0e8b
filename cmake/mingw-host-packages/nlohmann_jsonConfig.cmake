# nlohmann-json for the MinGW cross builds: the build machine's headers
# (nlohmann-json3-dev).
include(${CMAKE_CURRENT_LIST_DIR}/host-header-folder.cmake)
eci_host_header_target(nlohmann_json::nlohmann_json nlohmann)
