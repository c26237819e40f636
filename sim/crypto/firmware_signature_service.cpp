/*
 * Starts the freestanding signature service in the simulator: builds an instance, has InitService
 * set it up with the boot services, and publishes its protocol.
 */
#include "sim/crypto/firmware_signature_service.h"

#include <memory>

#include "common/crypto/service.h"

namespace sim {
namespace {

// Held here because the installed protocol lies inside the instance, which must outlast the entry
// point.
std::unique_ptr<common::crypto::ServiceInstance> g_instance;

}  // namespace

EFI_STATUS EFIAPI FirmwareSignatureServiceEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  g_instance = std::make_unique<common::crypto::ServiceInstance>();
  common::crypto::InitService(*g_instance, SystemTable->BootServices);
  EFI_HANDLE handle = nullptr;
  return SystemTable->BootServices->InstallProtocolInterface(&handle, &SignatureServiceProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &g_instance->Protocol);
}

}  // namespace sim
