# GoogleTest as Debian's libgtest-dev gives it: its CMake package, or, where that is not
# for the processor compiled for (a cross build), the sources it ships, which the tests then
# build. Sets KIRDECO_GOOGLETEST_FOUND, and KIRDECO_GOOGLETEST_SOURCE when the sources are
# to be built.
find_package(GTest QUIET)
if(GTest_FOUND)
  set(KIRDECO_GOOGLETEST_FOUND ON)
else()
  # Outside a toolchain's root path too: the sources are compiled for its processor.
  find_path(KIRDECO_GOOGLETEST_SOURCE googletest/CMakeLists.txt PATH_SUFFIXES src/googletest
            NO_CMAKE_FIND_ROOT_PATH DOC "GoogleTest's sources, built with the tests")
  if(KIRDECO_GOOGLETEST_SOURCE)
    set(KIRDECO_GOOGLETEST_FOUND ON)
  else()
    set(KIRDECO_GOOGLETEST_FOUND OFF)
  endif()
endif()
