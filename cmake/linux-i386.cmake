# 32-bit x86 Linux build on a 64-bit Debian machine, with Debian's multiarch
# packages (scripts/install-deps i386): gcc -m32, the i386 libraries from
# /usr/lib/i386-linux-gnu and their i386 pkg-config files. The code
# generators (protoc, grpc_cpp_plugin) are the build machine's own: they only
# write sources, which are the same for every architecture.
#
# Where the machine cannot run 32-bit programs itself, ctest and the test
# discovery run them through qemu-i386 (CMAKE_CROSSCOMPILING_EMULATOR);
# scripts/check-i386 sets that up. On a machine that runs them natively the
# emulator can be left out: -DECI_I386_EMULATOR= (empty).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# pkg-config that reads the i386 .pc files only.
set(PKG_CONFIG_EXECUTABLE /usr/bin/i386-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for i386")

# Libraries and CMake packages from the i386 multiarch folders (found through
# CMAKE_LIBRARY_ARCHITECTURE); programs, such as protoc, from the build
# machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(ECI_I386_EMULATOR "qemu-i386;-L;/" CACHE STRING
    "How to run an i386 program here (empty where they run natively)")
if(ECI_I386_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ECI_I386_EMULATOR})
endif()
