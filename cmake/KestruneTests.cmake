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
function(kestrune_discover_tests target)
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
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_TESTS)
  set(serial FALSE)
  if(target MATCHES "live.*_e2e")
    set(serial TRUE)
  endif()
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file}
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\" RUN_SERIAL ${serial})\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
