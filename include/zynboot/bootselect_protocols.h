// The vendor protocols bootselect publishes for other firmware components,
// the step hook it calls, and the signal GUIDs by which the boot flow and
// the rest of the platform meet. Kept apart from driver code so the firmware
// launcher, imageauth and the host platform can use the records directly.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/guid.h"

// ---------------------------------------------------------------- device load policy
// A policy value of 1 means the image on that device must not be loaded;
// 0 means no objection.
inline constexpr EFI_GUID DeviceLoadPolicyProtocolGuid = MakeGuid("38D65EC3-8F39-4660-B8A6-F36AA3925475");
inline constexpr UINT64 DEVICE_LOAD_POLICY_PROTOCOL_REVISION = 0x00010000;

// Class defaults understood by SetClassDefault and by GetDevicePolicy's fallback.
inline constexpr EFI_GUID NetworkDeviceClassGuid = MakeGuid("D04159DC-E15F-11E3-B261-B8E8562CBAFA");
inline constexpr EFI_GUID AddInRomClassGuid = MakeGuid("2F7CA0DA-09CE-44A8-84C9-BB02298B55B8");

struct DeviceLoadPolicyProtocol {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *GetDevicePolicy)(DeviceLoadPolicyProtocol *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      INT32 *Value);
  EFI_STATUS(EFIAPI *SetDevicePolicy)(DeviceLoadPolicyProtocol *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      INT32 Value);
  EFI_STATUS(EFIAPI *SetClassDefault)(DeviceLoadPolicyProtocol *This, const EFI_GUID *ClassGuid, INT32 Value);
};
static_assert(offsetof(DeviceLoadPolicyProtocol, GetDevicePolicy) == 8);
static_assert(offsetof(DeviceLoadPolicyProtocol, SetClassDefault) == 24);
static_assert(sizeof(DeviceLoadPolicyProtocol) == 32);

// ---------------------------------------------------------------- boot reset request
// Any component may ask for a cold reset; the boot flow performs it at its
// memory-type checkpoint.
inline constexpr EFI_GUID BootResetRequestProtocolGuid = MakeGuid("83CA92CC-E4C7-4B2F-B645-F370D7E52741");
inline constexpr UINT64 BOOT_RESET_REQUEST_PROTOCOL_REVISION = 1;

struct BootResetRequestProtocol {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *RequestReset)();
};
static_assert(offsetof(BootResetRequestProtocol, RequestReset) == 8);
static_assert(sizeof(BootResetRequestProtocol) == 16);

// ---------------------------------------------------------------- consoles and device connection
// Installed with a NULL interface on bootselect's image handle once the
// console output (input) devices are known; other drivers wait for them.
inline constexpr EFI_GUID ConsoleOutMarkerGuid = MakeGuid("EF9A3971-C1A0-4A93-BD40-5AA165F2DC3A");
inline constexpr EFI_GUID ConsoleInMarkerGuid = MakeGuid("2DF1E051-906D-4EFF-869D-24E65378FB9E");

// Device connection on demand for other components, from the closing steps
// on. Both members refuse callers above TPL_APPLICATION (EFI_UNSUPPORTED).
inline constexpr EFI_GUID DeviceConnectProtocolGuid = MakeGuid("FEDF8E0C-E147-11E3-9903-B8E8562CBAFA");
inline constexpr UINT64 DEVICE_CONNECT_PROTOCOL_REVISION = 0x00010001;

// Classes of ConnectDeviceClass (NetworkDeviceClassGuid above is one).
inline constexpr EFI_GUID ConsoleDeviceClassGuid = MakeGuid("CAB0E94C-E15F-11E3-918D-B8E8562CBAFA");
inline constexpr EFI_GUID AllDevicesClassGuid = MakeGuid("113B2126-FC8A-11E3-BD6C-B8E8562CBAFA");

struct DeviceConnectProtocol {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ConnectDevicePathOnDemand)(DeviceConnectProtocol *This, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                BOOLEAN Recursive);
  EFI_STATUS(EFIAPI *ConnectDeviceClass)(DeviceConnectProtocol *This, const EFI_GUID *ClassGuid);
};
static_assert(offsetof(DeviceConnectProtocol, ConnectDevicePathOnDemand) == 8);
static_assert(offsetof(DeviceConnectProtocol, ConnectDeviceClass) == 16);
static_assert(sizeof(DeviceConnectProtocol) == 24);

// ---------------------------------------------------------------- step hook
// Produced by another component; its first member is called with the
// interface itself before every boot-flow step. Nothing else is used.
inline constexpr EFI_GUID BdsStepHookProtocolGuid = MakeGuid("C7A047A8-82B1-48DB-8E6A-7B27CC7C561F");

struct BdsStepHookProtocol {
  void(EFIAPI *BeforeStep)(BdsStepHookProtocol *This);
};

// ---------------------------------------------------------------- boot-flow signals
// Installed and removed at once by the boot flow to wake every listener.
inline constexpr EFI_GUID EarlyBdsSignalGuid = MakeGuid("3AA83745-9454-4F7A-A7C0-90DBD02FAB8E");
inline constexpr EFI_GUID OptionRomPolicyDoneGuid = MakeGuid("DBC9FD21-FAD8-45B0-9E78-27158867CC93");

// Carried by a display driver's handle when the platform must leave that
// driver alone (no output hook, no disconnection for a legacy video ROM).
inline constexpr EFI_GUID GopHookExemptProtocolGuid = MakeGuid("2362EA9C-84E5-4DFF-83BC-B5ACECB57CBB");

// Installed by the loader-start component each time an OS loader starts.
inline constexpr EFI_GUID LoaderStartSignalGuid = MakeGuid("120D28AA-6630-46F0-8157-C0ADC2383BF5");

// ---------------------------------------------------------------- platform protocols the boot flow calls
// Second member called with (This, 0) just before End of DXE.
inline constexpr EFI_GUID PreEndOfDxeProtocolGuid = MakeGuid("125F2DE1-FB85-440C-A54C-4D99358A8D38");
struct PreEndOfDxeProtocol {
  void *Reserved0;
  EFI_STATUS(EFIAPI *BeforeEndOfDxe)(PreEndOfDxeProtocol *This, UINTN Phase);
};

// Fifth member called without arguments late in the boot flow.
inline constexpr EFI_GUID LateBdsPlatformProtocolGuid = MakeGuid("A340C064-723C-4A9C-A4DD-D5B47A26FBB0");
struct LateBdsPlatformProtocol {
  void *Reserved[4];
  EFI_STATUS(EFIAPI *LateBds)();
};
static_assert(offsetof(LateBdsPlatformProtocol, LateBds) == 32);

// First member called without arguments after the boot options are written;
// it may boot and never return.
inline constexpr EFI_GUID FastBootHandlerGuid = MakeGuid("8A91B1E1-56C7-4ADC-ABEB-1C2CA1729EFF");
struct FastBootHandlerProtocol {
  EFI_STATUS(EFIAPI *Run)();
};
