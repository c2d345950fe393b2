# 32-bit ARM devices with hardware floating point (arm-linux-gnueabihf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RADAR_CROSS_TRIPLE arm-linux-gnueabihf)
set(RADAR_CROSS_QEMU qemu-arm)

# GCC notes on every std::vector instantiation that the ARM argument passing of such types changed in
# GCC 7.1; everything here is built by one compiler, so the note says nothing and would bury warnings.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
