# Read by cpack for each generator. Every file in the packages carries the release date,
# so that two builds of a version are the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KIRDECO_SOURCE_DATE_EPOCH})
endif()
# A Debian package without its dependencies is worse than none.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      message(FATAL_ERROR "${tool} not found (Debian: apt-get install dpkg-dev file): "
                          "the package's dependencies cannot be found without it")
    endif()
  endforeach()
endif()
