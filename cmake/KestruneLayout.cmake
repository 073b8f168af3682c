# Where things go when installed, the run paths that lead from one installed folder to another,
# and the version header of the public headers.
#
#   <bindir>                   the tools (kestrune-demo, kestrune-aec-file, kestrune-plugin-host)
#   <libdir>                   libkestrune-aec.so.<major>, libkestrune-host.a, the CMake package
#                              and kestrune-aec.pc
#   <includedir>               kestrune_aec.h, kestrune_host/, kestrune_version.h
#   <libexecdir>/kestrune      the helpers, the driver bundle and, in the Linux build, the
#                              platform stand-in beside them, as in the build's bin folder
#   <docdir>                   README, licence and the subsystems' notes
#
# Every run path is relative to $ORIGIN, so the installed tree can be moved as a whole, and each
# starts with $ORIGIN itself: binaries are linked with these paths in the build too, where
# everything sits in the bin folder.
include(GNUInstallDirs)

set(KESTRUNE_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/kestrune)
set(KESTRUNE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)

# The path from one installed folder to another, both relative to the prefix.
function(kestrune_install_path_between var from to)
  file(RELATIVE_PATH path /prefix/${from} /prefix/${to})
  string(REGEX REPLACE "/$" "" path "${path}")
  if(path STREQUAL "")
    set(path .)
  endif()
  set(${var} ${path} PARENT_SCOPE)
endfunction()
kestrune_install_path_between(_helpers_to_lib ${KESTRUNE_INSTALL_HELPERDIR} ${CMAKE_INSTALL_LIBDIR})
kestrune_install_path_between(_bin_to_lib ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
kestrune_install_path_between(_bin_to_helpers ${CMAKE_INSTALL_BINDIR} ${KESTRUNE_INSTALL_HELPERDIR})

# Helpers and the stand-in: the stand-in beside them, the library in the library folder. On Apple
# platforms the host application bundles the library beside the helpers, their own folder.
if(APPLE)
  set(KESTRUNE_HELPER_INSTALL_RPATH "@executable_path")
else()
  set(KESTRUNE_HELPER_INSTALL_RPATH "$ORIGIN" "$ORIGIN/${_helpers_to_lib}")
endif()
# Tools: the library, and the stand-in beside the helpers.
set(KESTRUNE_TOOL_INSTALL_RPATH "$ORIGIN" "$ORIGIN/${_bin_to_lib}" "$ORIGIN/${_bin_to_helpers}")
# kestrune-demo finds the helpers here from its own folder when they are not beside it.
set(KESTRUNE_TOOL_TO_HELPERS ${_bin_to_helpers})

include(KestruneVersionHeader)
set(KESTRUNE_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/generated/include)
kestrune_version_header(${KESTRUNE_GENERATED_INCLUDE} ${PROJECT_VERSION})
