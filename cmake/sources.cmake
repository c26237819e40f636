# Source lists shared by the host libraries and the firmware images, so both
# builds always compile the same driver files. New files are picked up by glob.
set(ZYN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

file(GLOB COMMON_SOURCES CONFIGURE_DEPENDS ${ZYN_ROOT}/common/*.cpp)
file(GLOB_RECURSE BOOTSELECT_SOURCES CONFIGURE_DEPENDS ${ZYN_ROOT}/bootselect/*.cpp)
file(GLOB_RECURSE IMAGEAUTH_SOURCES CONFIGURE_DEPENDS ${ZYN_ROOT}/imageauth/*.cpp)
file(GLOB HW_HOST_SOURCES CONFIGURE_DEPENDS ${ZYN_ROOT}/hw/host/*.cpp)
file(GLOB HW_FIRMWARE_SOURCES CONFIGURE_DEPENDS ${ZYN_ROOT}/hw/firmware/*.cpp)
# Helpers the compiler may emit calls to; the host gets them from its C library.
file(GLOB FIRMWARE_RUNTIME_SOURCES CONFIGURE_DEPENDS ${ZYN_ROOT}/common/firmware_runtime/*.cpp)
# The freestanding signature verifier and the hash functions it uses: the
# firmware signature service and the host platform's --crypto firmware.
file(GLOB COMMON_CRYPTO_SOURCES CONFIGURE_DEPENDS ${ZYN_ROOT}/common/crypto/*.cpp)
list(APPEND COMMON_CRYPTO_SOURCES ${ZYN_ROOT}/common/hash/sha.cpp)
