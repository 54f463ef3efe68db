# Cross build for Linux armv7l (32-bit ARM, hard float: Raspberry Pi OS and
# Debian armhf) with Debian's g++-arm-linux-gnueabihf, whose glibc and
# libstdc++ are those of the host's Debian release. Programs (the nanopb
# generator) come from the host; headers and libraries only from the cross
# toolchain's own tree or from paths given explicitly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
