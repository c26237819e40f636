// The real drivers run on the platform as the dispatcher would run them: as
// PE images started through StartImage, talking only through the tables.
#include <gtest/gtest.h>

#include "sim/image/pe_builder.h"
#include "sim/platform.h"
#include "uefi/protocol/security_arch.h"

// The symbol has the standard image entry signature, so its address can be passed to StartDriver
// as it is.
extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

TEST(DriversOnPlatform, ImageAuthorizationAnswersTheLoadsThatFollowItAcrossTwoBoots) {
  sim::Platform p;
  auto app = sim::PeBuilder().Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION).AddSection(".text", {0xC3}).Build();
  auto path = sim::dp::Path({sim::dp::PciRoot(0), sim::dp::Pci(0x17, 0), sim::dp::FilePath(u"\\app.efi")});
  // Both rounds use one platform, so the second round shows that Reboot leaves a state in which
  // the same driver can start again.
  for (int boot = 0; boot < 2; ++boot) {
    sim::BootEnd end = p.RunBoot([&] {
      EFI_HANDLE driver = nullptr;
      ASSERT_EQ(p.StartDriver(ImageAuthEntryPoint, u"imageauth", 11, &driver), EFI_SUCCESS);
      EXPECT_NE(p.Protocols().NewestInstance(EFI_SECURITY2_ARCH_PROTOCOL_GUID), nullptr);
      EXPECT_NE(p.Images().RecordOf(driver), nullptr);
      // The count is taken after the driver has started, so only the LoadImage below can account
      // for the one extra call.
      size_t before = p.Images().SecurityCalls().size();
      EFI_HANDLE h = nullptr;
      EFI_STATUS s =
          p.BootServices()->LoadImage(TRUE, p.CoreImageHandle(), p.KeepPath(path), app.data(), app.size(), &h);
      ASSERT_EQ(p.Images().SecurityCalls().size(), before + 1);
      EXPECT_EQ(p.Images().SecurityCalls().back().status, s) << "LoadImage answers what the policy said";
      // A security violation still yields a handle, while any other failure must leave it null.
      EXPECT_EQ(h != nullptr, s == EFI_SUCCESS || s == EFI_SECURITY_VIOLATION);
    });
    EXPECT_EQ(end.kind, sim::BootEnd::Kind::Returned) << end.haltReason;
    // The message after the check is evaluated only on failure, so front() is never called on an
    // empty list.
    EXPECT_TRUE(p.Misuses().empty()) << p.Misuses().front();
    p.Reboot();
  }
}

}  // namespace
