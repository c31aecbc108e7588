# Cross-compiles for i386 with Debian's g++-i686-linux-gnu; the libraries come from Debian's
# i386 packages (dpkg --add-architecture i386), and qemu-user runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386-static)
