// Fast boot: the policy another component publishes, the protocols the
// fast-boot path calls and installs, the variables it keeps across boots,
// and the outcome record it reports. Written once for the boot driver, the
// policy component's model and the tools that report on a boot.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// ---------------------------------------------------------------- the policy
inline constexpr EFI_GUID FastBootPolicyGuid = MakeGuid("0302CB4F-AF05-4A16-99A9-31ADCF870890");

// Packed as the publishing component lays it out: LastBootRecord and
// SkipClassList sit at unaligned offsets, so they are read and written as
// members of this record (the compiler emits unaligned accesses), never
// through a pointer to the member.
#pragma pack(push, 1)
struct FastBootPolicy {
  UINT8 FastBootEnabled;          // 0x00
  UINT8 LastBootWasUefi;          // 0x01
  UINT16 LastBootOption;          // 0x02
  UINT16 LastBootChecksum;        // 0x04
  UINT8 *LastBootRecord;          // 0x06
  UINT8 Reserved0E;               // 0x0E
  UINT8 LastBootValid;            // 0x0F
  UINT32 S4FastBoot;              // 0x10
  UINT8 Reserved14[8];            // 0x14
  UINT8 IgnoreS4Rule;             // 0x1C
  UINT8 CheckBootOrder;           // 0x1D
  UINT8 CheckLegacyChecksum;      // 0x1E
  UINT8 StorageMode;              // 0x1F
  UINT8 NormalConsoles;           // 0x20
  UINT8 UsbMode;                  // 0x21
  UINT64 UsbDeviceEntry;          // 0x22
  UINT8 UsbDeviceData[8];         // 0x2A
  UINT8 ConnectPs2;               // 0x32
  UINT8 RunConnectHooks;          // 0x33
  UINT8 Reserved34[2];            // 0x34
  UINT8 ConnectSerial;            // 0x36
  UINT8 ConnectNetworkRecursive;  // 0x37
  UINT8 ConnectNvme;              // 0x38
  UINT8 ConnectUfs;               // 0x39
  UINT8 *SkipClassList;           // 0x3A
  UINT64 SkipClassListSize;       // 0x42
  UINT8 Reserved4A;               // 0x4A
  UINT8 DirectLaunch;             // 0x4B
  UINT8 InFastBoot;               // 0x4C
};
#pragma pack(pop)
static_assert(__builtin_offsetof(FastBootPolicy, LastBootRecord) == 0x06);
static_assert(__builtin_offsetof(FastBootPolicy, LastBootValid) == 0x0F);
static_assert(__builtin_offsetof(FastBootPolicy, S4FastBoot) == 0x10);
static_assert(__builtin_offsetof(FastBootPolicy, IgnoreS4Rule) == 0x1C);
static_assert(__builtin_offsetof(FastBootPolicy, StorageMode) == 0x1F);
static_assert(__builtin_offsetof(FastBootPolicy, UsbMode) == 0x21);
static_assert(__builtin_offsetof(FastBootPolicy, UsbDeviceEntry) == 0x22);
static_assert(__builtin_offsetof(FastBootPolicy, UsbDeviceData) == 0x2A);
static_assert(__builtin_offsetof(FastBootPolicy, ConnectPs2) == 0x32);
static_assert(__builtin_offsetof(FastBootPolicy, ConnectSerial) == 0x36);
static_assert(__builtin_offsetof(FastBootPolicy, ConnectUfs) == 0x39);
static_assert(__builtin_offsetof(FastBootPolicy, SkipClassList) == 0x3A);
static_assert(__builtin_offsetof(FastBootPolicy, SkipClassListSize) == 0x42);
static_assert(__builtin_offsetof(FastBootPolicy, DirectLaunch) == 0x4B);
static_assert(__builtin_offsetof(FastBootPolicy, InFastBoot) == 0x4C);
static_assert(sizeof(FastBootPolicy) == 0x4D);

// A SkipClassList sub-class that matches every sub-class of its base class.
inline constexpr UINT8 FastBootAnySubClass = 0xFF;
// A skip list names each (base class, sub-class) pair at most once; a larger
// SkipClassListSize cannot describe a list and is not followed.
inline constexpr UINT64 FastBootSkipClassListLimit = UINT64{256} * 256 * 2;

// StorageMode values.
inline constexpr UINT8 FastBootStorageLastController = 0;
inline constexpr UINT8 FastBootStorageAll = 1;
inline constexpr UINT8 FastBootStorageNone = 2;  // also skips the disk serial records

// LastBootRecord carries no size of its own: the recorded path is accepted
// only when the device-path check passes within the common 0x10000-byte
// bound, and the optional data behind a UEFI record only up to this size.
inline constexpr UINT32 FastBootOptionalDataLimit = 0x10000;

// ---------------------------------------------------------------- protocols
// Members are numbered by offset / 8. Member 1 runs right before the launch,
// member 2 right before a legacy boot or a direct UEFI start.
inline constexpr EFI_GUID FastBootHookProtocolGuid = MakeGuid("42544F90-B0C2-42F2-884D-2769AE6599C5");
struct FastBootHookProtocol {
  void *Member0;
  EFI_STATUS(EFIAPI *BeforeLaunch)();
  EFI_STATUS(EFIAPI *BeforeStart)();
};
static_assert(__builtin_offsetof(FastBootHookProtocol, BeforeLaunch) == 8);
static_assert(__builtin_offsetof(FastBootHookProtocol, BeforeStart) == 16);

