// NVMe controller driver: EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL on the
// controller handle (admin Identify answered from the model) and one child
// per namespace with an NVMe(nsid,EUI-64) node.
#include <algorithm>
#include <cstring>

#include "sim/devices/device_path_nodes.h"
#include "sim/devices/storage_controllers.h"

namespace sim::devices {

// Answers pass-through commands for one controller from its description, finishing each before the
// call returns. The Identify builders are public because NvmeDriver::Start also feeds the
// namespace data to the disk identity.
class NvmePassThruModel {
 public:
  explicit NvmePassThruModel(const PciFunctionSpec &spec) : spec_(spec) {
    // The non-blocking attribute is not claimed, which fits a PassThru that does its work at once.
    // The other two values are the buffer alignment, 4, and the NVMe version, 1.4.
    mode_ = {EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL |
                 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM,
             4, 0x00010400};
    pt_.proto = {&mode_, PassThru, GetNextNamespace, BuildDevicePath, GetNamespace};
    // The static callbacks get back to the model through this pointer, so the object must not move
    // once its protocol is installed.
    pt_.owner = this;
  }
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *Protocol() { return &pt_.proto; }

  std::vector<uint8_t> IdentifyController() const {
    std::vector<uint8_t> id(NVME_IDENTIFY_DATA_SIZE, 0);
    // The vendor id fills both the PCI vendor and the subsystem vendor field.
    std::memcpy(id.data(), &spec_.vendorId, 2);
    std::memcpy(id.data() + 2, &spec_.vendorId, 2);
    auto put = [&](size_t at, size_t len, const std::string &s) {
      // Identify strings are padded with spaces and have no terminator; longer text is cut.
      // "SIM1.0" in the 8-byte firmware revision field ends in two spaces.
      for (size_t i = 0; i < len; ++i) id[at + i] = static_cast<uint8_t>(i < s.size() ? s[i] : ' ');
    };
    put(NVME_IDENTIFY_SERIAL_OFFSET, NVME_IDENTIFY_SERIAL_LENGTH, spec_.nvmeSerial);
    put(NVME_IDENTIFY_MODEL_OFFSET, NVME_IDENTIFY_MODEL_LENGTH, spec_.nvmeModel);
    put(64, 8, "SIM1.0");
    // The field at offset 516 takes the highest namespace id rather than a count: ids 1 and 3 give
    // 3.
    uint32_t nn = 0;
    for (auto &ns : spec_.namespaces) nn = std::max(nn, ns.namespaceId);
    std::memcpy(id.data() + 516, &nn, 4);
    return id;
  }
  std::vector<uint8_t> IdentifyNamespace(const NvmeNamespaceSpec &ns) const {
    std::vector<uint8_t> id(NVME_IDENTIFY_DATA_SIZE, 0);
    // A namespace with no medium reports zero blocks, and a partial block at the end of the
    // backing is not counted.
    uint64_t blocks = ns.media.backing ? ns.media.backing->Size() / ns.media.blockSize : 0;
    std::memcpy(id.data(), &blocks, 8);       // NSZE
    std::memcpy(id.data() + 8, &blocks, 8);   // NCAP
    std::memcpy(id.data() + 16, &blocks, 8);  // NUSE
    std::memcpy(id.data() + 120, &ns.eui64, 8);
    // The format stores the block size as a power of two: 512 gives 9 and 4096 gives 12.
    uint8_t lbads = 0;
    for (uint32_t b = ns.media.blockSize; b > 1; b >>= 1) ++lbads;
    id[128 + 2] = lbads;  // LBA format 0
    return id;
  }
  const NvmeNamespaceSpec *Namespace(uint32_t nsid) const {
    for (auto &ns : spec_.namespaces)
      if (ns.namespaceId == nsid) return &ns;
    return nullptr;
  }

