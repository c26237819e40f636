// Base types of the UEFI and PI specifications, shared by driver and host code.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every interface crossing the firmware boundary uses the Microsoft x64
// convention, on the host too, so the host platform exercises the real ABI.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_TPL = UINTN;
using EFI_LBA = UINT64;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

static_assert(sizeof(CHAR16) == 2, "CHAR16 must be UCS-2 sized");
static_assert(sizeof(UINTN) == sizeof(void *), "UINTN must be pointer sized");

// Variadic interfaces follow the UEFI convention: on x86-64 that is the
// Microsoft va_list, which differs from the System V one on the host.
#if defined(__x86_64__) && !defined(_WIN32)
using VA_LIST = __builtin_ms_va_list;
#define VA_START(ap, last) __builtin_ms_va_start(ap, last)
#define VA_END(ap) __builtin_ms_va_end(ap)
#define VA_COPY(dst, src) __builtin_ms_va_copy(dst, src)
#else
using VA_LIST = __builtin_va_list;
#define VA_START(ap, last) __builtin_va_start(ap, last)
#define VA_END(ap) __builtin_va_end(ap)
#define VA_COPY(dst, src) __builtin_va_copy(dst, src)
#endif
#define VA_ARG(ap, type) __builtin_va_arg(ap, type)
