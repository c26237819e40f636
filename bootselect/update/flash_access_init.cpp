// Start of flash access: the providers that identify the part and publish
// FlashInterface, tried in order until one takes the platform.
#include "bootselect/update/spi_flash.h"

namespace bootselect {

namespace {

constexpr FlashProbe Probes[] = {ProbeSst25vfEsmt, ProbeGeneral, ProbeAtmelAdesto, ProbeSst25lf};

using FlashProvider = BOOLEAN (*)(UINTN FlashWindowBase, FlashInterface **Published);
constexpr FlashProvider Providers[] = {FlashAccessProvider};

}  // namespace

BOOLEAN FlashAccessProvider(UINTN FlashWindowBase, FlashInterface **Published) {
  if (!IsBiosGuardEnabled()) return FALSE;
  if (Spi().PartOps == nullptr) {
    for (FlashProbe probe : Probes)
      if (probe(FlashWindowBase, &Spi().PartOps)) break;
  }
  // Published even without a part: its operations then report that none is
  // identified.
  if (Published != nullptr) *Published = &gFlashInterface;
  return TRUE;
}

void InitFlashAccess(UINTN FlashWindowBase, FlashInterface **Published) {
  for (FlashProvider provider : Providers)
    if (provider(FlashWindowBase, Published)) return;
}

}  // namespace bootselect
