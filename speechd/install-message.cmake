# Run by `cmake --install` after sd_eci is installed: tells whether
# speech-dispatcher finds the module by itself; for the /usr/local prefix
# links the module and eci.conf where speech-dispatcher looks (its module
# directory, /etc/speech-dispatcher/modules); otherwise prints the AddModule
# line for speechd.conf with the installed absolute paths.
# Set by the caller: ECI_SPEECHD_MODULE_DIR, ECI_SPEECHD_CONF_DIR (relative:
# below the prefix), ECI_SPEECHD_SYSTEM_MODULE_DIR, ECI_LIBRARY_ARCHITECTURE.
cmake_path(ABSOLUTE_PATH ECI_SPEECHD_MODULE_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE module_dir)
cmake_path(ABSOLUTE_PATH ECI_SPEECHD_CONF_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE conf_dir)

# The directories speech-dispatcher 0.11 runs every sd_* program of.
set(scanned "${ECI_SPEECHD_SYSTEM_MODULE_DIR}" "/usr/lib/speech-dispatcher-modules")
if(ECI_LIBRARY_ARCHITECTURE)
  list(APPEND scanned "/usr/lib/${ECI_LIBRARY_ARCHITECTURE}/speech-dispatcher-modules")
endif()
if(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
  list(APPEND scanned "$ENV{XDG_DATA_HOME}/../libexec/speech-dispatcher-modules")
elseif(DEFINED ENV{HOME})
  list(APPEND scanned "$ENV{HOME}/.local/libexec/speech-dispatcher-modules")
endif()
set(found FALSE)
foreach(dir IN LISTS scanned)
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "/$" "" dir "${dir}")
  if(dir STREQUAL module_dir)
    set(found TRUE)
  endif()
endforeach()

set(system_conf_dir /etc/speech-dispatcher/modules)
if(NOT found AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local" AND "$ENV{DESTDIR}" STREQUAL ""
   AND IS_DIRECTORY "${ECI_SPEECHD_SYSTEM_MODULE_DIR}")
  message(STATUS "Linking: ${ECI_SPEECHD_SYSTEM_MODULE_DIR}/sd_eci -> ${module_dir}/sd_eci")
  file(CREATE_LINK "${module_dir}/sd_eci" "${ECI_SPEECHD_SYSTEM_MODULE_DIR}/sd_eci" SYMBOLIC)
  # A configuration of the user's own there is kept.
  if(IS_DIRECTORY "${system_conf_dir}" AND NOT EXISTS "${system_conf_dir}/eci.conf")
    message(STATUS "Linking: ${system_conf_dir}/eci.conf -> ${conf_dir}/eci.conf")
    file(CREATE_LINK "${conf_dir}/eci.conf" "${system_conf_dir}/eci.conf" SYMBOLIC)
  endif()
  set(module_dir "${ECI_SPEECHD_SYSTEM_MODULE_DIR}")
  set(found TRUE)
endif()

if(found)
  message(STATUS "sd_eci: speech-dispatcher finds the module in ${module_dir} by itself "
                 "(no AddModule line); restart it to load the module: `spd-say -O` lists eci")
else()
  message(STATUS "sd_eci: speech-dispatcher does not look in ${module_dir}. To load the module, add to "
                 "speechd.conf:\n"
                 "  AddModule \"eci\" \"${module_dir}/sd_eci\" \"${conf_dir}/eci.conf\"\n"
                 "-- sd_eci: one AddModule line turns off speech-dispatcher's own module detection: add "
                 "one for every other module to keep, e.g.\n"
                 "  AddModule \"espeak-ng\" \"sd_espeak-ng\" \"espeak-ng.conf\"")
endif()
