# `cmake --install` rules for the server, the client, the bundled engine and
# the server's systemd user unit. sd_eci and its configuration are installed
# by speechd/CMakeLists.txt.
install(TARGETS eci-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET eci-say)
  install(TARGETS eci-say RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The bundled engine has no data files of its own: it reads eSpeak NG's.
if(TARGET eci-espeak)
  install(TARGETS eci-espeak LIBRARY DESTINATION ${ECI_ENGINE_INSTALL_DIR})
endif()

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
  message(STATUS \"Installing: \$ENV{DESTDIR}${unit_destination}/eci-server.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/server/eci-server.service.in\"
                 \"\$ENV{DESTDIR}${unit_destination}/eci-server.service\" @ONLY)")
