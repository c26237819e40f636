// Fast boot inside the boot driver: the decision of step 21 and the records
// kept for the next boot (fast_boot_gate.cpp, fast_boot_records.cpp,
// fast_boot_checks.cpp), and the short sequence that connects what the last
// boot needed and launches its target (fast_boot_path.cpp and the files it
// names). The policy fields are those of zynboot/fast_boot.h.
#pragma once

#include "bootselect/core/shared_services.h"
#include "uefi/protocol/legacy_bios.h"
#include "zynboot/fast_boot.h"

namespace bootselect {

// ---------------------------------------------------------------- decision and records
// Boot-mode and BootNext rule; runs ResetFastBootState in a flash-update boot.
BOOLEAN FastBootPreCheckBootMode();
// FALSE when a capsule HOB or "OsIndications" asks for capsule delivery.
BOOLEAN FastBootPreCheckCapsules();

// ReadyToBoot notification registered by sequence entry 3.
void EFIAPI RecordLastBoot(EFI_EVENT Event, void *Context);
// The two kinds of record RecordLastBoot makes. The legacy one stores the
// description checksum at last_boot::Checksum of LastBoot (38 bytes); the
// UEFI one takes the stored load option of Size bytes.
EFI_STATUS RecordLegacyBootDevice(UINT8 *LastBoot);
EFI_STATUS RecordUefiBootDevice(const UINT8 *LoadOption, UINTN Size);
// Forgets the record when it cannot be trusted any more; also a clean-up entry.
EFI_STATUS ResetFastBootState();
// Writes 0 into "LastBootFailed" when it exists, keeping its attributes and size.
void ClearLastBootFailed();
void EFIAPI ClearLastBootFailedNotify(EFI_EVENT Event, void *Context);

// The checks of the last boot device; an error refuses the fast boot.
EFI_STATUS CheckFirstBootOption();
EFI_STATUS CheckUefiLastBootDevice();
EFI_STATUS CheckLegacyLastBootDevice();

// The first "BootOrder" entry whose Boot#### is active: its number, the
// option (a pool buffer the caller releases) and its size. Options that do
// not parse are passed over, as the boot loop passes them over; a "BootOrder"
// or Boot#### that cannot be read gives its read error, no active option
// EFI_UNSUPPORTED.
EFI_STATUS FirstActiveBootOption(UINT16 *Number, UINT8 **Option, UINTN *Size);

// The 20 serial-number bytes of the ATA IDENTIFY data of Disk.
// EFI_UNSUPPORTED when Disk reports no IDE or AHCI disk information (there is
// no serial to record or compare); EFI_DEVICE_ERROR when Identify fails.
EFI_STATUS ReadDiskSerial(EFI_HANDLE Disk, UINT8 *Serial);

// Marks found while classifying a path for fast boot.
struct FastBootPathMarks {
  BOOLEAN ViaUsb;
  BOOLEAN DriveWithFile;
};
// FALSE for paths never fast-booted (BBS, MAC address, CD-ROM nodes).
BOOLEAN IsFastBootCandidatePath(const EFI_DEVICE_PATH_PROTOCOL *Path, FastBootPathMarks *Marks);
// The first file-path node of DevicePath opens read-only on Handle's file system.
EFI_STATUS FileExistsOnDevice(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// OptionPath occurs whole at some node position of Recorded.
BOOLEAN PathOccursIn(const EFI_DEVICE_PATH_PROTOCOL *Recorded, const EFI_DEVICE_PATH_PROTOCOL *OptionPath);

// The policy's LastBootRecord, checked before anything reads it: the path
// must pass DpValidate (bounded at DpValidateLimit), and for a UEFI record
// the OptionalDataSize behind it must not exceed FastBootOptionalDataLimit.
// NULL when there is no policy, no record, or either check fails.
const EFI_DEVICE_PATH_PROTOCOL *RecordedBootPath();
// The optional data of a UEFI record (after RecordedBootPath succeeded).
EFI_STATUS RecordedOptionalData(UINT32 *Size, const UINT8 **Data);

// Checksum of a BBS entry's ASCII description (16-bit sum, at most 50 bytes).
UINT16 BbsDescriptionChecksum(const BBS_TABLE *Entry);

// ---------------------------------------------------------------- sequence and launch
// The sequence entries the outcome names besides a refusal: the hand-off to
// the handler and the launch, the last entry.
inline constexpr UINT32 FastBootHandOffEntry = 17;
inline constexpr UINT32 FastBootLaunchEntry = 18;

// Runs the sequence and its clean-up; returns only when the fast boot was
// refused or the launch came back.
void FastBootPath();
// ResetFastBootState, RestoreUsbState, RemoveFastBootHiiPackages.
void RunFastBootCleanUp();
EFI_STATUS RestoreUsbState();
EFI_STATUS RemoveFastBootHiiPackages();

// Sequence entry 8 (the platform's PCI connection, driven by "PchSetup").
EFI_STATUS FastBootConnectPci();
// Connects the PCI functions of one root bridge's tree as the policy allows
// (skip list, USB, network children); once per root bridge.
void ConnectPciByPolicy();

// Sequence entry 6 (fast_boot_consoles.cpp): video, console markers, USB,
// PS/2 and serial as the policy asks; always succeeds.
EFI_STATUS FastBootConnectConsoles();
// Starts the legacy video ROM of the first display controller among
// Handles that has one; TRUE when a ROM was installed.
BOOLEAN StartLegacyVideoRom(const EFI_HANDLE *Handles, UINTN Count, EFI_LEGACY_BIOS_PROTOCOL *LegacyBios,
                            BOOLEAN SkipEmbedded);

// Sequence entries 9 to 11 (fast_boot_storage.cpp).
EFI_STATUS FastBootConnectStorage();
EFI_STATUS FastBootConnectNvme();
EFI_STATUS FastBootConnectUfs();
// StorageMode 0: only the controller of the recorded disk (all storage
// controllers behind a RAID controller).
EFI_STATUS ConnectLastBootController();
// StorageMode 1: every IDE, SATA and RAID controller, recursively.
EFI_STATUS ConnectAllStorage();
// Connects each instance of Path controller by controller, recursively.
void ConnectPathStepwise(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Every PCI function of the class, recursively.
void ConnectPciClass(UINT8 BaseClass, UINT8 SubClass);

// Sequence entries 17 and 18 (fast_boot_launch.cpp).
EFI_STATUS HandOffLaunch();
EFI_STATUS LaunchUefi();
EFI_STATUS LaunchLegacy();
// The launch protocol's members, installed by HandOffLaunch.
EFI_STATUS EFIAPI FastBootLaunch();
EFI_STATUS EFIAPI FastBootConnectConsoleIn();
BOOLEAN EFIAPI IsFastBootLaunched();

// Reports the outcome record of zynboot/fast_boot.h as a progress code.
void ReportFastBootOutcome(FastBootOutcomeKind Kind, UINT32 Number, EFI_STATUS Status);

}  // namespace bootselect
