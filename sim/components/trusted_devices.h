// The platform's trusted-device driver: its information protocol (13
// bytes, the mode at byte 7), its service protocol (members take no
// interface pointer), optionally the trusted console path protocol and the
// input filter protocol, and TrustedConnectProtocol on the PCI controllers
// it names, added as the PCI bus makes their handles. Every call shows in
// the trace (component:TrustedDevices.ConsoleConnectWanted, .Configure,
// .PathAvailable, .GetConsolePath); a call above TPL_APPLICATION is a misuse.
//
//   sim::components::TrustedDevices tds(p, {.mode = 2, .connectConsoles = true});
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "sim/core/device_path_util.h"
#include "uefi/uefi.h"
#include "zynboot/chipset_console.h"
#include "zynboot/platform_data.h"

namespace sim {
class Platform;
}

namespace sim::components {

struct TrustedDeviceSettings {
  UINT8 mode = 1;                                 // byte 7 of the information protocol
  bool connectConsoles = true;                    // what ConsoleConnectWanted answers
  EFI_STATUS configure = EFI_SUCCESS;             // what Configure answers
  std::optional<dp::Bytes> consolePath{};         // the console path protocol delivers it
  bool consolePathAvailable = true;               // what its PathAvailable answers
  bool inputFilter = false;                       // TrustedInputFilterProtocol is present
  std::vector<std::array<uint8_t, 3>> connect{};  // bus, device, function given TrustedConnectProtocol
};

class TrustedDevices {
 public:
  struct ConfigureCall {
    UINT32 base, length;
    UINT8 mode, flags;
    EFI_TPL tpl;
  };

  TrustedDevices(Platform &platform, TrustedDeviceSettings settings);
  ~TrustedDevices();
  TrustedDevices(const TrustedDevices &) = delete;
  TrustedDevices &operator=(const TrustedDevices &) = delete;

  const std::vector<UINT8> &ConsoleConnectAsked() const { return connectAsked_; }
  const std::vector<ConfigureCall> &ConfigureCalls() const { return configure_; }

 private:
  static BOOLEAN EFIAPI ConsoleConnectWantedThunk(UINT8 Mode);
  static EFI_STATUS EFIAPI ConfigureThunk(UINT32 Base, UINT32 Length, UINT8 Mode, UINT8 Flags);
  static BOOLEAN EFIAPI GetConsolePathThunk(EFI_DEVICE_PATH_PROTOCOL **Path);
  static BOOLEAN EFIAPI PathAvailableThunk();
  static void EFIAPI OnPciIo(EFI_EVENT Event, void *Context);
  void CheckTpl(const char *call);

  static inline TrustedDevices *active_ = nullptr;
  Platform &platform_;
  TrustedDeviceSettings settings_;
  std::array<UINT8, TrustedDeviceInfoSize> info_{};
  TrustedDeviceServiceProtocol service_{};
  TrustedConsolePathProtocol paths_{};
  EFI_EVENT pciWatch_ = nullptr;
  void *pciRegistration_ = nullptr;
  std::vector<UINT8> connectAsked_;
  std::vector<ConfigureCall> configure_;
};

}  // namespace sim::components
