# What every Apple build of the products shares: a Mac's native build and the cross build from
# Linux (cross-toolchain.cmake).
if(CMAKE_OSX_DEPLOYMENT_TARGET VERSION_LESS 13.0)
  set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0)
endif()

# An API newer than macOS 13 is called only behind an availability check; its symbols are then
# weak imports.
add_compile_options(-Werror=unguarded-availability-new)
# No path of this machine's inside a product.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
# A library named at link time but never used is not loaded.
add_link_options(LINKER:-dead_strip_dylibs)

if(KESTRUNE_MACOS_CROSS)
  include(${CMAKE_CURRENT_LIST_DIR}/cross-dependencies.cmake)
  # CMake's Darwin platform asks the host's sw_vers for the macOS version before it enables run
  # paths; Linux has none to ask.
  foreach(_lang C CXX OBJCXX)
    set(CMAKE_SHARED_LIBRARY_RUNTIME_${_lang}_FLAG "-Wl,-rpath,")
    set(CMAKE_EXECUTABLE_RUNTIME_${_lang}_FLAG "-Wl,-rpath,")
  endforeach()
  # The 14.2 SDK reads the deployment target from a macro that clang 15 and later define; clang 14
  # names it otherwise. Without it the SDK takes the minimum for 0 (os_log, for one, falls back to
  # calls removed long ago).
  add_compile_options(
    -D__ENVIRONMENT_OS_VERSION_MIN_REQUIRED__=__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__)
endif()

# kestrune_macos_third_party_imports(<target> <list file>): the symbols <target> takes from
# third-party libraries, one a line (`#` starts a comment). A Mac links those libraries for real
# and ignores the list. The cross build has no macOS build of them: each named symbol is left for
# the dynamic loader to find, and any other undefined symbol still fails the link.
function(kestrune_macos_third_party_imports target list_file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  if(NOT KESTRUNE_MACOS_CROSS)
    return()
  endif()
  file(STRINGS ${list_file} _symbols REGEX "^[^#]")
  foreach(_symbol IN LISTS _symbols)
    string(STRIP "${_symbol}" _symbol)
    target_link_options(${target} PRIVATE "LINKER:-U,${_symbol}")
  endforeach()
endfunction()

# kestrune_macos_embed_info_plist(<target> <file>): the executable carries <file> as its
# information property list in the __TEXT,__info_plist section, where macOS reads a bare
# executable's bundle identifier and usage texts.
function(kestrune_macos_embed_info_plist target file)
  target_link_options(${target} PRIVATE "LINKER:-sectcreate,__TEXT,__info_plist,${file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
