# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-aarch64 (cross-linux.cmake says how).
set(LUMATUNER_CROSS_TRIPLE aarch64-linux-gnu)
set(LUMATUNER_CROSS_PROCESSOR aarch64)
set(LUMATUNER_CROSS_DEB_ARCH arm64)
set(LUMATUNER_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
