# Installation in two components, which are also the two Debian packages:
#   kirdeco                the program, its man page and its docs;
#   libkirdeco-recode-dev  the static library, its headers, a CMake package
#                          (find_package(kirdeco) gives kirdeco::recode) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KIRDECO_MAINTAINER "the kirdeco developers <kirdeco@example.org>"
    CACHE STRING "Who signs the Debian packages and their changelogs: \"Name <address>\"")
set(dev libkirdeco-recode-dev)
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kirdeco)

install(TARGETS kirdeco RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kirdeco)

install(TARGETS kirdeco_recode EXPORT kirdecoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${dev})
install(DIRECTORY recode/include/kirdeco DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${dev})
install(EXPORT kirdecoTargets NAMESPACE kirdeco:: DESTINATION ${cmake_dir} COMPONENT ${dev})
configure_package_config_file(cmake/kirdecoConfig.cmake.in kirdecoConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(kirdecoConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kirdecoConfig.cmake ${PROJECT_BINARY_DIR}/kirdecoConfigVersion.cmake
        DESTINATION ${cmake_dir} COMPONENT ${dev})
configure_file(cmake/kirdeco-recode.pc.in kirdeco-recode.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kirdeco-recode.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${dev})

if(NOT WIN32)
  # Each package's /usr/share/doc/<package>: the copyright file and the changelog.
  include(cmake/debian-docs.cmake)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE CHANGELOG.md)
  kirdeco_debian_copyright(${PROJECT_BINARY_DIR}/copyright)
  foreach(package kirdeco ${dev})
    set(dir ${PROJECT_BINARY_DIR}/debian-docs/${package})
    kirdeco_debian_changelog(${dir}/changelog ${package} "${KIRDECO_MAINTAINER}")
    add_custom_command(OUTPUT ${dir}/changelog.gz COMMAND gzip -9n -c changelog > changelog.gz
                       DEPENDS ${dir}/changelog WORKING_DIRECTORY ${dir} VERBATIM)
    list(APPEND changelogs ${dir}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/copyright ${dir}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
  endforeach()
  add_custom_target(kirdeco_changelogs ALL DEPENDS ${changelogs})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kirdeco COMPONENT kirdeco)
endif()
