# Cross-compiles for arm64 with Debian's g++-aarch64-linux-gnu; the libraries come from
# Debian's arm64 packages (dpkg --add-architecture arm64), and qemu-user runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
