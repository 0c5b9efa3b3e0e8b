# Makes the GoogleTest targets available to the tests: GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main, plus the GoogleTest
# module (gtest_discover_tests). Included once per build, whoever includes it.
#
# A native build uses the installed libraries. A cross build for Windows
# (MinGW) cannot link the build machine's libraries, so it
# builds GoogleTest from Debian's source package with the same compiler.
include_guard(GLOBAL)
include(GoogleTest)

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(ECI_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${ECI_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${ECI_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory(${ECI_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(library gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()

  # Test programs cannot run while building: the 32-bit ones not at all on
  # this machine, the 64-bit ones only through Wine. So the test lists are
  # read when ctest runs, not after each link.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
else()
  find_package(GTest REQUIRED)
endif()
