/*
 * Prepares the firmware's UEFI variables for the launcher: signature databases, platform setup
 * bytes, two boot options and the boot order. The input comes from files on the launcher's disk
 * and from constants, and goes out through SetVariable. The public functions return nothing, so a
 * failure shows up only in the status text they print. They use the service tables in gLauncher,
 * which must be filled in before any of them runs.
 */
#include "firmware/launcher/boot_setup.h"

#include "common/memory_ops.h"
#include "firmware/launcher/disk_files.h"
#include "firmware/support/boot_variables.h"
#include "firmware/support/debug_console.h"
#include "uefi/load_option.h"
#include "zynboot/platform_data.h"

namespace firmware::launcher {
namespace {

// Every variable written here uses these attributes, so the values survive a reset and can be read
// after the operating system has started. The signed appends add their own flags.
constexpr UINT32 kStoredAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Static because 64 KiB is too much to put on a firmware stack. Its size is also the limit passed
// when the db and dbx files are read.
UINT8 gReadBack[65536];
UINT8 gOrder[512];

// Ends without a newline so that callers can join several results on one line; the caller prints
// the line end.
void PutStatus(const char *what, EFI_STATUS status) {
  Put(what);
  Put(" status=0x");
  PutHex(status);
}

// From the hard-drive node on: the short form an OS installer writes.
EFI_DEVICE_PATH_PROTOCOL *ShortForm(EFI_DEVICE_PATH_PROTOCOL *path, UINTN *size) {
  auto *bytes = reinterpret_cast<UINT8 *>(path);
  // Each node starts with type, subtype and a two-byte little-endian length, so at least 4 bytes
  // must remain before a node is read. With a hard-drive node at offset 30 of a 100-byte path,
  // *size becomes 70 and the result points 30 bytes into the same allocation.
  for (UINTN at = 0; at + 4 <= *size;) {
    UINTN length = static_cast<UINTN>(bytes[at + 2] | (bytes[at + 3] << 8));
    if (bytes[at] == MEDIA_DEVICE_PATH && bytes[at + 1] == MEDIA_HARDDRIVE_DP) {
      *size -= at;
      return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes + at);
    }
    // A length below 4 could not cover the node's own header, and 0 would keep the loop in place.
    // Without a hard-drive node the full path and its size are returned unchanged.
    if (length < 4 || bytes[at] == END_DEVICE_PATH_TYPE) break;
    at += length;
  }
  return path;
}

EFI_STATUS WriteLoadOption(UINT16 number, const CHAR16 *description, const CHAR16 *file, bool shortForm = false) {
  UINTN fullSize = 0;
  EFI_DEVICE_PATH_PROTOCOL *full = DiskFilePath(file, &fullSize);
  // The load option stores the path length in 16 bits, so a longer path cannot be described.
  if (full == nullptr || fullSize > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  UINTN pathSize = fullSize;
  EFI_DEVICE_PATH_PROTOCOL *path = shortForm ? ShortForm(full, &pathSize) : full;
  UINTN chars = 0;
  while (description[chars] != 0) ++chars;
  // The description is stored with its NUL at 2 bytes a character: "debian" takes 14 bytes, so the
  // path starts at offset 6 + 14 = 20.
  UINTN size = EFI_LOAD_OPTION_FIXED_SIZE + 2 * (chars + 1) + pathSize;
  UINT8 *option = nullptr;
  EFI_STATUS status =
      gLauncher.BootServices->AllocatePool(EfiBootServicesData, size, reinterpret_cast<void **>(&option));
  if (!EFI_ERROR(status)) {
    UINT32 attributes = LOAD_OPTION_ACTIVE;
    common::CopyBytes(option, &attributes, 4);
    // The path length goes in low byte first, after the 4 attribute bytes. It must be pathSize,
    // not fullSize, because the short form drops the leading nodes.
    option[4] = static_cast<UINT8>(pathSize);
    option[5] = static_cast<UINT8>(pathSize >> 8);
    common::CopyBytes(option + 6, description, 2 * (chars + 1));
    common::CopyBytes(option + 6 + 2 * (chars + 1), path, pathSize);
    CHAR16 name[9];
    BootOptionName(number, name);
    status = gLauncher.RuntimeServices->SetVariable(name, &EFI_GLOBAL_VARIABLE, kStoredAttributes, size, option);
    gLauncher.BootServices->FreePool(option);
  }
  // The allocation is released through full, since path may point into its middle.
  gLauncher.BootServices->FreePool(full);
  return status;
}

}  // namespace

void ReportSecureBootVariable() {
  UINT8 value = 0;
  UINTN size = sizeof(value);
  UINT32 attributes = 0;
  EFI_STATUS status =
      gLauncher.RuntimeServices->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value);
  Put("ZYN-LAUNCHER SecureBoot variable ");
  // Any failed read prints as absent; the status that follows tells a missing variable from other
  // errors.
  if (EFI_ERROR(status)) {
    PutStatus("absent", status);
  } else {
    Put("value=");
    PutDecimal(value);
  }
  Put("\n");
}

