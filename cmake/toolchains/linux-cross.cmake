# Shared part of the device toolchains: Debian's cross compiler for RADAR_CROSS_TRIPLE, the target's
# libraries from the multiarch folders (or from CMAKE_SYSROOT when a device SDK's sysroot is given),
# and qemu-user as the emulator through which ctest runs the target's test programs.
#   cmake -S . -B build/arm64 -G Ninja --toolchain cmake/toolchains/arm64.cmake [-DCMAKE_SYSROOT=DIR]
#     [-DCMAKE_C_COMPILER=... -DCMAKE_CXX_COMPILER=...]
set(CMAKE_SYSTEM_NAME Linux)
# Debian's cross compilers by default; a device SDK's own are named with -DCMAKE_C_COMPILER and
# -DCMAKE_CXX_COMPILER.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${RADAR_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${RADAR_CROSS_TRIPLE}-g++)
endif()

# pkg-config is the build machine's; only the target's .pc files may answer it.
if(CMAKE_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  set(_radar_pc_root "${CMAKE_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RADAR_CROSS_QEMU} -L ${CMAKE_SYSROOT})
else()
  set(_radar_pc_root "")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RADAR_CROSS_QEMU})
endif()
set(ENV{PKG_CONFIG_LIBDIR}
  "${_radar_pc_root}/usr/lib/${RADAR_CROSS_TRIPLE}/pkgconfig:${_radar_pc_root}/usr/lib/pkgconfig:${_radar_pc_root}/usr/share/pkgconfig")
unset(_radar_pc_root)
set(ENV{PKG_CONFIG_PATH} "")

# Programs the build runs (dbus-daemon for the bus tests, pkg-config) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