 private:
  // Serves admin Identify and I/O read; other opcodes come back as EFI_UNSUPPORTED with the
  // completion entry already cleared.
  static EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 nsid,
                                    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *packet, EFI_EVENT event) {
    auto *self = OwnerOf<NvmePassThruModel>(This);
    if (!packet || !packet->NvmeCmd || !packet->NvmeCompletion) return EFI_INVALID_PARAMETER;
    if (packet->QueueType != NVME_ADMIN_QUEUE && packet->QueueType != NVME_IO_QUEUE) return EFI_INVALID_PARAMETER;
    // An all-zero completion entry means success, so the branches below need not fill it in.
    std::memset(packet->NvmeCompletion, 0, sizeof *packet->NvmeCompletion);
    const EFI_NVM_EXPRESS_COMMAND &cmd = *packet->NvmeCmd;
    EFI_STATUS result = EFI_UNSUPPORTED;
    if (packet->QueueType == NVME_ADMIN_QUEUE && cmd.Cdw0.OpCode == NVME_ADMIN_IDENTIFY_CMD) {
      // Cdw10 counts only when the caller flags it valid. Without the flag the selector is 0,
      // which in NVMe is Identify Namespace.
      uint32_t cns = (cmd.Flags & CDW10_VALID) ? (cmd.Cdw10 & 0xFF) : 0;
      std::vector<uint8_t> data;
      if (cns == NVME_IDENTIFY_CONTROLLER) {
        data = self->IdentifyController();
      } else if (cns == NVME_IDENTIFY_NAMESPACE) {
        // The id inside the command wins; the nsid argument is used only when that one is 0.
        const NvmeNamespaceSpec *ns = self->Namespace(cmd.Nsid ? cmd.Nsid : nsid);
        if (!ns) return EFI_INVALID_PARAMETER;
        data = self->IdentifyNamespace(*ns);
      } else {
        return EFI_UNSUPPORTED;
      }
      // The buffer must hold the whole structure; nothing is copied in part. On success
      // TransferLength is lowered to the bytes delivered.
      if (!packet->TransferBuffer || packet->TransferLength < data.size()) return EFI_BAD_BUFFER_SIZE;
      std::memcpy(packet->TransferBuffer, data.data(), data.size());
      packet->TransferLength = static_cast<UINT32>(data.size());
      result = EFI_SUCCESS;
    } else if (packet->QueueType == NVME_IO_QUEUE && cmd.Cdw0.OpCode == NVME_IO_READ_OPC) {
      const NvmeNamespaceSpec *ns = self->Namespace(nsid);
      if (!ns || !ns->media.backing) return EFI_INVALID_PARAMETER;
      // The starting block is 64 bits wide, with its low half in Cdw10 and its high half in Cdw11.
      uint64_t lba = cmd.Cdw10 | (static_cast<uint64_t>(cmd.Cdw11) << 32);
      // The block count is zero-based: 0 reads one block, and 7 with 512-byte blocks reads 4096
      // bytes.
      uint64_t bytes = ((cmd.Cdw12 & 0xFFFF) + 1ull) * ns->media.blockSize;
      if (!packet->TransferBuffer || packet->TransferLength < bytes) return EFI_BAD_BUFFER_SIZE;
      // The division keeps the byte offset from wrapping past 64 bits before the backing gets to
      // check it.
      if (lba > UINT64_MAX / ns->media.blockSize ||
          !ns->media.backing->Read(lba * ns->media.blockSize, packet->TransferBuffer, bytes))
        return EFI_DEVICE_ERROR;
      result = EFI_SUCCESS;
    }
    // The data is in place by now, so the event can fire before the call returns; a failed command
    // leaves it unsignalled.
    if (!EFI_ERROR(result) && event) Bs()->SignalEvent(event);
    return result;
  }
  // Finds the smallest id above the current one, whatever order the namespaces are listed in. With
  // ids 3 and 1, 0xFFFFFFFF gives 1, 1 gives 3, and 3 gives EFI_NOT_FOUND.
  static EFI_STATUS EFIAPI GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 *nsid) {
    if (!nsid) return EFI_INVALID_PARAMETER;
    auto *self = OwnerOf<NvmePassThruModel>(This);
    // Zero marks "none found yet", which relies on no namespace having id 0.
    uint32_t best = 0;
    for (auto &ns : self->spec_.namespaces) {
      bool after = *nsid == 0xFFFFFFFF || ns.namespaceId > *nsid;
      if (after && (best == 0 || ns.namespaceId < best)) best = ns.namespaceId;
    }
    // Continuing from an id the controller does not have is a caller error, not the end of the
    // list.
    if (*nsid != 0xFFFFFFFF && !self->Namespace(*nsid)) return EFI_INVALID_PARAMETER;
    if (best == 0) return EFI_NOT_FOUND;
    *nsid = best;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 nsid,
                                           EFI_DEVICE_PATH_PROTOCOL **path) {
    if (!path) return EFI_INVALID_PARAMETER;
    const NvmeNamespaceSpec *ns = OwnerOf<NvmePassThruModel>(This)->Namespace(nsid);
    if (!ns) return EFI_NOT_FOUND;
    dp::Bytes node = nodes::Nvme(nsid, ns->eui64);
    void *p = nullptr;
    // The node is handed over in pool memory that the caller frees. It is built just like the one
    // Start appends for this namespace's child.
    if (Bs()->AllocatePool(EfiBootServicesData, node.size(), &p) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    std::memcpy(p, node.data(), node.size());
    *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *path,
                                        UINT32 *nsid) {
    if (!path || !nsid) return EFI_INVALID_PARAMETER;
    if (path->Type != MESSAGING_DEVICE_PATH || path->SubType != MSG_NVME_NAMESPACE_DP ||
        DevicePathNodeLength(path) != sizeof(NVME_NAMESPACE_DEVICE_PATH))
      return EFI_UNSUPPORTED;
    UINT32 id;
    // The namespace id follows the 4-byte node header. It is copied bytewise because device path
    // nodes need not be aligned.
    std::memcpy(&id, reinterpret_cast<uint8_t *>(path) + 4, 4);
    if (!OwnerOf<NvmePassThruModel>(This)->Namespace(id)) return EFI_NOT_FOUND;
    *nsid = id;
    return EFI_SUCCESS;
  }

  PciFunctionSpec spec_;
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode_{};
  Bound<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, NvmePassThruModel> pt_{};
};

