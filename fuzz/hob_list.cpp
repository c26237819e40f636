// HOB lists as the earlier boot phases might leave them: well framed (every
// length a multiple of 8, an end HOB last), with contents from anywhere.
// Both drivers start on them and an image is loaded from a firmware volume,
// so that the boot mode, the timer calibration HOB, the firmware area table
// and the FV2/FV3 HOBs naming where a volume came from are all read.
//
// Input: boot mode (1 byte), flags (1 byte: bit 0 Secure Boot on, bit 1 start
// bootselect too), then records of kind (1 byte), length (2 bytes, little
// endian) and body:
//   kind 0  any HOB: type (2 bytes) and body
//   kind 1  the firmware area table GUID HOB with this body
//   kind 2  the timer calibration GUID HOB with this body
//   kind 3  a GUID HOB: name (16 bytes) and data
//   kind 4  an FV2 HOB for the loaded image's volume (base moved by body[0])
//   kind 5  an FV3 HOB for it, extracted when body[0] bit 0 is set
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sim/crypto/signature_service.h"
#include "sim/hob/hob_builder.h"
#include "sim/image/pe_builder.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "zynboot/bootselect_protocols.h"
#include "zynboot/platform_data.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI BootSelectEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr EFI_GUID kVolumeName = MakeGuid("6B2C5A10-0E4D-4C1F-9A83-2D7E51B9C0F4");
constexpr EFI_GUID kImageName = MakeGuid("8A4D0F72-3C19-4E6B-B5D2-7F1E90A3C645");

const std::vector<uint8_t> &Image() {
  static const std::vector<uint8_t> image =
      sim::PeBuilder().AddSection(".text", std::vector<uint8_t>(0x200, 0xC3)).Build();
  return image;
}

EFI_GUID GuidAt(std::span<const uint8_t> body) {
  EFI_GUID g{};
  std::memcpy(&g, body.data(), std::min(body.size(), sizeof g));
  return g;
}

sim::HobList BuildList(const uint8_t *data, size_t size, EFI_PHYSICAL_ADDRESS base, uint64_t length) {
  sim::HobBuilder builder(data[0]);
  for (size_t at = 2; at + 3 <= size;) {
    const uint8_t kind = data[at] % 6;
    size_t n = data[at + 1] | data[at + 2] << 8;
    at += 3;
    // A HOB's length is 16 bits: leave room for its header.
    n = std::min({n, size - at, size_t{0xFF00}});
    std::span<const uint8_t> body(data + at, n);
    at += n;
    switch (kind) {
      case 0:
        if (body.size() >= 2) builder.Raw(static_cast<uint16_t>(body[0] | body[1] << 8), body.subspan(2));
        break;
      case 1:
        builder.GuidHob(sim::scenario::kFirmwareAreaTableGuid, body);
        break;
      case 2:
        builder.GuidHob(TimerCalibrationHobGuid, body);
        break;
      case 3:
        builder.GuidHob(GuidAt(body), body.size() > 16 ? body.subspan(16) : std::span<const uint8_t>());
        break;
      case 4:
      case 5: {
        const uint8_t b = body.empty() ? 0 : body[0];
        const EFI_PHYSICAL_ADDRESS where = (b & 0x80) ? base + (b & 0x7F) : base;
        const EFI_GUID name = body.size() >= 17 ? GuidAt(body.subspan(1)) : kVolumeName;
        if (kind == 4)
          builder.Fv2(where, length, name, kImageName);
        else
          builder.Fv3(where, length, 0, (b & 1) != 0, name, kImageName);
        break;
      }
    }
  }
  return builder.Build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  sim::Platform platform;
  platform.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8((data[1] & 1) != 0));
  platform.RunBoot([&] {
    sim::FirmwareVolume &volume = platform.AddFirmwareVolume(
        sim::SingleImageVolume(kVolumeName, kImageName, EFI_FV_FILETYPE_APPLICATION, Image()));
    platform.SetHobList(BuildList(data, size, volume.Base(), volume.Length()));

    platform.StartDriver(sim::SignatureServiceEntryPoint, u"SignatureService");
    platform.StartDriver(ImageAuthEntryPoint, u"imageauth");
    if (data[1] & 2) platform.StartDriver(BootSelectEntryPoint, u"bootselect");
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    EFI_HANDLE signal = nullptr;
    bs->InstallProtocolInterface(&signal, &EarlyBdsSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
    platform.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    EFI_HANDLE loaded = nullptr;
    if (bs->LoadImage(FALSE, platform.CoreImageHandle(), platform.KeepPath(volume.FileDevicePath(kImageName)), nullptr,
                      0, &loaded) == EFI_SUCCESS)
      bs->UnloadImage(loaded);
  });
  return 0;
}
