# Cross toolchain for the driver images: clang-14 emitting COFF for x86-64
# UEFI, linked by lld-link. Nothing of the host's C or C++ library is visible.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(ZYN_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(ZYN_LLVM_READOBJ NAMES llvm-readobj-14 llvm-readobj REQUIRED)
