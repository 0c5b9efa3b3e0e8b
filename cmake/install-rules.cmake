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
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(systemd_user_unit_dir systemd systemduserunitdir)
  pkg_get_variable(systemd_prefix systemd prefix)
  if(systemd_user_unit_dir AND systemd_prefix)
    file(RELATIVE_PATH user_unit_dir "${systemd_prefix}" "${systemd_user_unit_dir}")
  endif()
endif()
set(ECI_SYSTEMD_USER_UNIT_DIR ${user_unit_dir} CACHE STRING "Where eci-server.service is installed (relative: below the prefix)")
configure_file(${PROJECT_SOURCE_DIR}/server/eci-server.service.in ${PROJECT_BINARY_DIR}/eci-server.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/eci-server.service DESTINATION ${ECI_SYSTEMD_USER_UNIT_DIR})
