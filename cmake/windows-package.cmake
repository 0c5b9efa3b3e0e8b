# What `cmake --build <build> --target package` puts in the Windows zip (CPack),
# one per architecture (scripts/package-windows makes both): the programs,
# the bundled engine with its data folder when it is built, the README for
# Windows and the licences of the libraries linked in. Everything sits in one
# folder, eci-server-<version>-windows-<arch>\, the programs at its top.
include_guard(GLOBAL)

install(TARGETS eci-server RUNTIME DESTINATION .)
set(packaged_targets eci-server)
if(TARGET eci-say)
  install(TARGETS eci-say RUNTIME DESTINATION .)
  list(APPEND packaged_targets eci-say)
endif()
if(TARGET eci-espeak)
  install(TARGETS eci-espeak RUNTIME DESTINATION engines LIBRARY DESTINATION engines)
  list(APPEND packaged_targets eci-espeak)
endif()
# For scripts/package-windows, which builds these alone before packing.
list(JOIN packaged_targets " " packaged_targets_text)
file(WRITE ${PROJECT_BINARY_DIR}/package-targets.txt "${packaged_targets_text}\n")
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-package-readme.txt DESTINATION . RENAME README.txt)
# gRPC and its dependencies are linked in statically: their licences travel
# with the programs.
if(ECI_MINGW_GRPC_PREFIX AND EXISTS ${ECI_MINGW_GRPC_PREFIX}/share/licenses)
  install(DIRECTORY ${ECI_MINGW_GRPC_PREFIX}/share/licenses/ DESTINATION licenses)
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ECI_WINDOWS_ARCH x86_64)
else()
  set(ECI_WINDOWS_ARCH i686)
endif()
set(CPACK_GENERATOR ZIP)
# Only what the rules above install (CMake's Unspecified component): not the
# C++ client library's headers, static libraries and schema, which the
# client install rules add for building against this tree.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_PACKAGE_NAME eci-server)
set(CPACK_PACKAGE_VENDOR "eci-server")
set(CPACK_PACKAGE_FILE_NAME eci-server-${PROJECT_VERSION}-windows-${ECI_WINDOWS_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The programs without their debug information: a tenth of the size.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
