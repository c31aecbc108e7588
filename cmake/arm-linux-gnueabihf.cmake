# Cross-compiles for armhf (32-bit ARM) with Debian's g++-arm-linux-gnueabihf; the libraries
# come from Debian's armhf packages (dpkg --add-architecture armhf), and qemu-user runs the
# tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# No notes that GCC 7.1 changed how some arguments are passed: nothing here is linked with
# code built before it.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
