# What `cmake --install` lays out, by component: runtime (the shared
# library), dev (header, static libraries, the emulator library and its
# headers, CMake package, pkg-config files) and tools (the programs and
# their manual pages). The Debian packages are made of the same components.
include(CMakePackageConfigHelpers)

set(LUMATUNER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lumatuner)
set(LUMATUNER_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS lumatuner EXPORT lumatuner-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS lumatuner_static EXPORT lumatuner-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(TARGET lumabox)
  install(TARGETS lumabox EXPORT lumatuner-targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/emulator/include/lumabox
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endif()

install(EXPORT lumatuner-targets NAMESPACE lumatuner:: FILE lumatuner-targets.cmake
        DESTINATION ${LUMATUNER_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/lumatuner-config.cmake.in
                              ${PROJECT_BINARY_DIR}/lumatuner-config.cmake
                              INSTALL_DESTINATION ${LUMATUNER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lumatuner-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lumatuner-config.cmake ${PROJECT_BINARY_DIR}/lumatuner-config-version.cmake
        DESTINATION ${LUMATUNER_CMAKE_DIR} COMPONENT dev)

# pkg-config files find the prefix from where they lie, so one file serves
# every prefix the tree is installed or packaged under.
file(RELATIVE_PATH LUMATUNER_PC_TO_PREFIX /prefix/${LUMATUNER_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" LUMATUNER_PC_TO_PREFIX "${LUMATUNER_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumatuner.pc.in ${PROJECT_BINARY_DIR}/lumatuner.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lumatuner.pc DESTINATION ${LUMATUNER_PC_DIR} COMPONENT dev)
if(TARGET lumabox)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lumabox.pc.in ${PROJECT_BINARY_DIR}/lumabox.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/lumabox.pc DESTINATION ${LUMATUNER_PC_DIR} COMPONENT dev)
endif()

# The programs. Manual pages are installed compressed, as Debian wants them.
set(man_pages "")
if(TARGET lumatuner-box)
  install(TARGETS lumatuner-box RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  list(APPEND man_pages lumatuner-box.1)
endif()
if(TARGET lumatuner_cli)
  install(TARGETS lumatuner_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  list(APPEND man_pages lumatuner.1)
endif()
find_program(LUMATUNER_GZIP gzip)
set(man_gz "")
foreach(page ${man_pages})
  set(src ${PROJECT_SOURCE_DIR}/man/${page})
  if(EXISTS ${src} AND LUMATUNER_GZIP)
    set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz} COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${LUMATUNER_GZIP} -9n -c ${src} > ${gz} DEPENDS ${src} VERBATIM)
    list(APPEND man_gz ${gz})
  endif()
endforeach()
if(man_gz)
  add_custom_target(lumatuner_man ALL DEPENDS ${man_gz})
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# `cmake --install --strip` (as CPack runs it) strips the programs and the
# shared library; the static libraries lose their debug and comment sections too.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(a liblumatuner.a liblumabox.a)
      set(f \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/\${a}\")
      if(EXISTS \"\${f}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment \"\${f}\")
      endif()
    endforeach()
  endif()" COMPONENT dev)