NvmeDriver::NvmeDriver() : Driver(u"NVM Express Driver") {}
NvmeDriver::~NvmeDriver() = default;

EFI_STATUS NvmeDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return OpenPciController(*this, controller, PciKind::Nvme, true) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS NvmeDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  PciFunction *f = OpenPciController(*this, controller, PciKind::Nvme, false);
  if (!f) return EFI_UNSUPPORTED;
  const auto &spec = f->Spec();
  // Kept in controllers_ because the installed protocol points into the model; the vector can grow
  // without moving it.
  controllers_.push_back(std::make_unique<NvmePassThruModel>(spec));
  NvmePassThruModel *nvme = controllers_.back().get();
  EFI_HANDLE h = controller;
  EFI_STATUS s = Bs()->InstallProtocolInterface(&h, &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                nvme->Protocol());
  if (EFI_ERROR(s)) return s;
  Manage(controller, spec.name.empty() ? dp::Ucs2(spec.nvmeModel) : spec.name);
  const dp::Bytes parent = dp::Copy(DevicePathOf(controller));
  for (const auto &ns : spec.namespaces) {
    DiskUnit unit;
    unit.block = std::make_unique<BlockDevice>(ns.media);
    // The disk identity carries the same Identify bytes PassThru would return for this namespace.
    unit.identity = std::make_unique<DiskIdentity>(DiskIdentity::Kind::Nvme, EFI_DISK_INFO_NVME_INTERFACE_GUID,
                                                   ns.media, 0, 0, nvme->IdentifyNamespace(ns));
    EFI_HANDLE child = CreateChild(controller, EFI_PCI_IO_PROTOCOL_GUID,
                                   dp::Append(dp::AsPath(parent), nodes::Nvme(ns.namespaceId, ns.eui64)),
                                   {{&EFI_BLOCK_IO_PROTOCOL_GUID, unit.block->BlockIo()},
                                    {&EFI_BLOCK_IO2_PROTOCOL_GUID, unit.block->BlockIo2()},
                                    {&EFI_DISK_INFO_PROTOCOL_GUID, unit.identity->Protocol()}});
    if (child) NameChild(controller, child, dp::Ucs2(spec.nvmeModel));
    // Moving the unit moves only its pointers, so the interfaces just installed on the child stay
    // where they are.
    units_.push_back(std::move(unit));
  }
  return EFI_SUCCESS;
}

}  // namespace sim::devices