void WriteDb() {
  void *list = nullptr;
  UINTN listSize = 0;
  EFI_STATUS status = ReadDiskFile(u"\\zyn\\db.bin", &list, &listSize, sizeof(gReadBack));
  if (EFI_ERROR(status)) {
    PutStatus("ZYN-LAUNCHER db source unreadable", status);
    Put("\n");
    return;
  }
  // A firmware with enrolled keys takes db changes only as an append signed
  // with a KEK (prepared at build time); one without takes a plain write.
  void *signedAppend = nullptr;
  UINTN signedSize = 0;
  // The presence of a readable db.auth decides the route. If the firmware refuses the signed
  // append, no plain write follows.
  if (!EFI_ERROR(ReadDiskFile(u"\\zyn\\db.auth", &signedAppend, &signedSize, sizeof(gReadBack)))) {
    status = gLauncher.RuntimeServices->SetVariable(
        u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID,
        kStoredAttributes | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE, signedSize,
        signedAppend);
    PutStatus("ZYN-LAUNCHER db signed append", status);
    gLauncher.BootServices->FreePool(signedAppend);
  } else {
    status = gLauncher.RuntimeServices->SetVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, kStoredAttributes,
                                                    listSize, list);
    PutStatus("ZYN-LAUNCHER db plain write", status);
  }
  // The firmware kept it when the list is in db now (after any lists that
  // were there before).
  UINTN readSize = sizeof(gReadBack);
  UINT32 attributes = 0;
  EFI_STATUS readStatus = gLauncher.RuntimeServices->GetVariable(u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, &attributes,
                                                                 &readSize, gReadBack);
  bool found = false;
  // The list may sit behind existing ones, so each byte offset is tried: a 100-byte list in a
  // 250-byte db is compared at offsets 0 to 150. A failed read skips the loop and is reported as
  // missing.
  for (UINTN at = 0; !EFI_ERROR(readStatus) && !found && at + listSize <= readSize; ++at)
    found = common::CompareBytes(gReadBack + at, list, listSize) == 0;
  Put(found ? " readback=contains" : " readback=missing");
  Put(" bytes=");
  PutDecimal(listSize);
  Put("\n");
  gLauncher.BootServices->FreePool(list);
}

void AppendDbx() {
  // Only a disk that revokes something carries the KEK-signed append.
  void *signedAppend = nullptr;
  UINTN signedSize = 0;
  if (EFI_ERROR(ReadDiskFile(u"\\zyn\\dbx.auth", &signedAppend, &signedSize, sizeof(gReadBack)))) return;
  EFI_STATUS status = gLauncher.RuntimeServices->SetVariable(
      u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID,
      kStoredAttributes | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE, signedSize,
      signedAppend);
  PutStatus("ZYN-LAUNCHER dbx signed append", status);
  Put("\n");
  gLauncher.BootServices->FreePool(signedAppend);
}

void WritePlatformSetup() {
  // Static storage starts out zeroed, so every byte apart from the four set below is written as 0.
  // SetupVariableSize must be greater than 0xF42 for those offsets to fit.
  static UINT8 setup[SetupVariableSize];
  // UEFI boot, optical, network and USB devices.
  constexpr UINTN allowed[] = {0xF3A, 0xF40, 0xF41, 0xF42};
  for (UINTN offset : allowed) setup[offset] = 1;
  EFI_STATUS status =
      gLauncher.RuntimeServices->SetVariable(u"Setup", &SetupVariableGuid, kStoredAttributes, sizeof(setup), setup);
  PutStatus("ZYN-LAUNCHER Setup", status);
  Put("\n");
}

void WriteBootOptions() {
  // A disk with the distribution's ESP boots its shim first, through the
  // option its installer writes (hard-drive short form, "debian").
  void *probe = nullptr;
  UINTN probeSize = 0;
  // The file is read only to learn whether it exists, so its buffer is freed at once.
  bool distribution = !EFI_ERROR(ReadDiskFile(kShimPath, &probe, &probeSize, 4u << 20));
  if (distribution) gLauncher.BootServices->FreePool(probe);
  EFI_STATUS first = distribution ? WriteLoadOption(kRefusedOptionNumber, u"debian", kShimPath, true)
                                  : WriteLoadOption(kRefusedOptionNumber, u"ZYN refused loader", u"\\zyn\\refused.efi");
  EFI_STATUS allowed = WriteLoadOption(kAllowedOptionNumber, u"ZYN allowed loader", u"\\zyn\\allowed.efi");
  PutStatus(distribution ? "ZYN-LAUNCHER Boot0100 (debian shim)" : "ZYN-LAUNCHER Boot0100 (refused loader)", first);
  PutStatus(" Boot0101 (allowed loader)", allowed);

  // Ours first, then whatever the firmware had, without repeating ours.
  UINT16 order[256];
  UINTN count = 0;
  order[count++] = kRefusedOptionNumber;
  order[count++] = kAllowedOptionNumber;
  UINTN oldSize = sizeof(gOrder);
  UINT32 attributes = 0;
  if (!EFI_ERROR(
          gLauncher.RuntimeServices->GetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, &attributes, &oldSize, gOrder))) {
    // Entries are two bytes, low byte first, and i + 1 < oldSize ignores an odd last byte. The
    // count test keeps order within its 256 slots, two of which are already taken. If BootOrder
    // could not be read, only our two entries are written.
    for (UINTN i = 0; i + 1 < oldSize && count < 256; i += 2) {
      UINT16 number = static_cast<UINT16>(gOrder[i] | (gOrder[i + 1] << 8));
      // Skipping our own numbers keeps the list from gaining two entries each time this runs.
      if (number != kRefusedOptionNumber && number != kAllowedOptionNumber) order[count++] = number;
    }
  }
  EFI_STATUS status =
      gLauncher.RuntimeServices->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, kStoredAttributes, count * 2, order);
  PutStatus(" BootOrder", status);
  Put("\n");
}

}  // namespace firmware::launcher
