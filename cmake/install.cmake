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

# The programs. Manual pages are installed compressed, as Debian wants
# them: from man/ when checked in there, else as the program's own build
# makes them (lumatuner's from Markdown, where pandoc is installed).
find_program(LUMATUNER_GZIP gzip)
set(man_gz "")
set(man_makers "")
set(LUMATUNER_PROGRAMS_WITHOUT_MAN "")
function(lumatuner_install_program target program)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  set(src ${PROJECT_SOURCE_DIR}/man/${program}.1)
  set(maker "")
  if(NOT EXISTS ${src} AND TARGET ${program}-man)
    set(src ${PROJECT_BINARY_DIR}/tools/${program}/${program}.1)
    set(maker ${program}-man)
  elseif(NOT EXISTS ${src})
    set(src "")
  endif()
  if(src AND LUMATUNER_GZIP)
    set(gz ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${gz} COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${LUMATUNER_GZIP} -9n -c ${src} > ${gz} DEPENDS ${src} VERBATIM)
    set(man_gz ${man_gz} ${gz} PARENT_SCOPE)
    set(man_makers ${man_makers} ${maker} PARENT_SCOPE)
  else()
    set(LUMATUNER_PROGRAMS_WITHOUT_MAN ${LUMATUNER_PROGRAMS_WITHOUT_MAN} ${program} PARENT_SCOPE)
  endif()
endfunction()
if(TARGET lumatuner-box)
  lumatuner_install_program(lumatuner-box lumatuner-box)
endif()
if(TARGET lumatuner-cli)
  lumatuner_install_program(lumatuner-cli lumatuner)
  set(LUMATUNER_CLI_TARGET lumatuner-cli)
endif()
if(man_gz)
  add_custom_target(lumatuner_man ALL DEPENDS ${man_gz})
  if(man_makers)
    add_dependencies(lumatuner_man ${man_makers})
  endif()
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
