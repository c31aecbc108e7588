# Cross-compiles for s390x (big-endian) with Debian's g++-s390x-linux-gnu; GoogleTest comes
# from Debian's s390x package, and qemu-user runs the tests in KIRDECO_TARGET_ROOT: Debian's
# s390x C library (with its converters), libstdc++, libacl and libattr unpacked there (as
# .ci/run does), or, without it, in the cross compiler's own libraries, which have no
# converters.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(KIRDECO_TARGET_ROOT /usr/s390x-linux-gnu CACHE PATH "Where qemu-user finds the libraries of s390x")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L ${KIRDECO_TARGET_ROOT})
# The tests that link libacl find it there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT -L${KIRDECO_TARGET_ROOT}/usr/lib/s390x-linux-gnu)
