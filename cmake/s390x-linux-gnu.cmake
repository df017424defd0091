# Cross build for IBM Z Linux with Debian's g++-s390x-linux-gnu: 64-bit and
# big-endian, so every byte order the code assumes shows. The tests run
# under qemu-s390x (cross-linux.cmake says how).
set(LUMATUNER_CROSS_TRIPLE s390x-linux-gnu)
set(LUMATUNER_CROSS_PROCESSOR s390x)
set(LUMATUNER_CROSS_DEB_ARCH s390x)
set(LUMATUNER_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
