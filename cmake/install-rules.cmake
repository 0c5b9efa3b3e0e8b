# `cmake --install` rules for the server, the client, the bundled engine,
# their manual pages and the server's systemd user unit. sd_eci and its
# configuration are installed by speechd/CMakeLists.txt, the C++ client
# library by client-install-rules.cmake. Each rule names the component, and
# so the Debian package, it belongs to (packages.cmake).
install(TARGETS eci-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/eci-server.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
if(TARGET eci-say)
  install(TARGETS eci-say RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT say)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/eci-say.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT say)
endif()
# The bundled engine has no data files of its own: it reads eSpeak NG's.
if(TARGET eci-espeak)
  install(TARGETS eci-espeak LIBRARY DESTINATION ${ECI_ENGINE_INSTALL_DIR} COMPONENT engine)
endif()
# The Python client goes only into its Debian package; elsewhere pip
# installs it (clients/python/README.md).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/clients/python/eci_client DESTINATION lib/python3/dist-packages
        COMPONENT python EXCLUDE_FROM_ALL PATTERN __pycache__ EXCLUDE)

# The user unit: `systemctl --user enable --now eci-server`. Its directory is
# systemd's from its pkg-config file, kept below the install prefix.
set(user_unit_dir lib/systemd/user)
pkg_get_variable(systemd_user_unit_dir systemd systemduserunitdir)
pkg_get_variable(systemd_prefix systemd prefix)
if(systemd_user_unit_dir AND systemd_prefix)
  file(RELATIVE_PATH user_unit_dir "${systemd_prefix}" "${systemd_user_unit_dir}")
endif()
set(ECI_SYSTEMD_USER_UNIT_DIR ${user_unit_dir} CACHE STRING "Where eci-server.service is installed (relative: below the prefix)")
# Written at install time, so that ExecStart names the server under the
# prefix actually installed to (`cmake --install --prefix`).
if(IS_ABSOLUTE "${ECI_SYSTEMD_USER_UNIT_DIR}")
  set(unit_destination "${ECI_SYSTEMD_USER_UNIT_DIR}")
else()
  set(unit_destination "\${CMAKE_INSTALL_PREFIX}/${ECI_SYSTEMD_USER_UNIT_DIR}")
endif()
install(CODE "
  set(ECI_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/eci-server\")
  configure_file(\"${PROJECT_SOURCE_DIR}/server/eci-server.service.in\"
                 \"${PROJECT_BINARY_DIR}/eci-server.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/eci-server.service\" DESTINATION \"${unit_destination}\")"
  COMPONENT server)

# Removes what `cmake --install` put in place (cmake/uninstall.cmake).
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
                  WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
