/*
 * Sets up a simulated platform with fake devices and drives the image authentication driver on it
 * through its entry point, protocols, variables and events. The constructor registers the devices
 * under device paths, and the path builders later extend those paths to name images on them. Tests
 * preload variables, call Start, and then signal boot phases and authenticate images in the order
 * under test. Results come back as statuses and through configuration tables, which are looked up
 * again at each request. The byte builders at the top supply signature lists and PE images as
 * input.
 */
#include "machine.h"

#include <cstring>

#include "sim/devices/device_path_nodes.h"
#include "sim/image/pe_builder.h"
#include "sim/readers/image_execution_info.h"
#include "uefi/protocol/deferred_image_load.h"
#include "uefi/protocol/security_arch.h"
#include "uefi/protocol/smm_ready_to_lock.h"

namespace decisions_test {

namespace {

// Answers from the FakePciIo that holds the protocol. The cast needs protocol to be the first
// member, so that both share one address.
EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64,
                                UINT64 *result) {
  auto *self = reinterpret_cast<FakePciIo *>(This);
  // Reading the current attributes is the one operation supported; others fail and leave the
  // result untouched.
  if (operation != EfiPciIoAttributeOperationGet || result == nullptr) return EFI_UNSUPPORTED;
  *result = self->attributes;
  return EFI_SUCCESS;
}

// Gives the load file protocol a callable function that delivers no file; what matters to the
// tests is that the protocol is present on its handle.
EFI_STATUS EFIAPI NoLoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *, void *) {
  return EFI_NOT_FOUND;
}

sim::dp::Bytes RelativeOffsetRange(uint64_t start, uint64_t end) {
  // The body is 4 reserved bytes, then the 8-byte start at 4 and the 8-byte end at 12, 20 bytes in
  // total. The reserved bytes stay zero.
  uint8_t body[20] = {};
  std::memcpy(body + 4, &start, 8);
  std::memcpy(body + 12, &end, 8);
  return sim::dp::Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, body, sizeof(body));
}

// Appends nodes to a finished path. The path must end in a 4-byte end node, which is cut off and
// put back after the new nodes; left in the middle, it would hide them from a reader. The work is
// done on a copy, so the stored device paths stay as registered.
sim::dp::Bytes Join(const sim::dp::Bytes &path, std::initializer_list<sim::dp::Bytes> nodes) {
  sim::dp::Bytes out = path;
  out.resize(out.size() - 4);  // drop the end node
  for (const auto &n : nodes) out.insert(out.end(), n.begin(), n.end());
  sim::dp::Bytes end = sim::dp::End();
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// Disk and stick share this same partition node, so what tells their files apart is the device
// path in front of it.
sim::dp::Bytes HardDriveNode() {
  const uint8_t signature[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return sim::devices::nodes::HardDrive(1, 2048, 0x10000, signature, 2, 2);
}

}  // namespace

FakePciIo::FakePciIo() { protocol.Attributes = PciAttributes; }

// Through the host's own reader of the table, so a layout fault of the
// driver shows up here instead of being repeated.
std::vector<ExecutionRecord> ReadExecutionTable(const void *table) {
  std::vector<ExecutionRecord> records;
  for (const sim::readers::ExecutionRecord &r : sim::readers::ReadExecutionTable(table).records) {
    ExecutionRecord record;
    record.action = r.action;
    // Characters are narrowed one by one with no encoding step, so the name is faithful for ASCII.
    record.name = std::string(r.name.begin(), r.name.end());
    if (!r.devicePath.empty())
      record.path = sim::dp::ToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(r.devicePath.data()));
    // Keeps a record without a signature list apart from one whose list type happens to equal the
    // default value of listType.
    record.hasList = r.signatureType.has_value();
    if (r.signatureType) record.listType = *r.signatureType;
    record.data = r.firstSignatureData;
    records.push_back(std::move(record));
  }
  return records;
}

