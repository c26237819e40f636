// In the firmware image the package list is a PE resource: a resource
// directory whose type entry is named "HII", one name and one language
// entry below it, and a data entry giving the package list's RVA and size.
// The DXE core publishes it on the image handle as the package list
// protocol, so the driver finds its strings the same way on real firmware.
#include "bootselect/resources/string_package.h"

#if defined(ZYN_FIRMWARE)
static_assert(bootselect::StringPackageListSize == 445, "the resource data entry below carries the size");

__asm__(
    ".section .rsrc,\"dr\"\n"
    ".p2align 2\n"
    "ZynResourceRoot:\n"
    "  .long 0, 0\n"
    "  .short 0, 0\n"
    "  .short 1, 0\n"  // one named entry, no id entries
    "  .long (ZynResourceTypeName - ZynResourceRoot) | 0x80000000\n"
    "  .long (ZynResourceNames - ZynResourceRoot) | 0x80000000\n"
    "ZynResourceNames:\n"
    "  .long 0, 0\n"
    "  .short 0, 0\n"
    "  .short 0, 1\n"
    "  .long 1\n"
    "  .long (ZynResourceLanguages - ZynResourceRoot) | 0x80000000\n"
    "ZynResourceLanguages:\n"
    "  .long 0, 0\n"
    "  .short 0, 0\n"
    "  .short 0, 1\n"
    "  .long 0\n"
    "  .long ZynResourceData - ZynResourceRoot\n"
    "ZynResourceData:\n"
    "  .rva ZynStringPackageList\n"
    "  .long 445\n"
    "  .long 0, 0\n"
    "ZynResourceTypeName:\n"
    "  .short 3\n"
    "  .short 0x48, 0x49, 0x49\n"
    "  .p2align 2\n"
    ".text\n");
#endif
