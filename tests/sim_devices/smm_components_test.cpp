// The SMM base protocol, the BIOS Guard flash service and the protected-range
// HOB data as the components that produce them would.
#include <gtest/gtest.h>

#include <memory>

#include "hw/host/registry.h"
#include "sim/components/bios_guard_flash_service.h"
#include "sim/components/protected_range_hob.h"
#include "sim/components/smm_base2.h"
#include "sim/devices/spi_flash_board.h"
#include "sim/platform.h"

namespace {

using sim::components::SmmBase2;

// Runs once in each mode, because the model takes the mode as a constructor argument. The system
// table must be reachable in SMM, and outside it the caller must get EFI_UNSUPPORTED and a null
// pointer.
TEST(SmmBase2, TheSystemTableExistsOnlyInSmm) {
  sim::Platform p;
  for (bool inSmm : {false, true}) {
    SmmBase2 smm(p, inSmm);
    EFI_SMM_BASE2_PROTOCOL *base = smm.Protocol();
    // Starts as the opposite of the expected answer, so an InSmm that returned success without
    // writing its output would fail the next check.
    BOOLEAN in = !inSmm;
    EXPECT_EQ(base->InSmm(base, &in), EFI_SUCCESS);
    EXPECT_EQ(in, inSmm);
    EXPECT_EQ(base->InSmm(base, nullptr), EFI_INVALID_PARAMETER);
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
    EXPECT_EQ(base->GetSmstLocation(base, &smst), inSmm ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(smst, inSmm ? smm.Table() : nullptr);
  }
  // The null argument and the lookup outside SMM are answered with error codes only; neither is
  // recorded as a misuse.
  EXPECT_TRUE(p.Misuses().empty());
}

TEST(SmmBase2, SmmLocateProtocolFindsWhatSmmCodeInstalled) {
  sim::Platform p;
  SmmBase2 smm(p, true);
  int service = 0;
  smm.AddSmmProtocol(BiosGuardFlashServiceGuid, &service);
  void *interface = reinterpret_cast<void *>(1);
  EXPECT_EQ(smm.Table()->SmmLocateProtocol(&BiosGuardFlashServiceGuid, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &service);
  // The pointer still holds &service from the successful lookup, so the null check that follows
  // proves a failed lookup overwrites it.
  EXPECT_EQ(smm.Table()->SmmLocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(smm.Table()->SmmLocateProtocol(&BiosGuardFlashServiceGuid, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(SmmBase2, AForeignThisIsAMisuse) {
  sim::Platform p;
  SmmBase2 smm(p, true);
  // The copy has the same function pointers at another address, so only the This pointer tells it
  // from the real protocol.
  EFI_SMM_BASE2_PROTOCOL copy = *smm.Protocol();
  BOOLEAN in = FALSE;
  EXPECT_EQ(copy.InSmm(&copy, &in), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.Misuses().size(), 1u);
}

TEST(BiosGuardFlashService, QueuesAndExecutesOnTheFlash) {
  hw::host::Registry::Instance().Reset();
  sim::devices::SpiFlashBoard board({});
  sim::components::BiosGuardFlashServiceModel model(board.Controller());
  BiosGuardFlashService *bg = model.Interface();
  // Zeroed so that the erase is visible: the block turns to 0xFF only when the queue is executed.
  std::fill_n(board.Chip(0).Array().begin() + 0x10000, 0x1000, 0);
  uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(bg->BgErase(bg, 0x10000), EFI_SUCCESS);
  // The 300 bytes run from 0x200F0 to 0x2021B and cross two 256-byte page boundaries, giving
  // pieces of 16, 256 and 28 bytes. A chip wraps a program within its page, so a single unsplit
  // program would corrupt the data.
  EXPECT_EQ(bg->BgWrite(bg, 0x200F0, 300, data), EFI_SUCCESS);  // across a page
  EXPECT_EQ(board.Chip(0).Array()[0x200F0], 0xFF);              // nothing before the execution
  EXPECT_EQ(bg->BgExecute(bg, FALSE), EFI_SUCCESS);
  EXPECT_EQ(board.Chip(0).Array()[0x10000], 0xFF);
  EXPECT_TRUE(std::equal(data, data + 300, board.Chip(0).Array().begin() + 0x200F0));
  // 0x10800 is not on a 4 KB boundary, and the request is refused when queued, not at execution.
  EXPECT_EQ(bg->BgErase(bg, 0x10800), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bg->BgWrite(bg, 16u << 20, 1, data), EFI_INVALID_PARAMETER);
  model.FailExecutions(1);
  // This block covers 0x200F0, where data[0] left 0x00. Had the erase run, that byte would read
  // 0xFF below.
  EXPECT_EQ(bg->BgErase(bg, 0x20000), EFI_SUCCESS);
  EXPECT_EQ(bg->BgExecute(bg, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(board.Chip(0).Array()[0x200F0], 0x00);  // the failed execution did nothing
  BiosGuardFlashService copy = *bg;
  EXPECT_EQ(copy.BgErase(&copy, 0x10000), EFI_INVALID_PARAMETER);
  hw::host::Registry::Instance().Reset();
}

TEST(ProtectedRangeHob, CountAndPairsSitAtTheirHobOffsets) {
  std::vector<uint8_t> data = sim::components::ProtectedRangeHobData({{0x11223344, 0x55667788}, {1, 2}});
  // HOB offsets 0xBC and 0xC0 less the 24-byte GUID HOB header.
  EXPECT_EQ(data[0xBC - 24], 1);
  // Each pair is two little-endian 32-bit values: 0x11223344 begins with 0x44, and 0x55667788 ends
  // with 0x55 at byte 7. Two pairs take the 16 bytes counted in the size check.
  EXPECT_EQ(data[0xC0 - 24], 0x44);
  EXPECT_EQ(data[0xC0 - 24 + 7], 0x55);
  EXPECT_EQ(data.size(), 0xC0 - 24 + 16u);
}

}  // namespace
