# The Debian packages, one for each install component: cpack -G DEB in a tree configured
# for /usr (the "package" preset) makes kirdeco_<version>_<arch>.deb and
# libkirdeco-recode-dev_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME kirdeco)
set(CPACK_PACKAGE_CONTACT "${KIRDECO_MAINTAINER}")
# CPack puts the summary before each package's own description unless it is its default;
# the first line of each description below is that package's synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kirdeco libkirdeco-recode-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # The packages are for the processor compiled for, not for this machine's.
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
# Refuses to make packages without their dependencies when dpkg-shlibdeps is missing.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-checks.cmake)
# Strips what Debian's own packages lose too, after CPack's strip of the program.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-strip.cmake)
set(CPACK_KIRDECO_STRIP ${CMAKE_STRIP})
# Every date in the packages is the release's, unless the builder gives its own.
set(CPACK_KIRDECO_SOURCE_DATE_EPOCH ${KIRDECO_EPOCH})

set(CPACK_DEBIAN_KIRDECO_PACKAGE_NAME kirdeco)
set(CPACK_DEBIAN_KIRDECO_PACKAGE_SECTION text)
# The program loads libacl and libattr only to replace a file that has an ACL or extended
# attributes, so dpkg-shlibdeps cannot see them (linked as usual, they cost every run, a new
# output's too, about a fifth of a small file's run); the versions are those that first had
# the functions it takes from them.
set(CPACK_DEBIAN_KIRDECO_PACKAGE_DEPENDS "libacl1 (>= 2.2.23), libattr1 (>= 1:2.4.44)")
# Loaded only for a name typed at a terminal; without it the terminal's own line reading is
# used.
set(CPACK_DEBIAN_KIRDECO_PACKAGE_RECOMMENDS "libedit2")
set(CPACK_DEBIAN_KIRDECO_DESCRIPTION
    "recode DOS Cyrillic text files (CP866) to Windows Cyrillic (CP1251)\n\
kirdeco converts the Russian letters of a DOS text file from code page CP866\n\
to the Windows Cyrillic code page CP1251, with CR LF line ends, leaving every\n\
other byte as it is. It asks for the output name, replaces an existing output\n\
only once the new one is complete, and never writes over its input.")

set(CPACK_DEBIAN_LIBKIRDECO-RECODE-DEV_PACKAGE_NAME libkirdeco-recode-dev)
set(CPACK_DEBIAN_LIBKIRDECO-RECODE-DEV_PACKAGE_SECTION libdevel)
# Nothing of it runs: what its users need is a C++17 compiler and its standard library.
set(CPACK_DEBIAN_LIBKIRDECO-RECODE-DEV_PACKAGE_DEPENDS "g++ (>= 4:8) | c++-compiler")
set(CPACK_DEBIAN_LIBKIRDECO-RECODE-DEV_DESCRIPTION
    "Cyrillic code page conversion library (static library and headers)\n\
The static library kirdeco::recode, under the kirdeco program, converts text\n\
between CP866, CP1251, KOI8-R, ISO 8859-5, Mac Cyrillic and one more layout of\n\
the Russian letters. It does no input or output.\n\
.\n\
This package holds the library, its C++17 headers, a CMake package\n\
(find_package(kirdeco)) and a pkg-config file (kirdeco-recode).")

include(CPack)