// Builds one signature list: the 28-byte header, headerSize zero bytes, then the entries, with a
// zero owner GUID before each. The entries must have equal lengths, because the entry size is
// taken from the first. One 32-byte digest gives an entry size of 48 and a list size of 28 + 48 =
// 76. With no entries the list is just its header, with an entry size of 16.
Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries, uint32_t headerSize) {
  size_t entrySize = entries.empty() ? 16 : entries[0].size() + 16;
  EFI_SIGNATURE_LIST header{type, static_cast<UINT32>(28 + headerSize + entries.size() * entrySize), headerSize,
                            static_cast<UINT32>(entrySize)};
  Bytes out(sizeof(header));
  std::memcpy(out.data(), &header, sizeof(header));
  out.resize(out.size() + headerSize, 0);
  for (const Bytes &e : entries) {
    out.resize(out.size() + 16, 0);  // owner
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes depend on the seed alone, so equal seeds give the same image and the same digest,
// while another seed changes both sections. Values wrap at 256: for seed 0 the byte at index 20 is
// 260 - 256 = 4.
Bytes SampleImage(uint8_t seed) {
  Bytes code(0x400);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(seed + i * 13);
  return sim::PeBuilder()
      .AddSection(".text", code, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ)
      .AddSection(".data", Bytes(0x200, seed))
      .Build();
}

// The platform is handed the addresses of this object's members, so a Machine has to stay where it
// was built for as long as the platform is in use.
Machine::Machine() {
  fixedMedia_.MediaPresent = TRUE;
  fixedMedia_.BlockSize = 512;
  fixedMedia_.RemovableMedia = FALSE;
  // Copied after the shared fields are set, so the two media differ in the removable flag and
  // nothing else.
  removableMedia_ = fixedMedia_;
  removableMedia_.RemovableMedia = TRUE;
  fixedBlockIo_.Media = &fixedMedia_;
  removableBlockIo_.Media = &removableMedia_;
  // This attribute is the difference between the two PCI devices: one has its ROM embedded in the
  // firmware, the other is an add-in card.
  embedded_.attributes = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
  addIn_.attributes = 0;
  loadFile_.LoadFile = NoLoadFile;
  using namespace sim::dp;
  namespace nodes = sim::devices::nodes;
  fixedDisk_ = Path({PciRoot(0), Pci(0x17, 0), nodes::Sata(0)});
  usbStick_ = Path({PciRoot(0), Pci(0x14, 0), nodes::Usb(3)});
  embeddedDevice_ = Path({PciRoot(0), Pci(0x02, 0)});
  addInDevice_ = Path({PciRoot(0), Pci(0x1C, 0), Pci(0, 0)});
  loadFileNode_ = Path({Vendor(MEDIA_DEVICE_PATH, FirmwareImageLoadFileGuid)});
  platform_.AddHandle(fixedDisk_, {{EFI_BLOCK_IO_PROTOCOL_GUID, &fixedBlockIo_}});
  platform_.AddHandle(usbStick_, {{EFI_BLOCK_IO_PROTOCOL_GUID, &removableBlockIo_}});
  platform_.AddHandle(embeddedDevice_, {{EFI_PCI_IO_PROTOCOL_GUID, &embedded_.protocol}});
  platform_.AddHandle(addInDevice_, {{EFI_PCI_IO_PROTOCOL_GUID, &addIn_.protocol}});
  platform_.AddHandle(loadFileNode_, {{EFI_LOAD_FILE_PROTOCOL_GUID, &loadFile_}});
}

Machine::~Machine() = default;

// The GUID given here as the variable's vendor also names the configuration table that Records
// reads.
void Machine::SetDatabase(const char16_t *name, const Bytes &data) {
  platform_.Variables().Preload(name, EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, data);
}
void Machine::SetSecureBoot(uint8_t value) {
  platform_.Variables().Preload(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(value));
}
void Machine::SetAuditMode(uint8_t value) {
  platform_.Variables().Preload(u"AuditMode", EFI_GLOBAL_VARIABLE, 0x6, sim::Bytes8(value));
}

void Machine::Start(bool withSignatureService) {
  // The signature service goes first so that it is already there when the driver's entry point
  // runs; false leaves the driver to start without it.
  if (withSignatureService)
    sim::SignatureServiceEntryPoint(platform_.CreateDriverImage(u"sigservice"), platform_.SystemTable());
  ImageAuthEntryPoint(platform_.CreateDriverImage(u"imageauth"), platform_.SystemTable());
}

// The signal is the installation itself, which wakes events registered for the GUID; the interface
// is null as there is nothing to call. Removing it again leaves no protocol behind for a later
// search.
void Machine::Arm() {
  EFI_HANDLE handle = nullptr;
  Bs()->InstallProtocolInterface(&handle, &EarlyBdsSignalGuid, EFI_NATIVE_INTERFACE, nullptr);
  Bs()->UninstallProtocolInterface(handle, &EarlyBdsSignalGuid, nullptr);
}

void Machine::EndOfDxe() { platform_.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID); }

void Machine::ReadyToLock() {
  // A null handle makes the installation create a new one, so a second call signals again and does
  // not fail as a duplicate. The protocol stays installed, unlike the one in Arm.
  EFI_HANDLE handle = nullptr;
  Bs()->InstallProtocolInterface(&handle, &EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr);
}

void Machine::ReadyToBoot() { platform_.SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT); }

