// The launcher application the firmware boots from the test disk. It plays
// the DXE dispatcher's part for our drivers (the firmware's End of DXE is long
// past, so the order is fixed: signature service, bootselect, imageauth, since
// imageauth would defer any driver loaded from disk after it), then calls our
// BDS entry as the DXE core would.
#include "firmware/launcher/boot_setup.h"
#include "firmware/launcher/disk_files.h"
#include "firmware/launcher/observer.h"
#include "firmware/support/boot_variables.h"
#include "firmware/support/debug_console.h"
#include "hw/hw.h"
#include "uefi/protocol/bds_arch.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/security_arch.h"
#include "zynboot/bootselect_protocols.h"

namespace firmware::launcher {

LauncherState gLauncher;

namespace {

// A volatile marker: the launcher runs once per boot. If the boot flow falls
// through to the firmware's own options, the disk's default loader (this
// launcher) would start again and loop; it powers off instead.
inline constexpr EFI_GUID LauncherVariableGuid = MakeGuid("6D1B0F5E-3C2A-4E7B-9A41-2F8C5D7E9B10");

void PutStatus(EFI_STATUS status) {
  Put(" status=0x");
  PutHex(status);
}

[[noreturn]] void PowerOff() {
  Put("ZYN-LAUNCHER power off\n");
  gLauncher.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) hw::CpuPause();
}

bool AlreadyRanThisBoot() {
  UINT8 marker = 0;
  UINTN size = sizeof(marker);
  UINT32 attributes = 0;
  if (!EFI_ERROR(gLauncher.RuntimeServices->GetVariable(u"ZynLauncherRan", &LauncherVariableGuid, &attributes, &size,
                                                        &marker)))
    return true;
  marker = 1;
  gLauncher.RuntimeServices->SetVariable(u"ZynLauncherRan", &LauncherVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                         sizeof(marker), &marker);
  return false;
}

EFI_STATUS LoadFromDisk(const CHAR16 *file, EFI_HANDLE *image) {
  EFI_DEVICE_PATH_PROTOCOL *path = DiskFilePath(file, nullptr);
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  *image = nullptr;
  EFI_STATUS status = gLauncher.BootServices->LoadImage(FALSE, gLauncher.ImageHandle, path, nullptr, 0, image);
  gLauncher.BootServices->FreePool(path);
  return status;
}

// Loads and starts one driver; a driver that fails to start is left to the
// firmware, which unloads it.
EFI_STATUS LoadAndStartDriver(const char *name, const CHAR16 *file) {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = LoadFromDisk(file, &image);
  Put("ZYN-LAUNCHER load ");
  Put(name);
  PutStatus(status);
  if (EFI_ERROR(status) && image != nullptr) gLauncher.BootServices->UnloadImage(image);
  if (!EFI_ERROR(status)) {
    // Where it landed, to map an address from a hang or an exception dump.
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    if (!EFI_ERROR(gLauncher.BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                          reinterpret_cast<void **>(&loaded)))) {
      Put(" base=0x");
      PutHex(reinterpret_cast<UINTN>(loaded->ImageBase));
    }
    status = gLauncher.BootServices->StartImage(image, nullptr, nullptr);
    Put(" start");
    PutStatus(status);
  }
  Put("\n");
  return status;
}

void ReportBootSelect() {
  EFI_SYSTEM_TABLE *st = gLauncher.SystemTable;
  Put("ZYN-LAUNCHER FirmwareVendor=");
  PutWide(st->FirmwareVendor, 200);
  Put(" FirmwareRevision=0x");
  PutHex(st->FirmwareRevision, 8);
  Put("\n");
}

// Our EFI_BDS_ARCH_PROTOCOL instance: the firmware has its own, so it is the
// one on the handle that also carries bootselect's device load policy (and
// its reset request protocol).
EFI_BDS_ARCH_PROTOCOL *FindOurBds() {
  EFI_BOOT_SERVICES *bs = gLauncher.BootServices;
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_BDS_ARCH_PROTOCOL_GUID, nullptr, &count, &handles))) {
    Put("ZYN-LAUNCHER no BDS protocol at all\n");
    return nullptr;
  }
  EFI_BDS_ARCH_PROTOCOL *ours = nullptr;
  for (UINTN i = 0; i < count && ours == nullptr; ++i) {
    void *policy = nullptr;
    void *reset = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &DeviceLoadPolicyProtocolGuid, &policy))) continue;
    bool hasReset = !EFI_ERROR(bs->HandleProtocol(handles[i], &BootResetRequestProtocolGuid, &reset));
    void *bds = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_BDS_ARCH_PROTOCOL_GUID, &bds))) continue;
    ours = static_cast<EFI_BDS_ARCH_PROTOCOL *>(bds);
    Put("ZYN-LAUNCHER bootselect protocols on one handle: BDS DeviceLoadPolicy");
    Put(hasReset ? " BootResetRequest\n" : " (BootResetRequest missing)\n");
  }
  Put("ZYN-LAUNCHER BDS instances=");
  PutDecimal(count);
  Put(ours != nullptr ? " ours found\n" : " ours missing\n");
  bs->FreePool(handles);
  return ours;
}

