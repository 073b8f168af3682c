# `cmake --install`: what a host application ships and builds against, in the layout of
# cmake/KestruneLayout.cmake; the CMake package (find_package(Kestrune)) and the pkg-config file
# (kestrune-aec.pc) that find it; and the test that installs the tree and builds against it.
include(CMakePackageConfigHelpers)

# The two libraries a host application links, with their headers.
install(TARGETS kestrune-aec kestrune_host EXPORT KestruneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/aec/include/kestrune_aec.h
              ${KESTRUNE_GENERATED_INCLUDE}/kestrune_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/kestrune_host
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The helpers, and the driver bundle beside them.
install(TARGETS kestrune-voice-audio kestrune-aec-probe
        RUNTIME DESTINATION ${KESTRUNE_INSTALL_HELPERDIR})
set(_bundle ${KESTRUNE_INSTALL_HELPERDIR}/kestrune-audio-driver.driver)
install(TARGETS kestrune-audio-driver LIBRARY DESTINATION ${_bundle}/Contents/MacOS)
install(FILES ${PROJECT_SOURCE_DIR}/driver/Info.plist DESTINATION ${_bundle}/Contents)

# On Linux the helpers, the bundle and the plug-in host run on the platform stand-in.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(TARGETS kestrune_platform kestrune_platform_echo
          LIBRARY DESTINATION ${KESTRUNE_INSTALL_HELPERDIR})
endif()

install(TARGETS kestrune-demo kestrune-aec-file kestrune-plugin-host
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links into docs/: the folder goes beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/platform/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.platform.md)
install(FILES ${PROJECT_SOURCE_DIR}/driver/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.driver.md)

# The CMake package: Kestrune::aec and Kestrune::host.
install(EXPORT KestruneTargets NAMESPACE Kestrune:: DESTINATION ${KESTRUNE_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestruneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/KestruneConfig.cmake
  INSTALL_DESTINATION ${KESTRUNE_INSTALL_CMAKEDIR}
  PATH_VARS KESTRUNE_INSTALL_HELPERDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KestruneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KestruneConfig.cmake
              ${PROJECT_BINARY_DIR}/package/KestruneConfigVersion.cmake
        DESTINATION ${KESTRUNE_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own folder, so the tree can move.
kestrune_install_path_between(KESTRUNE_PC_TO_PREFIX ${CMAKE_INSTALL_LIBDIR}/pkgconfig .)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrune-aec.pc.in
               ${PROJECT_BINARY_DIR}/package/kestrune-aec.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kestrune-aec.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installs the release build into a temporary folder and builds and runs a small program against
# it (cmake/consumer-test); builds the host client library inside another project. Only in the
# plain build: the sanitizer builds' objects need their runtimes.
if(NOT KESTRUNE_SANITIZE AND NOT KESTRUNE_FUZZ)
  add_test(NAME install_and_consume
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/consumer-test/run.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_COMMAND}
                   ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR} ${KESTRUNE_INSTALL_HELPERDIR})
  set_tests_properties(install_and_consume PROPERTIES LABELS e2e TIMEOUT 300)
  # The host client library added to another project with add_subdirectory (configured only).
  add_test(NAME host_as_subdirectory
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/consumer-test/subdirectory/run.sh
                   ${PROJECT_SOURCE_DIR} ${CMAKE_COMMAND} $<TARGET_FILE:kestrune-voice-audio>)
  set_tests_properties(host_as_subdirectory PROPERTIES LABELS e2e TIMEOUT 300)
endif()