// Goes through the installed protocol as a firmware caller would. EFI_NOT_READY means that no such
// protocol was found, so no verdict was given.
EFI_STATUS Machine::Authenticate(const EFI_DEVICE_PATH_PROTOCOL *file, const Bytes &image, BOOLEAN bootPolicy) {
  void *interface = nullptr;
  if (EFI_ERROR(Bs()->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface))) return EFI_NOT_READY;
  auto *security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(interface);
  // The driver may keep no pointer into the caller's buffer.
  Bytes copy = image;
  // An empty image is passed as a null pointer with size 0, since data() of an empty vector
  // promises no particular value.
  return security2->FileAuthentication(security2, file, copy.empty() ? nullptr : copy.data(), copy.size(), bootPolicy);
}

// Gives null when the driver has not installed the protocol; callers that use the result directly
// must have called Start.
EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *Machine::DeferredLoad() {
  void *interface = nullptr;
  if (EFI_ERROR(Bs()->LocateProtocol(&EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, nullptr, &interface))) return nullptr;
  return static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *>(interface);
}

std::vector<ExecutionRecord> Machine::Records() const {
  return ReadExecutionTable(platform_.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
}

// The outputs are written only when the table exists; on false they keep the caller's values.
bool Machine::DbAuthority(uint32_t *offset, uint32_t *size) const {
  auto *record = static_cast<const DB_AUTHORITY_RECORD *>(platform_.FindConfigurationTable(DbAuthorityTableGuid));
  if (record == nullptr) return false;
  *offset = record->Offset;
  *size = record->Size;
  return true;
}

// The path is joined afresh at each call, which lets a test offer the same file again as
// separately built bytes.
EFI_DEVICE_PATH_PROTOCOL *Machine::FixedDiskFile(const char16_t *name) {
  return platform_.KeepPath(Join(fixedDisk_, {HardDriveNode(), sim::dp::FilePath(name)}));
}
EFI_DEVICE_PATH_PROTOCOL *Machine::UsbStickFile() {
  return platform_.KeepPath(Join(usbStick_, {HardDriveNode(), sim::dp::FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
}
// The constructor registers no handle for this PCI device, so a search along the path meets no
// block device.
EFI_DEVICE_PATH_PROTOCOL *Machine::NoBlockIoFile() {
  return platform_.KeepPath(sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1D, 0), sim::dp::FilePath(u"\\x.efi")}));
}
EFI_DEVICE_PATH_PROTOCOL *Machine::EmbeddedRom() {
  return platform_.KeepPath(Join(embeddedDevice_, {RelativeOffsetRange(0, 0xFFFF)}));
}
// Has the same offset range as EmbeddedRom, so the driver can tell the two apart by the PCI device
// in front and its attributes.
EFI_DEVICE_PATH_PROTOCOL *Machine::AddInRom() {
  return platform_.KeepPath(Join(addInDevice_, {RelativeOffsetRange(0, 0xFFFF)}));
}
EFI_DEVICE_PATH_PROTOCOL *Machine::NetworkImage() {
  const uint8_t mac[6] = {0, 0x15, 0x5D, 1, 2, 3};
  namespace nodes = sim::devices::nodes;
  return platform_.KeepPath(
      sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x1F, 6), nodes::Mac(mac), nodes::Ipv4()}));
}
// Without the file node the path is exactly that of the load file handle; with it, the path goes
// on to name the built-in shell within that device.
EFI_DEVICE_PATH_PROTOCOL *Machine::LoadFileImage(bool withFvFile) {
  if (!withFvFile) return platform_.KeepPath(loadFileNode_);
  return platform_.KeepPath(Join(loadFileNode_, {sim::dp::FvFile(BuiltInShellFileGuid)}));
}

}  // namespace decisions_test
