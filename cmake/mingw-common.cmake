# Shared part of the MinGW-w64 toolchain files; ECI_MINGW_TRIPLET names the
# target. Not a toolchain file on its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ECI_MINGW_TRIPLET})

# The posix thread model: GCC 12's win32 model has no std::thread or
# std::mutex, which the test engine and the engine binding use.
set(CMAKE_C_COMPILER /usr/bin/${ECI_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${ECI_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${ECI_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ECI_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread are linked in statically, so every .exe and
# .dll runs on a bare Windows (or Wine) without MinGW's runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The server's build takes gRPC (and protobuf, abseil, re2, c-ares, OpenSSL,
# zlib) from a static MinGW-w64 prefix: ECI_MINGW_GRPC_PREFIX, as
# scripts/check-windows unpacks it (see docs/building.md). Without it only
# the engine binding builds (ECI_ENGINE_ONLY). The code generators, protoc and
# grpc_cpp_plugin, are the build machine's own, of the same versions.
if(ECI_MINGW_GRPC_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ECI_MINGW_GRPC_PREFIX})
  # The prefix holds only the static OpenSSL; FindOpenSSL then also links
  # ws2_32 and crypt32.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
# CLI11 and nlohmann-json are header only: the build machine's serve, through
# package files of ours (cmake/mingw-host-packages) that expose their folders
# alone, never /usr/include as a whole, whose C library headers are not
# MinGW's.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-host-packages)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-host-packages)
