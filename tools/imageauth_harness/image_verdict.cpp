/*
 * Builds a fresh simulated machine for each request, loads one image on it and reports what the
 * Security2 check answered. The request's origin decides the device path the image is loaded from,
 * the protocols on that device, and whether the bytes come from a buffer or a firmware volume.
 * Variables and the boot hook are set up before the boot runs; drivers, signals, device and load
 * then follow in that order inside it. The verdict is taken from the platform's record of security
 * calls, not from the status of the load.
 */
#include "image_verdict.h"

#include <cstring>
#include <memory>

#include "sim/crypto/firmware_signature_service.h"
#include "sim/crypto/signature_service.h"
#include "sim/devices/device_path_nodes.h"
#include "sim/hob/firmware_area_table.h"
#include "sim/machine/machine.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/security_arch.h"
#include "uefi/protocol/smm_ready_to_lock.h"
#include "uefi/signature_list.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/firmware_area_table.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace imageauth_harness {
namespace {

using Bytes = std::vector<uint8_t>;

// The trusted firmware volume the image is loaded from, and its file name.
constexpr EFI_GUID FirmwareVolumeName = MakeGuid("6B2C5A10-0E4D-4C1F-9A83-2D7E51B9C0F4");
// Names the file when the volume is built and again when its device path is looked up, so both
// uses have to agree.
constexpr EFI_GUID ImageFileName = MakeGuid("8A4D0F72-3C19-4E6B-B5D2-7F1E90A3C645");

// The devices images of each origin come from.
struct Devices {
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  EFI_PCI_IO_PROTOCOL pciIo{};

  // Answers only the Get operation, which is how a caller reads a card's current attributes; other
  // operations, or a null result, get EFI_UNSUPPORTED.
  static EFI_STATUS EFIAPI NoRomAttributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                           UINT64, UINT64 *result) {
    if (operation != EfiPciIoAttributeOperationGet || result == nullptr) return EFI_UNSUPPORTED;
    *result = 0;  // an add-in card: its ROM is not part of the platform image
    return EFI_SUCCESS;
  }
};

// Extends a device's path with the nodes that lead to a file on it. The last 4 bytes of device
// must be its end node: they are cut off so the new nodes continue the same path, and one end node
// is put back after them. With the end node left in the middle, a reader would stop at the device
// and not see the file.
sim::dp::Bytes FileBehind(const sim::dp::Bytes &device, std::initializer_list<sim::dp::Bytes> nodes) {
  sim::dp::Bytes path(device.begin(), device.end() - 4);
  for (const auto &n : nodes) path.insert(path.end(), n.begin(), n.end());
  sim::dp::Bytes end = sim::dp::End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// The firmware area table HOB naming the volume the firmware images are in.
Bytes AreaTable() {
  const sim::FirmwareArea volume{FirmwareVolumeName, 0, 0, FW_AREA_TRUSTED};
  return sim::FirmwareAreaTableData({&volume, 1});
}

}  // namespace

