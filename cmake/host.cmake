# Host build: the drivers as static libraries, the simulated platform, the
# tools, tests, benchmarks and fuzz targets.
enable_testing()
include(GoogleTest)

find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(benchmark REQUIRED)

# Driver code is firmware code: strict warnings, no exceptions, no RTTI, and
# no hosted headers beyond what the firmware build also allows.
set(ZYN_DRIVER_FLAGS -Wall -Wextra -Wshadow -Werror -fno-exceptions -fno-rtti -fshort-wchar)
set(ZYN_HOST_FLAGS -Wall -Wextra -Werror)
# With optimisation, GCC 12 reports copies inside libstdc++'s std::string and
# std::vector as overlapping or out of bounds, and the members of vectors in
# aggregate tables as maybe uninitialized (false positives); they stay
# warnings there. The debug and sanitizer builds keep them errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND ZYN_HOST_FLAGS -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overread
       -Wno-error=maybe-uninitialized)
endif()

# include/ is everyone's; the rest of the tree only through each target's
# own include roots (cmake/include_roots.cmake).
add_library(uefi_headers INTERFACE)
target_include_directories(uefi_headers INTERFACE ${ZYN_ROOT}/include)

add_library(hw_host STATIC ${HW_HOST_SOURCES})
target_link_libraries(hw_host PUBLIC uefi_headers)
target_compile_options(hw_host PRIVATE ${ZYN_HOST_FLAGS})
zyn_include_roots(hw_host hw)

add_library(common_host STATIC ${COMMON_SOURCES})
target_link_libraries(common_host PUBLIC uefi_headers)
target_compile_options(common_host PRIVATE ${ZYN_DRIVER_FLAGS})
zyn_include_roots(common_host common hw/hw.h)

add_library(common_crypto_host STATIC ${COMMON_CRYPTO_SOURCES})
target_link_libraries(common_crypto_host PUBLIC uefi_headers)
target_compile_options(common_crypto_host PRIVATE ${ZYN_DRIVER_FLAGS})
zyn_include_roots(common_crypto_host common)

add_library(bootselect_host STATIC ${BOOTSELECT_SOURCES})
target_link_libraries(bootselect_host PUBLIC uefi_headers common_host hw_host)
target_compile_options(bootselect_host PRIVATE ${ZYN_DRIVER_FLAGS})
zyn_include_roots(bootselect_host common hw/hw.h bootselect)

add_library(imageauth_host STATIC ${IMAGEAUTH_SOURCES})
target_link_libraries(imageauth_host PUBLIC uefi_headers common_host hw_host)
target_compile_options(imageauth_host PRIVATE ${ZYN_DRIVER_FLAGS})
zyn_include_roots(imageauth_host common hw/hw.h imageauth)

# Host-only front ends of common code: device path text for tools, and the
# host pool tests, fuzz targets and tools run the shared services in.
set(COMMON_TEXT_HOST_SOURCES
  ${ZYN_ROOT}/common/host/devicepath_text_host.cpp
  ${ZYN_ROOT}/common/host/host_pool.cpp
)
add_library(common_text_host STATIC ${COMMON_TEXT_HOST_SOURCES})
target_link_libraries(common_text_host PUBLIC uefi_headers common_host)
target_compile_options(common_text_host PRIVATE ${ZYN_HOST_FLAGS})
zyn_include_roots(common_text_host common)

add_subdirectory(sim)
target_link_libraries(sim PUBLIC common_text_host)
add_subdirectory(tools)
add_subdirectory(tests)
add_subdirectory(bench)
if(ZYN_FUZZ)
  add_subdirectory(fuzz)
endif()
