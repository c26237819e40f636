// Operating-system loaders known by their file paths: the tables the loader
// scan searches, the path comparisons that tell whether two options boot the
// same loader, and the list of options the scan created this boot.
#pragma once

#include "bootselect/options/boot_option_list.h"
#include "uefi/protocol/simple_file_system.h"

namespace bootselect {

struct OsLoaderEntry {
  const CHAR16 *Path;  // from the root of a file system
  const CHAR16 *Name;  // the description of an option created for it
};

// Within a group the first entry (a secure-boot shim) is preferred; the
// second is used only when the first gives no option.
struct OsLoaderGroup {
  OsLoaderEntry Preferred;
  OsLoaderEntry Second;
};

// Every entry whose file exists gives an option. The order is the order of
// search.
inline constexpr OsLoaderEntry KnownOsLoaders[] = {
    {u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", u"Windows Boot Manager"},
    {u"\\EFI\\Suse\\elilo.efi", u"Suse Boot Manager"},
    {u"\\EFI\\Redhat\\elilo.efi", u"RedHat Boot Manager"},
    {u"\\EFI\\Redhat\\grub.efi", u"RedHat Boot Manager"},
};

// The removable-media path, used only on a volume where no known loader
// gave an option.
inline constexpr OsLoaderEntry FallbackOsLoader = {u"\\EFI\\BOOT\\BOOTX64.EFI", u"UEFI OS"};

inline constexpr OsLoaderGroup DistroLoaderGroups[] = {
    {{u"\\EFI\\sles12\\shim.efi", u"sles12-secureboot"}, {u"\\EFI\\sles12\\grubx64.efi", u"sles12"}},
    {{u"\\EFI\\opensuse\\shim.efi", u"opensuse-secureboot"}, {u"\\EFI\\opensuse\\grubx64.efi", u"openSUSE"}},
    {{u"\\EFI\\ubuntu\\shimx64.efi", u"ubuntu"}, {u"\\EFI\\ubuntu\\grubx64.efi", u"ubuntu"}},
    {{u"\\EFI\\Redhat\\shimx64.efi", u"RedHat Boot Manager"}, {u"\\EFI\\Redhat\\shim.efi", u"RedHat Boot Manager"}},
    {{u"\\EFI\\Centos\\shimx64.efi", u"CentOS"}, {u"\\EFI\\Centos\\shim.efi", u"CentOS"}},
    {{u"\\EFI\\fedora\\shimx64.efi", u"Fedora"}, {u"\\EFI\\fedora\\shim.efi", u"Fedora"}},
    {{u"\\EFI\\debian\\shimx64.efi", u"debian"}, {u"\\EFI\\debian\\grubx64.efi", u"debian"}},
};

// Bytes 4 to 41 of a hard-drive node (number, start, size, signature and
// its kinds) identify a partition.
inline constexpr UINTN PartitionIdentityOffset = 4;
inline constexpr UINTN PartitionIdentitySize = 38;

// 'a' to 'z' as 'A' to 'Z'; every other character as it is.
constexpr CHAR16 FoldAsciiLetter(CHAR16 C) {
  return (C >= u'a' && C <= u'z') ? static_cast<CHAR16>(C - (u'a' - u'A')) : C;
}

// Same length and the same characters once ASCII letters are folded; no
// other character is folded.
BOOLEAN StrEqualFoldingAscii(const CHAR16 *A, const CHAR16 *B);

// The first hard-drive node of a well-formed path; NULL when there is none,
// when the path is not well formed, or when that node is too short to hold
// a partition's identity.
const EFI_DEVICE_PATH_PROTOCOL *FirstHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path);

// Two hard-drive nodes, each at least as long as the node's fields, name one
// partition: the same number, signature type and signature (start, size and
// MBR type may differ).
BOOLEAN SamePartition(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// Both paths valid, of one size, byte for byte equal.
BOOLEAN SamePathExact(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);
// The same partition (first hard-drive node of each) and, from the file-path
// node right after it, the same rest, the file name compared folding ASCII
// letters. A path that is not well formed is never the same.
BOOLEAN SameHardDrivePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// The present partition that the first hard-drive node of DevicePath names
// (number, signature type and signature), or NULL.
EFI_HANDLE FindPartitionHandle(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Path opens read-only from the root of a volume (and is closed again).
BOOLEAN FileOpensOnVolume(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path);

// TRUE when an option for Entry's file on Handle's volume exists afterwards,
// found in the BootOptionList or appended to it.
BOOLEAN CreateOsLoaderOption(EFI_HANDLE Handle, const OsLoaderEntry &Entry);

// A UEFI option named after a table entry whose first path holds a
// hard-drive node and a file-path node: its path and name came from a
// table and are not regenerated.
BOOLEAN IsOsLoaderOption(const BootOption *Option);

// Adds an option the scan created to the new loader options, by its
// FilePath buffer.
void RegisterNewBootOptionPath(EFI_DEVICE_PATH_PROTOCOL *Path);
// The placement step frees the list of new loader options when it is done
// with it.
void ReleaseNewBootOptionPaths();

}  // namespace bootselect
