// EFI_LEGACY_BIOS_PROTOCOL (compatibility support module). Only its GUID is
// defined so far: the boot driver looks for its presence at start-up.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

inline constexpr EFI_GUID EFI_LEGACY_BIOS_PROTOCOL_GUID = MakeGuid("DB9A1E3D-45CB-4ABB-853B-E5387FDB2E2D");
