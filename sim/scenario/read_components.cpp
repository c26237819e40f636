// Readers of the sections of the platform components the provisioning and
// capsule steps meet: the chipset register, the secure-boot service, the
// capsule hook and the capsules handed over by the previous phase.
#include "sim/scenario/scenario_reader.h"
#include "uefi/capsule.h"

namespace sim::scenario::detail {

namespace {

// What a component may answer.
constexpr std::pair<const char *, EFI_STATUS> kComponentStatuses[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},           {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR}, {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_NOT_READY", EFI_NOT_READY},       {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ABORTED", EFI_ABORTED},           {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
};

EFI_STATUS ComponentStatus(const Reader &r, const toml::table &t, const char *key, const std::string &field) {
  if (!t.get(key)) return EFI_SUCCESS;
  return StatusNamed(r, t, key, field, kComponentStatuses);
}

}  // namespace

void ReadChipsetRegister(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "chipset_register", "");
  if (!t) return;
  r.Keys(*t, "chipset_register", {"value"});
  out.chipsetRegister = static_cast<uint32_t>(r.Int(*t, "value", "chipset_register", 0, 0, 0xFFFFFFFF));
}

void ReadSecureBootService(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "secure_boot_service", "");
  if (!t) return;
  const std::string f = "secure_boot_service";
  r.Keys(*t, f, {"entry0", "entry1", "entry2", "entry3"});
  SecureBootServiceSpec spec;
  const char *const keys[] = {"entry0", "entry1", "entry2", "entry3"};
  for (size_t i = 0; i < spec.results.size(); ++i) spec.results[i] = ComponentStatus(r, *t, keys[i], f);
  out.secureBootService = spec;
}

void ReadCapsuleHook(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "capsule_hook", "");
  if (!t) return;
  r.Keys(*t, "capsule_hook", {"result"});
  out.capsuleHook = CapsuleHookSpec{ComponentStatus(r, *t, "result", "capsule_hook")};
}

void ReadUsbPolicy(const Reader &r, const toml::table &root, Scenario &out) {
  const toml::table *t = r.Table(root, "usb_policy", "");
  if (!t) return;
  r.Keys(*t, "usb_policy", {"mode"});
  out.usbPolicyMode = static_cast<uint8_t>(r.Int(*t, "mode", "usb_policy", 0, 0, 0xFF));
}

void ReadCapsules(const Reader &r, const toml::table &root, Scenario &out) {
  auto capsules = r.Tables(root, "capsule", "");
  for (size_t i = 0; i < capsules.size(); ++i) {
    const std::string f = fmt::format("capsule[{}]", i);
    const toml::table &t = *capsules[i];
    r.Keys(t, f, {"guid", "flags", "hob_length"}, {kDataKeys});
    components::CapsuleSpec spec;
    spec.guid = r.RequiredGuid(t, "guid", f);
    spec.flags = static_cast<uint32_t>(r.Int(t, "flags", f, 0, 0, 0xFFFFFFFF));
    // The header's CapsuleImageSize is a UINT32.
    spec.payload = r.Data(t, f, false).value_or(std::vector<uint8_t>{});
    if (spec.payload.size() > 0xFFFFFFFFu - sizeof(EFI_CAPSULE_HEADER)) r.Fail(&t, f, "payload too large");
    if (t.get("hob_length")) spec.hobLength = static_cast<uint64_t>(r.Int(t, "hob_length", f, 0, 0, INT64_MAX));
    out.capsules.push_back(std::move(spec));
  }
}

}  // namespace sim::scenario::detail
