// SignatureServiceProtocol on the freestanding verifier: what the firmware
// signature service driver installs, and what the host platform installs
// for `--crypto firmware`. The instance must stay where it is while the
// protocol is installed (consumers keep the interface pointer).
//
//   static common::crypto::ServiceInstance instance;  // zero-initialised
//   common::crypto::InitService(instance, SystemTable->BootServices);
//   InstallProtocolInterface(&handle, &SignatureServiceProtocolGuid,
//                            EFI_NATIVE_INTERFACE, &instance.Protocol);
#pragma once

#include "zynboot/signature_service.h"
#include "uefi/tables.h"

namespace common::crypto {

struct ServiceInstance {
  SignatureServiceProtocol Protocol;  // first: the interface pointer is the instance
  EFI_BOOT_SERVICES *BootServices;    // the pool of working memory and certificate lists
};

void InitService(ServiceInstance &instance, EFI_BOOT_SERVICES *bootServices);

}  // namespace common::crypto
