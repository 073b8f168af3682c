# kestrune_discover_tests(<target>): registers every GoogleTest case of <target> with ctest and
# labels them from the target's name:
#   *_e2e_test      -> e2e             (instead of unit)
#   *_stress_test   -> stress          (instead of unit)
#   *_threads_test  -> also threads    (multi-threaded or lock-free code; the ThreadSanitizer
#                                        preset runs these)
#   anything else   -> unit
# End-to-end tests on a sound server (a target named *live*_e2e*) run alone: they measure
# real-time audio, which other tests running beside them on a small machine would starve.
# A build of only the "threads" programs (the ThreadSanitizer preset's) leaves the others unbuilt:
# their tests are then unlabelled, and that preset's label filter leaves them out.
# The labels are set after discovery: a list handed to gtest_discover_tests through PROPERTIES
# keeps only its first entry.
#
# kestrune_discover_tests(<target> SUFFIX <suffix> ENVIRONMENT <VAR=value>) registers the cases once
# more, each name ending in <suffix>, run with that variable set.
function(kestrune_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUFFIX;ENVIRONMENT" "")
  set(list_name ${target}${arg_SUFFIX}_TESTS)
  set(labels unit)
  if(target MATCHES "_e2e")
    set(labels e2e)
  elseif(target MATCHES "_stress")
    set(labels stress)
  endif()
  if(target MATCHES "_threads")
    list(APPEND labels threads)
    set_property(GLOBAL APPEND PROPERTY KESTRUNE_THREADS_TESTS ${target})
  endif()
  if(arg_SUFFIX)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${list_name}
      TEST_SUFFIX ${arg_SUFFIX} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${list_name})
  endif()
  set(serial FALSE)
  if(target MATCHES "live.*_e2e")
    set(serial TRUE)
  endif()
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${list_name}_labels.cmake)
  file(WRITE ${labels_file}
       "if(${list_name})\n"
       "  set_tests_properties(\${${list_name}} PROPERTIES LABELS \"${labels}\" RUN_SERIAL ${serial})\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# kestrune_discover_live_tests(<target>): the cases of a test on a private sound server of its own,
# registered once for each server kind: as they are (PulseAudio) and with the suffix ".PipeWire"
# (KESTRUNE_TEST_SOUND_SERVER=pipewire).
function(kestrune_discover_live_tests target)
  kestrune_discover_tests(${target})
  kestrune_discover_tests(${target} SUFFIX .PipeWire ENVIRONMENT KESTRUNE_TEST_SOUND_SERVER=pipewire)
endfunction()
