# Run by `cmake --install` after sd_eci is installed. Installs eci.conf and
# makes speech-dispatcher find the module without an AddModule line:
# - the /usr and /usr/local prefixes: sd_eci is linked into
#   speech-dispatcher's module directory, and eci.conf goes into (or, for
#   /usr/local, is linked from) /etc/speech-dispatcher/modules;
# - ~/.local (the user's own module directory): the folder speech-dispatcher
#   reaches it through (~/.local/share, or $XDG_DATA_HOME) is made if
#   missing, as on a fresh account;
# - any other prefix: prints the AddModule line for speechd.conf.
# Links and files made here are installed with file(INSTALL), so they are in
# install_manifest.txt and `make uninstall` removes them too.
# A build configured for /usr (the module at an absolute place, with the
# absolute paths of the server and engine compiled in) refuses another prefix.
# Set by the caller: ECI_CONFIGURED_PREFIX, ECI_SPEECHD_MODULE_DIR and
# ECI_SPEECHD_CONF_DIR (relative: below the prefix; the latter may be empty),
# ECI_SPEECHD_CONF_FILE (the source eci.conf), ECI_SPEECHD_SYSTEM_MODULE_DIR,
# ECI_LIBRARY_ARCHITECTURE, ECI_LINKS_DIR (a scratch folder for links).
if(IS_ABSOLUTE "${ECI_SPEECHD_MODULE_DIR}" AND NOT CMAKE_INSTALL_PREFIX STREQUAL ECI_CONFIGURED_PREFIX)
  message(FATAL_ERROR "This build was configured for the prefix ${ECI_CONFIGURED_PREFIX}, whose paths sd_eci "
                      "has compiled in; to install under ${CMAKE_INSTALL_PREFIX}, configure for it:\n"
                      "  cmake -B <build> -DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX} && cmake --build <build> "
                      "&& cmake --install <build>")
endif()

cmake_path(ABSOLUTE_PATH ECI_SPEECHD_MODULE_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE module_dir)
set(system_conf_dir /etc/speech-dispatcher/modules)
if(ECI_SPEECHD_CONF_DIR)
  cmake_path(ABSOLUTE_PATH ECI_SPEECHD_CONF_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
             OUTPUT_VARIABLE conf_dir)
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(conf_dir ${system_conf_dir})
else()
  set(conf_dir "${CMAKE_INSTALL_PREFIX}/etc/speech-dispatcher/modules")
endif()
file(INSTALL "${ECI_SPEECHD_CONF_FILE}" DESTINATION "${conf_dir}")

# Installs a symbolic link `name` in `directory` (below DESTDIR) to `target`.
function(install_link directory name target)
  file(MAKE_DIRECTORY "${ECI_LINKS_DIR}")
  file(CREATE_LINK "${target}" "${ECI_LINKS_DIR}/${name}" SYMBOLIC)
  file(INSTALL "${ECI_LINKS_DIR}/${name}" DESTINATION "${directory}")
  file(REMOVE "${ECI_LINKS_DIR}/${name}")
endfunction()

# The directories speech-dispatcher 0.11 runs every sd_* program of; the
# user's is reached through $XDG_DATA_HOME/.. (default ~/.local/share/..).
set(system_scanned "${ECI_SPEECHD_SYSTEM_MODULE_DIR}" "/usr/lib/speech-dispatcher-modules")
if(ECI_LIBRARY_ARCHITECTURE)
  list(APPEND system_scanned "/usr/lib/${ECI_LIBRARY_ARCHITECTURE}/speech-dispatcher-modules")
endif()
set(data_home "")
if(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
  set(data_home "$ENV{XDG_DATA_HOME}")
elseif(DEFINED ENV{HOME})
  set(data_home "$ENV{HOME}/.local/share")
endif()
set(user_module_dir "")
if(data_home)
  cmake_path(SET user_module_dir NORMALIZE "${data_home}/../libexec/speech-dispatcher-modules")
  string(REGEX REPLACE "/$" "" user_module_dir "${user_module_dir}")
endif()

set(found FALSE)
foreach(dir IN LISTS system_scanned)
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "/$" "" dir "${dir}")
  if(dir STREQUAL module_dir)
    set(found TRUE)
  endif()
endforeach()

if(NOT found AND user_module_dir AND module_dir STREQUAL user_module_dir AND "$ENV{DESTDIR}" STREQUAL "")
  # speech-dispatcher opens <data home>/../libexec/...: the path does not
  # resolve while the data home is missing.
  if(NOT IS_DIRECTORY "${data_home}")
    message(STATUS "Creating: ${data_home} (speech-dispatcher reaches its module folder through it)")
    file(MAKE_DIRECTORY "${data_home}")
  endif()
  set(found TRUE)
endif()

if(NOT found AND (CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  install_link("${ECI_SPEECHD_SYSTEM_MODULE_DIR}" sd_eci "${module_dir}/sd_eci")
  set(module_dir "${ECI_SPEECHD_SYSTEM_MODULE_DIR}")
  # A configuration of the user's own there is kept.
  if(NOT conf_dir STREQUAL system_conf_dir AND NOT EXISTS "$ENV{DESTDIR}${system_conf_dir}/eci.conf")
    install_link("${system_conf_dir}" eci.conf "${conf_dir}/eci.conf")
  endif()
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
