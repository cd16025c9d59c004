# Cross toolchain for the camera: a compiler prefix and a sysroot.
#
#   KIV_CROSS_PREFIX  compiler prefix, default "arm-linux-gnueabihf-"
#                     (a camera SDK's: "/opt/sdk/bin/arm-vendor-linux-gnueabi-")
#   KIV_SYSROOT       the SDK's sysroot; empty (the default) uses Debian's armhf
#                     multiarch (libraries in /usr/lib/arm-linux-gnueabihf)
#   KIV_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR, default "arm"
#
# Each may be given with -D on the first configure or in the environment.
foreach(v KIV_CROSS_PREFIX KIV_SYSROOT KIV_CROSS_PROCESSOR)
  if(NOT DEFINED ${v} AND DEFINED ENV{${v}})
    set(${v} "$ENV{${v}}")
  endif()
endforeach()
if(NOT DEFINED KIV_CROSS_PREFIX)
  set(KIV_CROSS_PREFIX arm-linux-gnueabihf-)
endif()
if(NOT DEFINED KIV_CROSS_PROCESSOR)
  set(KIV_CROSS_PROCESSOR arm)
endif()
# try_compile projects run this file again and must see the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_CROSS_PREFIX KIV_SYSROOT KIV_CROSS_PROCESSOR)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KIV_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KIV_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${KIV_CROSS_PREFIX}g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(KIV_SYSROOT)
  set(CMAKE_SYSROOT ${KIV_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${KIV_SYSROOT})
  set(kiv_guest_root ${KIV_SYSROOT})
else()
  set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
  set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
  set(CMAKE_PREFIX_PATH /usr/lib/arm-linux-gnueabihf/cmake)
  set(kiv_guest_root /usr/arm-linux-gnueabihf)
endif()
# The tests run under qemu-user with the dynamic loader and the C library of
# one glibc: the one the compiler links against. -L alone is not enough:
# the loader then reads the host's /etc/ld.so.cache, which names the host's
# multiarch libc.so.6 (another build of glibc), and a loader and C library
# of two builds disagree on their private state; the first victim is every
# child of fork(). The guest's LD_LIBRARY_PATH (/lib and /usr/lib below
# the root, as -L maps them) is searched before that cache. A library the
# host preloads (faketime, wrapping the emulator) is the emulator's: the
# guest's loader would only refuse it with a warning on every start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${kiv_guest_root};-E;LD_LIBRARY_PATH=/lib:/usr/lib;-U;LD_PRELOAD)
