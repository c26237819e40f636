// What every simulated graphics output does the same way: hand out a pool
// copy of its one mode's information, and check a Blt's operation, buffer
// and rectangles against the screen before any pixel moves.
#pragma once

#include <cstring>

#include "sim/devices/driver_model.h"
#include "uefi/protocol/graphics_output.h"

namespace sim::devices {

inline EFI_STATUS CopyModeInformation(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &mode, UINT32 maxMode, UINT32 n,
                                      UINTN *size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  if (!size || !info || n >= maxMode) return EFI_INVALID_PARAMETER;
  void *p = nullptr;
  if (Bs()->AllocatePool(EfiBootServicesData, sizeof mode, &p) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(p, &mode, sizeof mode);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(p);
  *size = sizeof mode;
  return EFI_SUCCESS;
}

// EFI_SUCCESS when a Blt of this shape fits a W x H screen.
inline EFI_STATUS CheckBlt(UINTN W, UINTN H, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                           UINTN h) {
  if (op >= EfiGraphicsOutputBltOperationMax || w == 0 || h == 0) return EFI_INVALID_PARAMETER;
  if (op != EfiBltVideoToVideo && !buffer) return EFI_INVALID_PARAMETER;
  const bool srcVideo = op == EfiBltVideoToBltBuffer || op == EfiBltVideoToVideo;
  const bool dstVideo = op != EfiBltVideoToBltBuffer;
  if (srcVideo && (sx > W || w > W - sx || sy > H || h > H - sy)) return EFI_INVALID_PARAMETER;
  if (dstVideo && (dx > W || w > W - dx || dy > H || h > H - dy)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace sim::devices