VerifyResult VerifyImage(const VerifyRequest &request, const std::function<void(sim::Platform &)> &inspect) {
  const std::span<const uint8_t> image = request.image;
  sim::machine::Machine machine;
  sim::Platform &platform = machine.Platform();
  for (const auto &[name, bytes] : request.databases) {
    platform.Variables().Preload(name, EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, bytes);
  }
  // SecureBoot is written whether it is on or off, while AuditMode exists only when the request
  // asks for it.
  platform.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(request.secureBoot));
  if (request.auditMode) platform.Variables().Preload(u"AuditMode", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(1));
  // The hook has to be in place before RunBoot. The table it adds names the same volume GUID that
  // the boot later gives its firmware volume, which ties the image to a trusted area.
  if (request.origin == ImageOrigin::Firmware)
    machine.AddPerBootHook(
        [](sim::machine::BootSetup &setup) { setup.hobs.GuidHob(FirmwareAreaTableGuid, AreaTable()); });

  // Owned outside the boot function, since the handles added during the boot keep pointers to
  // these structures and inspect may still look at the platform afterwards.
  auto devices = std::make_unique<Devices>();
  devices->media.MediaPresent = TRUE;
  devices->media.BlockSize = 512;
  devices->media.RemovableMedia = request.origin == ImageOrigin::Removable;
  devices->blockIo.Media = &devices->media;
  devices->pciIo.Attributes = Devices::NoRomAttributes;

  // Stays empty when the load makes no Security2 call or the boot ends before reaching one.
  std::optional<EFI_STATUS> verdict;
  sim::BootEnd end = machine.RunBoot([&] {
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    // The cryptographic service is dispatched before imageauth, which would
    // otherwise hold it back until the end of DXE.
    platform.StartDriver(
        request.firmwareCrypto ? sim::FirmwareSignatureServiceEntryPoint : sim::SignatureServiceEntryPoint,
        u"SignatureService");
    platform.StartDriver(ImageAuthEntryPoint, u"imageauth");
    sim::FirmwareVolume *volume = nullptr;
    if (request.origin == ImageOrigin::Firmware) {
      sim::FvFileSpec fileSpec;
      fileSpec.name = ImageFileName;
      fileSpec.type = EFI_FV_FILETYPE_APPLICATION;
      fileSpec.sections = {sim::FvSection::Pe32(Bytes(image.begin(), image.end()))};
      sim::FvSpec spec;
      spec.name = FirmwareVolumeName;
      spec.files = {fileSpec};
      volume = &platform.AddFirmwareVolume(spec);
    }
    // As the boot flow does: verification armed at the early BDS signal,
    // then End of DXE and ready-to-lock before any boot image is loaded.
    EFI_HANDLE signal = nullptr;
    // Installing the protocol is what fires the notifications waiting for it, so the interface can
    // be null and can be removed straight away.
    bs->InstallProtocolInterface(&signal, &EarlyBdsSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
    bs->UninstallProtocolInterface(signal, &EarlyBdsSignalGuid, nullptr);
    platform.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    EFI_HANDLE lock = nullptr;
    bs->InstallProtocolInterface(&lock, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr);

    namespace nodes = sim::devices::nodes;
    const uint8_t partition[16] = {0x5A, 0x0E, 0x8D, 0x3C, 0x2B, 0x7F, 0x4E, 0x51,
                                   0x9C, 0x6A, 0x3D, 0x1F, 0x0B, 0x2E, 0x4A, 0x77};
    sim::dp::Bytes path;
    if (request.origin == ImageOrigin::Fixed) {
      sim::dp::Bytes disk = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0), nodes::Sata(0)});
      platform.AddHandle(disk, {{EFI_BLOCK_IO_PROTOCOL_GUID, &devices->blockIo}});
      path = FileBehind(
          disk, {nodes::HardDrive(1, 2048, 0x100000, partition, 2, 2), sim::dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    } else if (request.origin == ImageOrigin::Removable) {
      sim::dp::Bytes stick = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x14, 0), nodes::Usb(3)});
      platform.AddHandle(stick, {{EFI_BLOCK_IO_PROTOCOL_GUID, &devices->blockIo}});
      path = FileBehind(stick, {nodes::HardDrive(1, 2048, 0x100000, partition, 2, 2),
                                sim::dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")});
    } else if (request.origin == ImageOrigin::OptionRom) {
      sim::dp::Bytes card = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1C, 0), sim::dp::Pci(0, 0)});
      platform.AddHandle(card, {{EFI_PCI_IO_PROTOCOL_GUID, &devices->pciIo}});
      // Body of the relative offset range node: 4 reserved bytes, an 8-byte start offset and an
      // 8-byte end offset at byte 12. The start stays 0 and the end is inclusive, so a 4096-byte
      // image gives 0 to 4095.
      uint8_t range[20] = {};
      uint64_t last = image.size() - 1;
      std::memcpy(range + 12, &last, 8);
      path = FileBehind(card, {sim::dp::Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, range, sizeof(range))});
    } else {
      // volume is set here, because the only origin left is Firmware, the one that added it above.
      path = volume->FileDevicePath(ImageFileName);
    }
    EFI_DEVICE_PATH_PROTOCOL *file = platform.KeepPath(path);
    EFI_HANDLE loaded = nullptr;
    // A firmware image is read from its volume through the path. For the other origins the
    // caller's bytes are passed as the source buffer, so the simulated devices need no file
    // contents and the path only tells where the image came from.
    bool fromBuffer = request.origin != ImageOrigin::Firmware;
    // Counted just before the load, so that security calls recorded earlier in the boot are not
    // taken for this image's verdict.
    size_t calls = platform.Images().SecurityCalls().size();
    bs->LoadImage(TRUE, platform.CoreImageHandle(), file, fromBuffer ? const_cast<uint8_t *>(image.data()) : nullptr,
                  fromBuffer ? image.size() : 0, &loaded);
    const auto &securityCalls = platform.Images().SecurityCalls();
    for (size_t i = calls; i < securityCalls.size(); ++i) {
      // If the load makes several Security2 calls, the last one wins.
      if (securityCalls[i].which == sim::SecurityCall::Which::Security2) verdict = securityCalls[i].status;
    }
  });
  VerifyResult result;
  result.security = verdict;
  // Any status other than EFI_SUCCESS counts as refused, and so does the absence of an answer;
  // result.security tells the two apart.
  result.allowed = verdict && *verdict == EFI_SUCCESS;
  // A verdict can be present along with this text, when the boot stopped after the check had
  // answered.
  if (end.kind != sim::BootEnd::Kind::Returned) result.endedEarly = sim::BootEndKindName(end.kind);
  // Called while the machine is still alive; the platform goes away when this function returns, so
  // inspect must copy whatever it wants to keep.
  if (inspect) inspect(platform);
  return result;
}

}  // namespace imageauth_harness