void ReportImageAuth() {
  EFI_BOOT_SERVICES *bs = gLauncher.BootServices;
  EFI_HANDLE *handles = nullptr;
  UINTN security = 0;
  UINTN security2 = 0;
  if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &security, &handles)))
    bs->FreePool(handles);
  if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &security2, &handles)))
    bs->FreePool(handles);
  void *deferred = nullptr;
  bool hasDeferred =
      !EFI_ERROR(bs->LocateProtocol(&EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, nullptr, &deferred)) && deferred;
  Put("ZYN-LAUNCHER security instances=");
  PutDecimal(security);
  Put(" security2 instances=");
  PutDecimal(security2);
  Put(hasDeferred ? " deferred image load present\n" : " deferred image load missing\n");
}

// The refused loader, loaded once imageauth watches LoadImage but before the
// boot flow has signalled End of DXE: imageauth must defer it.
void LoadRefusedLoaderEarly() {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = LoadFromDisk(u"\\zyn\\refused.efi", &image);
  Put("ZYN-LAUNCHER early load of refused loader");
  PutStatus(status);
  Put(status == EFI_ACCESS_DENIED ? " (deferred)\n" : " (not deferred)\n");
  // Never started: a handle can come back with success or with a security
  // violation (loaded but not startable).
  if (image != nullptr) gLauncher.BootServices->UnloadImage(image);
}

void Run() {
  Put("ZYN-LAUNCHER started\n");
  // Started again from within our boot loop (the removable-media fallback
  // after a refused option finds this file): nothing to do, so back to the
  // loop, which goes on with the next option as after any failed one.
  if (AlreadyRanThisBoot()) {
    Put("ZYN-LAUNCHER started again in the same boot, returning\n");
    // The refusal that led here is on record by now.
    PrintExecutionRecords("when started again");
    return;
  }
  EFI_STATUS status = FindOwnDisk();
  if (EFI_ERROR(status)) {
    Put("ZYN-LAUNCHER own disk not found");
    PutStatus(status);
    Put("\n");
    PowerOff();
  }
  // What an earlier boot left behind, before anything is written.
  PrintBootVariables(gLauncher.RuntimeServices, "ZYN-LAUNCHER-VARS");
  ReportSecureBootVariable();
  WriteDb();
  AppendDbx();
  WritePlatformSetup();
  WriteBootOptions();

  if (EFI_ERROR(LoadAndStartDriver("sigservice", u"\\zyn\\sigservice.efi"))) PowerOff();
  if (EFI_ERROR(LoadAndStartDriver("bootselect", u"\\zyn\\bootselect.efi"))) PowerOff();
  ReportBootSelect();
  EFI_BDS_ARCH_PROTOCOL *bds = FindOurBds();
  NoteFirmwareDeferredImageInterfaces();
  if (EFI_ERROR(LoadAndStartDriver("imageauth", u"\\zyn\\imageauth.efi"))) PowerOff();
  ReportImageAuth();
  WatchDeferredImages();
  WatchLoadImage();

  status = InstallStepHook();
  Put("ZYN-LAUNCHER step hook installed");
  PutStatus(status);
  Put("\n");
  LoadRefusedLoaderEarly();

  if (bds == nullptr || bds->Entry == nullptr) PowerOff();
  Put("ZYN-LAUNCHER calling BdsEntry\n");
  bds->Entry(bds);
  Put("ZYN-LAUNCHER BdsEntry returned\n");
  PrintExecutionRecords("after BdsEntry");
  PowerOff();
}

}  // namespace
}  // namespace firmware::launcher

extern "C" EFI_STATUS EFIAPI LauncherEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  using firmware::launcher::gLauncher;
  gLauncher = {};
  gLauncher.ImageHandle = ImageHandle;
  gLauncher.SystemTable = SystemTable;
  gLauncher.BootServices = SystemTable->BootServices;
  gLauncher.RuntimeServices = SystemTable->RuntimeServices;
  firmware::launcher::Run();
  return EFI_SUCCESS;
}
