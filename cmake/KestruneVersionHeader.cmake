# kestrune_version_header(<folder> <major.minor.patch>): writes <folder>/kestrune_version.h, the
# version macros both libraries' headers include.
function(kestrune_version_header folder version)
  set(KESTRUNE_VERSION ${version})
  string(REPLACE "." ";" parts ${version})
  list(GET parts 0 KESTRUNE_VERSION_MAJOR)
  list(GET parts 1 KESTRUNE_VERSION_MINOR)
  list(GET parts 2 KESTRUNE_VERSION_PATCH)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kestrune_version.h.in
                 ${folder}/kestrune_version.h @ONLY)
endfunction()
