# Builds and runs the consumer project against this tree, one way a user would:
#   -DMODE=installed     the tree installed (under DESTDIR), found by find_package;
#   -DMODE=pkg-config    the tree installed, the consumer compiled with pkg-config's flags;
#   -DMODE=subdirectory  the source tree taken in by add_subdirectory, which must build
#                        only the library (no program, tests or benchmarks) and add no
#                        install rules or packaging.
# Also: -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DPREFIX= -DLIBDIR= -DCXX= -DCXX_FLAGS=
# -DPKG_CONFIG= -DCONSUMER_FLAGS=<its -D options> -DEMULATOR=<runs a built program; may be empty>.
file(REMOVE_RECURSE ${WORK_DIR})
# pkg-config searches the caller's PKG_CONFIG_PATH before its LIBDIR set below: only the
# file this tree installed may be found.
unset(ENV{PKG_CONFIG_PATH})
set(here ${CMAKE_CURRENT_LIST_DIR})
set(root ${WORK_DIR}/root)
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()
function(install_tree)
  step(${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${BUILD_DIR})
  foreach(file bin/kirdeco share/man/man1/kirdeco.1.gz include/kirdeco/str_chdo.h ${LIBDIR}/libkirdeco-recode.a
               ${LIBDIR}/pkgconfig/kirdeco-recode.pc ${LIBDIR}/cmake/kirdeco/kirdecoConfig.cmake
               share/doc/kirdeco/copyright share/doc/libkirdeco-recode-dev/changelog.gz)
    if(NOT EXISTS ${root}${PREFIX}/${file})
      message(FATAL_ERROR "not installed: ${PREFIX}/${file}")
    endif()
  endforeach()
endfunction()

if(MODE STREQUAL "installed")
  install_tree()
  step(${CMAKE_COMMAND} -S ${here} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${root}${PREFIX} ${CONSUMER_FLAGS})
  step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  step(${EMULATOR} ${WORK_DIR}/build/consumer)
elseif(MODE STREQUAL "pkg-config")
  install_tree()
  set(ENV{PKG_CONFIG_LIBDIR} ${root}${PREFIX}/${LIBDIR}/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kirdeco-recode OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "pkg-config --cflags --libs kirdeco-recode: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
  # As a Makefile would: c++ -std=c++17 $(pkg-config --cflags --libs kirdeco-recode).
  step(${CXX} ${cxx_flags} -std=c++17 ${here}/consumer.cpp ${here}/cyrillic.cpp ${flags} -o ${WORK_DIR}/consumer)
  step(${EMULATOR} ${WORK_DIR}/consumer)
elseif(MODE STREQUAL "subdirectory")
  step(${CMAKE_COMMAND} -S ${here} -B ${WORK_DIR}/build -DKIRDECO_SOURCE_DIR=${SOURCE_DIR}
       -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON ${CONSUMER_FLAGS})
  step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  step(${EMULATOR} ${WORK_DIR}/build/consumer)
  step(${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${WORK_DIR}/build)
  foreach(unwanted ${root} ${WORK_DIR}/build/CPackConfig.cmake ${WORK_DIR}/build/kirdeco/tests
                   ${WORK_DIR}/build/kirdeco/bench ${WORK_DIR}/build/kirdeco/kirdeco)
    if(EXISTS ${unwanted})
      message(FATAL_ERROR "the subproject made ${unwanted}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "MODE is installed, pkg-config or subdirectory")
endif()
