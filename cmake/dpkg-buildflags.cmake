# Debian's compiler and linker flags with all its hardening (stack protector, _FORTIFY_SOURCE,
# read-only relocations bound at load time: -Wl,-z,relro -Wl,-z,now), taken from
# dpkg-buildflags before the compiler is set up, and no others: the presets that load this
# file have the build type None, so that DEB_BUILD_OPTIONS=noopt, say, takes effect.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags not found (Debian: apt-get install dpkg-dev): "
                      "Debian's compiler flags come from it")
endif()
set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${DPKG_BUILDFLAGS} --get ${flags} OUTPUT_VARIABLE ${flags}
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(ENV{CXXFLAGS} "${CPPFLAGS} ${CXXFLAGS}")
set(ENV{LDFLAGS} "${LDFLAGS}")
