# Debian packages of the tree, one per install component, made from the
# build with `cpack` (scripts/package):
#   eci-server                 the server, its user unit, eci.proto, its manual page
#   eci-server-engine-espeak   the bundled engine
#   eci-say                    the command-line client and its manual page
#   speech-dispatcher-eci      sd_eci, linked where speech-dispatcher finds it,
#                              and /etc/speech-dispatcher/modules/eci.conf
#   libeci-client-dev          the C++ client library, CMake and pkg-config files
#   python3-eci-client         the Python client
# The packages install below /usr with the build's own layout (its libdir),
# so a build configured for /usr/local makes them without compiling again.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME eci-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local speech server for screen readers")
set(CPACK_PACKAGE_CONTACT "eci-server developers <eci-server@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server engine say speechd client_dev python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Library dependencies are read from the programs (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME eci-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS eci-server-engine-espeak)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "local speech server for screen readers
 eci-server loads a speech engine library and speaks for its clients over
 gRPC on 127.0.0.1:18951. Started by its systemd user unit (eci-server.service)
 or by the programs that use it.")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME eci-server-engine-espeak)
set(CPACK_DEBIAN_ENGINE_PACKAGE_DEPENDS espeak-ng-data)
set(CPACK_COMPONENT_ENGINE_DESCRIPTION "bundled speech engine of eci-server, over eSpeak NG
 libeci-espeak.so, the engine eci-server loads by default.")

set(CPACK_DEBIAN_SAY_PACKAGE_NAME eci-say)
set(CPACK_DEBIAN_SAY_PACKAGE_DEPENDS "eci-server, eci-server-engine-espeak")
set(CPACK_COMPONENT_SAY_DESCRIPTION "command-line client of eci-server
 Speaks text through eci-server to the sound card or to a WAV file.")

set(CPACK_DEBIAN_SPEECHD_PACKAGE_NAME speech-dispatcher-eci)
set(CPACK_DEBIAN_SPEECHD_PACKAGE_DEPENDS "speech-dispatcher, eci-server, eci-server-engine-espeak")
set(CPACK_COMPONENT_SPEECHD_DESCRIPTION "speech-dispatcher module that speaks through eci-server
 sd_eci, found by speech-dispatcher without configuration: spd-say -o eci.")
set(CPACK_DEBIAN_SPEECHD_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/speechd/conffiles)

set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_NAME libeci-client-dev)
set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_DEPENDS "libgrpc++-dev, libprotobuf-dev")
set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_CLIENT_DEV_DESCRIPTION "C++ client library of eci-server (development files)
 Static library, header, CMake package (find_package(eci_client), target
 eci::client) and pkg-config file (eci-client).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-eci-client)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-grpcio, python3-protobuf")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python client of eci-server
 The eci_client package.")

include(CPack)
