# Debian packages made by CPack from the install components:
#   liblumatuner0     runtime: the shared library (named for its SONAME)
#   liblumatuner-dev  dev: header, static libraries, emulator library and
#                     headers, CMake package, pkg-config files
#   lumatuner-tools   tools: lumatuner and lumatuner-box, manual pages
# `cpack -G DEB` in the build tree writes them there; dependencies on
# system libraries come from dpkg-shlibdeps.
set(LUMATUNER_MAINTAINER "lumatuner developers <dev@lumatuner.test>")
set(deb_runtime liblumatuner${PROJECT_VERSION_MAJOR})

# Every package carries the copyright and a compressed changelog (where
# gzip is at hand: a library-only build may lack it and needs neither).
set(changelog_gz "")
if(LUMATUNER_GZIP)
  set(changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(OUTPUT ${changelog_gz} COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
                     COMMAND ${LUMATUNER_GZIP} -9n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${changelog_gz}
                     DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog VERBATIM)
  add_custom_target(lumatuner_deb_changelog ALL DEPENDS ${changelog_gz})
endif()
foreach(pair "runtime;${deb_runtime}" "dev;liblumatuner-dev" "tools;lumatuner-tools")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The lintian tags that remain, each with its reason (in the files).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/${deb_runtime}.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${deb_runtime} COMPONENT runtime)
if(LUMATUNER_PROGRAMS_WITHOUT_MAN)
  set(overrides "")
  foreach(program ${LUMATUNER_PROGRAMS_WITHOUT_MAN})
    string(APPEND overrides "# ${program} has no manual page in this build yet.\n"
           "lumatuner-tools: no-manual-page [usr/bin/${program}]\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/debian/lumatuner-tools.lintian-overrides ${overrides})
  install(FILES ${PROJECT_BINARY_DIR}/debian/lumatuner-tools.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME lumatuner-tools COMPONENT tools)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumatuner)
set(CPACK_PACKAGE_VENDOR "lumatuner developers")
set(CPACK_PACKAGE_CONTACT ${LUMATUNER_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LUMATUNER_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://lumatuner.test/)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tools may link the library of the runtime package, not yet installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The linker cache follows the library through the ldconfig trigger (CPack
# adds scripts that call ldconfig too; see the lintian overrides).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "client library for network TV tuner boxes
lumatuner finds tuner boxes on the LAN, opens their tuners, reads and sets
their variables, grades their signal, receives their MPEG-2 transport
stream over UDP, scans channel plans and uploads firmware.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblumatuner-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${deb_runtime} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library for network TV tuner boxes (development files)
lumatuner finds tuner boxes on the LAN, opens their tuners, reads and sets
their variables, grades their signal, receives their MPEG-2 transport
stream over UDP, scans channel plans and uploads firmware.

This package holds the header, the static library, the CMake package
(find_package(lumatuner)), the pkg-config files and the box emulator
library (lumatuner::box), with which a host's own tests run emulated
boxes in-process.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME lumatuner-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
if(LUMATUNER_CLI_TARGET)
  # lumatuner links the shared library, which shlibdeps cannot attribute
  # to a package before it is installed.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${deb_runtime} (>= ${PROJECT_VERSION})")
endif()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tools for network TV tuner boxes
lumatuner-box runs an emulated tuner box that answers discovery, control
and firmware upload and streams a transport stream, for tests without
hardware. Where built, lumatuner drives real boxes from the shell.")

include(CPack)
