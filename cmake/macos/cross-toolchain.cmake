# Cross build of the macOS products from Linux, one architecture at a time, with Debian's clang,
# lld and llvm tools (version 14) against a macOS SDK folder. scripts/macos-build drives it and
# joins the two architectures into universal binaries.
#
#   cmake -S . -B <dir> -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/macos/cross-toolchain.cmake \
#         -DKESTRUNE_MACOS_SDK=<path to MacOSX14.2.sdk> -DKESTRUNE_MACOS_ARCH=arm64|x86_64
#
# On a Mac none of this is needed: the macos preset builds natively with Xcode's SDK.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.0) # Darwin 22 is macOS 13

if(NOT KESTRUNE_MACOS_SDK AND DEFINED ENV{KESTRUNE_MACOS_SDK})
  set(KESTRUNE_MACOS_SDK $ENV{KESTRUNE_MACOS_SDK})
endif()
if(NOT KESTRUNE_MACOS_SDK OR NOT EXISTS ${KESTRUNE_MACOS_SDK}/usr/lib/libSystem.tbd)
  message(FATAL_ERROR "KESTRUNE_MACOS_SDK must name a macOS SDK folder (one with usr/lib/libSystem.tbd); got '${KESTRUNE_MACOS_SDK}'")
endif()
if(NOT KESTRUNE_MACOS_ARCH MATCHES "^(arm64|x86_64)$")
  message(FATAL_ERROR "KESTRUNE_MACOS_ARCH must be arm64 or x86_64; got '${KESTRUNE_MACOS_ARCH}'")
endif()
# try_compile projects see the same settings.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_MACOS_SDK KESTRUNE_MACOS_ARCH)

set(CMAKE_OSX_SYSROOT ${KESTRUNE_MACOS_SDK})
set(CMAKE_OSX_ARCHITECTURES ${KESTRUNE_MACOS_ARCH})
set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0)

set(_target ${KESTRUNE_MACOS_ARCH}-apple-macos13.0)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_OBJCXX_COMPILER /usr/bin/clang++-14) # found late (enable_language), past the find root
set(CMAKE_C_COMPILER_TARGET ${_target})
set(CMAKE_CXX_COMPILER_TARGET ${_target})
set(CMAKE_OBJCXX_COMPILER_TARGET ${_target})
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_OBJCXX_FLAGS_INIT "-stdlib=libc++")

# clang passes ld64's -platform_version only to a linker it believes new enough.
set(_link "-fuse-ld=lld --ld-path=/usr/bin/ld64.lld-14 -mlinker-version=711 -stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${_link})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${_link})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${_link})

set(CMAKE_AR /usr/bin/llvm-ar-14)
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14)
set(CMAKE_LIPO /usr/bin/llvm-lipo-14)
set(CMAKE_INSTALL_NAME_TOOL /usr/bin/llvm-install-name-tool-14)

# Only the SDK is searched for libraries and headers; programs come from this machine.
set(CMAKE_FIND_ROOT_PATH ${KESTRUNE_MACOS_SDK})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(KESTRUNE_MACOS_CROSS ON)
