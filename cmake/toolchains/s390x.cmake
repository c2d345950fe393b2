# A 64-bit big-endian target (s390x-linux-gnu): shows any byte-order assumption.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(RADAR_CROSS_TRIPLE s390x-linux-gnu)
set(RADAR_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
