// The BIOS Guard update's platform models on their own: SMM communication
// refusing malformed buffers, the validation service refusing chunks out of
// order or from outside its data area, and BIOS Guard refusing scripts that
// point outside the block or the flash.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hw/hw.h"
#include "sim/components/bios_guard_platform.h"
#include "sim/components/bios_guard_validation.h"
#include "sim/components/smm_communication.h"
#include "sim/devices/spi_flash_board.h"
#include "sim/image/bios_guard_package.h"
#include "sim/platform.h"

namespace {

using sim::components::BiosGuardPlatformModel;

// Calls three platform models directly with good and bad input: the SMM communication protocol,
// the validation handler and the BIOS Guard script runner. Each test constructs a sim::Platform
// first and then its model, fills a raw buffer, and triggers the model by a protocol call, a
// handler call or a port write. Besides the returned status, the tests check what a refusal must
// leave alone, such as the handler count, the number of passed validations or the flash contents.
TEST(SmmCommunication, RefusesABufferShorterThanItsMessage) {
  sim::Platform p;
  sim::components::SmmCommunicationModel comm(p);
  int handled = 0;
  comm.AddHandler(BiosGuardValidateHandlerGuid, [&](void *, UINTN) {
    ++handled;
    return EFI_SUCCESS;
  });
  auto message = std::make_unique<BiosGuardValidateMessage>();
  message->HeaderGuid = BiosGuardValidateHandlerGuid;
  // The GUID and length field take 0x18 bytes, so the whole message needs 0x48. A size of 0x10
  // cannot hold the header, 0x40 holds it but cuts the message short, and 0x48 just fits.
  message->MessageLength = 0x30;
  struct Case {
    UINTN size;
    EFI_STATUS status;
  } cases[] = {{0x10, EFI_INVALID_PARAMETER}, {0x40, EFI_BAD_BUFFER_SIZE}, {0x48, EFI_SUCCESS}};
  for (const Case &c : cases) {
    // Passed by pointer, so each call gets its own copy.
    UINTN size = c.size;
    EXPECT_EQ(comm.Protocol()->Communicate(comm.Protocol(), message.get(), &size), c.status) << c.size;
  }
  // Only the accepted size reached the handler.
  EXPECT_EQ(handled, 1);
  // A call through another interface object is refused and also recorded as a misuse, which the
  // size errors were not.
  EFI_SMM_COMMUNICATION_PROTOCOL foreign{};
  UINTN size = sizeof(BiosGuardValidateMessage);
  EXPECT_EQ(comm.Protocol()->Communicate(&foreign, message.get(), &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.Misuses().size(), 1u);
}

TEST(BiosGuardValidation, ChunksMustComeInOrderFromTheDataArea) {
  sim::Platform p;
  sim::components::BiosGuardValidationService validation(p);
  auto handler = validation.Handler();
  auto m = std::make_unique<BiosGuardValidateMessage>();
  // Refills the one shared message and returns the status the service writes into it. The service
  // remembers earlier chunks, so the order of the calls below matters.
  auto send = [&](uint64_t command, uint64_t address, uint64_t offset, uint64_t length) {
    m->MessageLength = 0x30;
    m->Command = command;
    m->Address = address;
    m->Offset = offset;
    m->Length = length;
    handler(m.get(), sizeof(*m));
    return m->Status;
  };
  const uint64_t area = reinterpret_cast<uintptr_t>(m->Data);
  uint8_t image[0x20] = {};
  // Covers 0 up to 0x10, so the next chunk would have to start at 0x10; 0x18 skips eight bytes.
  EXPECT_EQ(send(1, area, 0, 0x10), EFI_SUCCESS);
  EXPECT_EQ(send(1, area, 0x18, 0x8), EFI_INVALID_PARAMETER);  // a gap
  EXPECT_EQ(send(0, reinterpret_cast<uintptr_t>(image), 0x20, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(send(1, reinterpret_cast<uintptr_t>(image), 0, 0x10), EFI_INVALID_PARAMETER);  // not the data area
  // Address and offset are those of the accepted first chunk, so the length alone causes the
  // refusal.
  EXPECT_EQ(send(1, area, 0, 0x10001), EFI_INVALID_PARAMETER);
  // An accepted chunk does not count as a passed validation.
  EXPECT_EQ(validation.Passed(), 0u);
}

TEST(BiosGuardModel, ScriptsOutsideTheBlockOrTheFlashAreRefusedAndChangeNothing) {
  sim::Platform p;  // resets the hardware registry: first
  sim::devices::SpiFlashBoardSpec spec;
  spec.chips = {{.jedecId = 0x1840EF, .sfdp = sim::devices::BuildSfdp({})}};
  sim::devices::SpiFlashBoard board(spec);
  BiosGuardPlatformModel bg(p, board.Controller());
  struct Case {
    const char *name;
    // Two rows turn on arithmetic: offset 2 plus length 4 is 6, past the 4 data bytes, and
    // 0xFFFFFFFF plus 2 wraps to 1 in 32 bits, which would look in range if the sum were not
    // guarded.
    uint32_t op, address, offset, length, dataSize;
    uint32_t status;
  } cases[] = {
      {"write within", 2, 0x2000, 0, 4, 4, 0},
      {"data past the block's data", 2, 0x2000, 2, 4, 4, BiosGuardPlatformModel::kBadScript},
      {"offset wrapping", 2, 0x2000, 0xFFFFFFFF, 2, 4, BiosGuardPlatformModel::kBadScript},
      {"write past the flash", 2, 0xFFFFFE, 0, 4, 4, BiosGuardPlatformModel::kBadScript},
      {"unaligned erase", 1, 0x2001, 0, 0, 0, BiosGuardPlatformModel::kBadScript},
      {"unknown operation", 7, 0x2000, 0, 0, 0, BiosGuardPlatformModel::kBadScript},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t *b = bg.Buffer();
    std::memset(b, 0, 0x100);
    // The script is one record of four 32-bit words. It starts at 0x30, so the block's data
    // follows at 0x40.
    const uint32_t script = 16;
    std::memcpy(b + 0x1C, &script, 4);
    std::memcpy(b + 0x20, &c.dataSize, 4);
    const uint32_t record[4] = {c.op, c.address, c.offset, c.length};
    std::memcpy(b + 0x30, record, sizeof(record));
    std::memset(b + 0x40, 0x00, c.dataSize);
    // The write past the flash starts at this address, which still exists, so a partly executed
    // write would show here.
    const uint8_t before = board.Controller().PeekLinear(0xFFFFFE);
    // This port write runs the script; the buffer must be filled before it.
    hw::IoWrite8(0x880, 0);
    ASSERT_FALSE(bg.Runs().empty());
    EXPECT_EQ(bg.Runs().back().status, c.status);
    // A run lists changes exactly when its status is 0.
    EXPECT_EQ(bg.Runs().back().changed.empty(), c.status != 0);
    uint32_t left = 0;
    std::memcpy(&left, b, 4);
    EXPECT_EQ(left, c.status);
    // The status is also reported at a second place, offset 0xD8000 in the buffer.
    std::memcpy(&left, b + (1u << 20) - 0x28000, 4);
    EXPECT_EQ(left, c.status);
    EXPECT_EQ(board.Controller().PeekLinear(0xFFFFFE), before);
  }
  EXPECT_EQ(board.Controller().PeekLinear(0x2000), 0x00);  // the one write that went through
}

}  // namespace
