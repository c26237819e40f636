// The built-in shell's boot option, made when no option names the shell
// and Secure Boot does not forbid it.
#include "bootselect/core/boot_flow.h"
#include "bootselect/options/built_in_shell.h"
#include "bootselect/options/option_discovery.h"
#include "bootselect/options/option_naming.h"

namespace bootselect {

EFI_STATUS CreateBuiltInShellOption() {
  for (const BootOption *option = Options().Head; option != nullptr; option = option->Forward) {
    // One option for the shell is enough, whoever made it, so running this step again adds no
    // second one.
    if (IsBuiltInShellPath(option->FilePath)) return EFI_SUCCESS;
  }
  if (SecureBootEnabled()) return EFI_SUCCESS;
  EFI_BOOT_SERVICES *bs = BootServices();
  if (bs == nullptr) return EFI_NOT_READY;
  // LocateDevicePath moves the pointer it is given past the part it matched; the local cursor
  // takes that change.
  auto *cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(BuiltInShellPath());
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE_PROTOCOL_GUID, &cursor, &handle);
  if (EFI_ERROR(status)) return status;
  if (!BuiltInShellImagePresent()) return EFI_NOT_FOUND;
  BootOption *option = BootOptionNew(&Options());
  if (option == nullptr) return EFI_OUT_OF_RESOURCES;
  // The handle is set only while the name and path are built, and is cleared again before
  // returning.
  option->DeviceHandle = handle;
  option->FirmwareCreated = TRUE;
  SetOptionName(option);
  // When the build fails, the option stays in the list without a path, and its length is zeroed to
  // match.
  if (!BuildBootOptionPath(option)) {
    PoolRelease(option->FilePath);
    option->FilePath = nullptr;
    option->FilePathLength = 0;
  }
  option->DeviceHandle = nullptr;
  return EFI_SUCCESS;
}

}  // namespace bootselect