// Installed by the boot driver on a new handle for the hand-off to the
// fast-boot handler (FastBootHandlerGuid, bootselect_protocols.h).
inline constexpr EFI_GUID FastBootLaunchProtocolGuid = MakeGuid("30CB7768-ECDE-445A-BAAC-665445095522");
struct FastBootLaunchProtocol {
  EFI_STATUS(EFIAPI *Launch)();
  EFI_STATUS(EFIAPI *ConnectConsoleIn)();
  BOOLEAN(EFIAPI *IsFastBootLaunched)();
};
static_assert(sizeof(FastBootLaunchProtocol) == 24);

// Carried by serial port handles the fast-boot console connection connects.
inline constexpr EFI_GUID FastBootSerialPortProtocolGuid = MakeGuid("215FDD18-BD50-4FEB-890B-58CA0B4739E9");

// Installed when a shell starts; the fast-boot UEFI launch clears the screen
// and shows the cursor again when either appears.
inline constexpr EFI_GUID ShellEnvironmentProtocolGuid = MakeGuid("47C7B223-C42A-11D2-8E57-00A0C969723B");
inline constexpr EFI_GUID ShellProtocolGuid = MakeGuid("6302D008-7F9B-4F30-87AC-60C9FEF5DA4E");

// The byte of the USB policy record (UsbPolicyProtocolGuid) UsbMode 2
// switches off for the connection and on again at the launch.
inline constexpr UINTN FastBootUsbPolicyByte = 47;

// ---------------------------------------------------------------- variables
inline constexpr EFI_GUID FastBootVariableGuid = MakeGuid("B540A530-6978-4DA7-91CB-7207D764D262");
inline constexpr EFI_GUID BootFlowVariableGuid = MakeGuid("EF152FB4-7B2F-427D-BDB4-7E0A05826E64");
inline constexpr UINT32 FastBootVariableAttributes = 0x7;  // non-volatile, boot-service and runtime access
inline constexpr UINT32 BootFlowVariableAttributes = 0x2;  // boot-service access only

inline constexpr const CHAR16 *LastBootVariableName = u"LastBoot";
inline constexpr const CHAR16 *FastBootOptionVariableName = u"FastBootOption";
inline constexpr const CHAR16 *FastBootHddSerialVariableName = u"FastBootHddSerial";
inline constexpr const CHAR16 *LastBootFailedVariableName = u"LastBootFailed";
inline constexpr const CHAR16 *BbsPopupCalledVariableName = u"BbsPopupCalled";
inline constexpr const CHAR16 *BootFlowVariableName = u"BootFlow";

inline constexpr UINT32 BbsPopupCalledValue = 0x55AA55AA;
// "BootFlow" while the fast-boot handler runs.
inline constexpr UINT32 BootFlowHandOff = 7;

// "LastBoot": 38 bytes; bytes not listed stay zero when created here and
// unchanged when updated.
inline constexpr UINTN LastBootRecordSize = 38;
namespace last_boot {
inline constexpr UINTN OptionNumber = 0;  // UINT16
inline constexpr UINTN Flags = 2;         // UINT8: bit 0 UEFI boot, bit 1 always 0
inline constexpr UINTN BootCount = 7;     // UINT32, unaligned
inline constexpr UINTN Checksum = 11;     // UINT16, unaligned; legacy only
inline constexpr UINT8 FlagUefi = 0x01;
inline constexpr UINT8 FlagBit1 = 0x02;
}  // namespace last_boot

// "FastBootHddSerial": bytes 20 to 39 of the disk's ATA IDENTIFY data.
inline constexpr UINTN FastBootHddSerialOffset = 20;
inline constexpr UINTN FastBootHddSerialSize = 20;

// ---------------------------------------------------------------- outcome
// Reported by the boot driver (a progress code with this record as its
// extended data, EFI_STATUS_CODE_DATA header first) whenever step 21 tried a
// fast boot: refused at a pre-check or a sequence entry, handed off to the
// handler, or about to launch. Nothing is reported when there is no policy,
// fast boot is off or the hook protocol is absent.
inline constexpr UINT32 FastBootOutcomeProgressCode = 0x03058000;  // software, DXE boot-service driver, OEM 0
inline constexpr EFI_GUID FastBootOutcomeDataGuid = MakeGuid("6C1A2D3E-4F50-4B61-8A72-93B4C5D6E7F8");

enum class FastBootOutcomeKind : UINT32 {
  RefusedAtPreCheck = 1,  // Number: the pre-check (1, 2, 3)
  RefusedAtEntry = 2,     // Number: the sequence entry (1..18)
  HandedOff = 3,          // entry 17 is calling the handler
  Launching = 4,          // entry 18 is about to launch
};

struct FastBootOutcome {
  FastBootOutcomeKind Kind;
  UINT32 Number;
  EFI_STATUS Status;  // the refusing entry's status (EFI_UNSUPPORTED for a pre-check); EFI_SUCCESS otherwise
};
static_assert(sizeof(FastBootOutcome) == 16);
