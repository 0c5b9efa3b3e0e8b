# `cmake --install` rules for the C++ client library, for programs built
# outside this tree:
#   include/eci_client/eci_client.h            #include <eci_client/eci_client.h>
#   include/eci_client/protocol/eci_protocol.h (which it includes)
#   lib/libeci_client.a, lib/libeci_client_proto.a (the generated gRPC code)
#   lib/cmake/eci_client/                      find_package(eci_client), target eci::client
#   lib/pkgconfig/eci-client.pc                pkg-config --cflags --libs eci-client
# and eci.proto, for clients in other languages, in share/eci-server/.
include(CMakePackageConfigHelpers)

install(TARGETS eci_client eci_proto eci_protocol EXPORT eci_client_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client_dev)
install(FILES ${PROJECT_SOURCE_DIR}/clients/cpp/eci_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/eci_client COMPONENT client_dev)
install(FILES ${PROJECT_SOURCE_DIR}/protocol/eci_protocol.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/eci_client/protocol COMPONENT client_dev)
set_target_properties(eci_client PROPERTIES EXPORT_NAME client)
set_target_properties(eci_proto PROPERTIES EXPORT_NAME client_proto)
set_target_properties(eci_protocol PROPERTIES EXPORT_NAME protocol)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/eci_client)
install(EXPORT eci_client_targets NAMESPACE eci:: FILE eci_client-targets.cmake
        DESTINATION ${config_dir} COMPONENT client_dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/eci_client-config.cmake.in
  ${PROJECT_BINARY_DIR}/eci_client-config.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/eci_client-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/eci_client-config.cmake ${PROJECT_BINARY_DIR}/eci_client-config-version.cmake
        DESTINATION ${config_dir} COMPONENT client_dev)

# The .pc file finds its prefix from where it lies, so the install can move.
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/eci-client.pc.in ${PROJECT_BINARY_DIR}/eci-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/eci-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT client_dev)

install(FILES ${PROJECT_SOURCE_DIR}/protocol/eci.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/eci-server COMPONENT server)
