// Driver#### and SysPrep####: the Setup gate, which options are loaded and
// started, the optional data an image sees, and the reconnect a driver may
// ask for.
#include "bootselect/options/driver_sysprep_options.h"

#include <map>

#include "machine.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"
#include "zynboot/platform_data.h"

namespace {

using namespace bootselect;
using namespace options_test;

// The subsystem in the image header decides which kind of option may start it: applications run as
// SysPrep#### and the two driver kinds as Driver####.
constexpr uint16_t kApplication = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
constexpr uint16_t kBootDriver = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
constexpr uint16_t kRuntimeDriver = EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;

// What an image saw while its entry point ran.
struct Seen {
  bool ran = false;
  Bytes loadOptions;
};

// Each test stores its options inside Run, because their device paths need the partition of the
// connected disk. The image entry points record what they saw in seen_, which outlives the boot
// and is therefore checked after Run returns.
class DriverOptionsTest : public MachineTest {
 public:
  // The images have default initialisers, which take effect before this body, so images_ is
  // already filled when the files are put on the disk.
  DriverOptionsTest() {
    std::initializer_list<std::pair<std::u16string, Bytes>> files = {{u"\\drv.efi", images_["drv"]},
                                                                     {u"\\rt.efi", images_["rt"]},
                                                                     {u"\\app.efi", images_["app"]},
                                                                     {u"\\fail.efi", images_["fail"]},
                                                                     {u"\\drv2.efi", images_["drv2"]}};
    devices_.AddSata().AddDisk(0, {.backing = GptDisk({{Partition(files)}})});
    devices_.Install();
  }

  // The image service starts empty at every boot.
  void SetBehaviours() {
    for (auto &[name, bytes] : images_) {
      // The lambda outlives this loop, so it captures its own copy of the name.
      const std::string key = name;
      // One image reports an error from its entry point, which stands for a driver that loads but
      // fails to start.
      const EFI_STATUS status = key == "fail" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      // A behaviour is attached to the exact bytes of an image, so no two images may have the same
      // contents.
      p_.Images().SetBehaviour(
          bytes, sim::ImageBehaviour::Host(key, [this, key, status](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
            void *interface = nullptr;
            st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
            auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
            Seen &seen = seen_[key];
            seen.ran = true;
            const auto *bytes = static_cast<const uint8_t *>(loaded->LoadOptions);
            // The bytes are copied while the image runs, because a driver's load options are taken
            // away again once it has returned.
            if (bytes != nullptr) seen.loadOptions.assign(bytes, bytes + loaded->LoadOptionsSize);
            return status;
          }));
    }
  }

  Bytes FileOption(uint32_t attributes, const char16_t *file, const Bytes &optional = {}) {
    // The path is the partition's own path with the file node appended, so partition_ must be set
    // before this is called.
    return LoadOption(attributes, u"option", dp::Append(dp::AsPath(partition_), dp::FilePath(file)), optional);
  }
  void StoreKind(const char *prefix, uint16_t number, const Bytes &option) {
    char name[16];
    // The number is written as four hexadecimal digits, so 7 gives Driver0007 or SysPrep0007.
    std::snprintf(name, sizeof(name), "%s%04X", prefix, number);
    p_.Variables().Preload(dp::Ucs2(name), EFI_GLOBAL_VARIABLE, 0x7, option);
  }
  void StoreDriver(uint16_t number, const Bytes &option) { StoreKind("Driver", number, option); }
  void StoreSysPrep(uint16_t number, const Bytes &option) { StoreKind("SysPrep", number, option); }
  void SetOrder(const char16_t *name, std::initializer_list<uint16_t> numbers) {
    p_.Variables().Preload(name, EFI_GLOBAL_VARIABLE, 0x7, Order(numbers));
  }
  void SetGate(std::optional<uint8_t> value) {
    // Nothing is written for an absent value. The case without Setup therefore depends on no
    // earlier case having left the variable behind.
    if (!value) return;
    // All other bytes are zero, so the gate byte is the one setting that can make a difference.
    Bytes setup(SetupVariableSize, 0);
    setup[SetupDriverSysPrepOffset] = *value;
    p_.Variables().Preload(u"Setup", SetupVariableGuid, 0x7, setup);
  }
  // Runs body once the disk is connected and its partition known.
  void Run(const std::function<void()> &body) {
    // The behaviours must be in place before the boot begins, or an image would be started without
    // one.
    SetBehaviours();
    InMachineBoot([&] {
      // The path is taken anew in each boot, once the block device of the partition exists.
      partition_ = PathOf(EFI_BLOCK_IO_PROTOCOL_GUID, "/Path(4,1,01");
      body();
    });
  }

  // When several records match, the last one loaded is returned. The extension belongs in the
  // search text: "drv.efi" does not match "drv2.efi", while "drv" would match both.
  const sim::LoadedImageRecord *RecordFor(const std::string &file) {
    const sim::LoadedImageRecord *found = nullptr;
    for (const auto &r : p_.Images().Records())
      if (r.path.find(file) != std::string::npos) found = &r;
    return found;
  }
  size_t TraceCount(const std::string &service, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < p_.Trace().size(); ++i) n += p_.Trace()[i].service == service;
    return n;
  }

  // The second argument keeps the contents distinct. Three of the images have the same subsystem,
  // and without it they would share one behaviour.
  std::map<std::string, Bytes> images_ = {{"drv", PeImage(kBootDriver, 1)},
                                          {"rt", PeImage(kRuntimeDriver, 2)},
                                          {"app", PeImage(kApplication, 3)},
                                          {"fail", PeImage(kBootDriver, 4)},
                                          {"drv2", PeImage(kBootDriver, 5)}};
  std::map<std::string, Seen> seen_;
  Bytes partition_;
};

TEST_F(DriverOptionsTest, SetupByteGatesBothKinds) {
  struct Case {
    const char *name;
    std::optional<uint8_t> gate;  // nullopt: no "Setup" at all
    bool runs;
  };
  const Case cases[] = {{"no Setup", std::nullopt, false}, {"byte zero", 0, false}, {"byte set", 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The map outlives the reboot, so results of the previous case have to be cleared. Looking up
    // an image that did not run creates an entry with ran false.
    seen_.clear();
    SetGate(c.gate);
    Run([&] {
      StoreDriver(1, FileOption(LOAD_OPTION_ACTIVE, u"\\drv.efi"));
      StoreSysPrep(1, FileOption(LOAD_OPTION_ACTIVE, u"\\app.efi"));
      SetOrder(u"DriverOrder", {1});
      SetOrder(u"SysPrepOrder", {1});
      // Just the difference is counted, so images loaded earlier in the boot do not matter. With
      // the gate open it is 2: one driver and one SysPrep application.
      const size_t loadsBefore = p_.Images().Records().size();
      DriverOptionGate();
      SysPrepOptionGate();
      EXPECT_EQ(p_.Images().Records().size() - loadsBefore, c.runs ? 2u : 0u) << "nothing is even loaded";
    });
    EXPECT_EQ(seen_["drv"].ran, c.runs);
    EXPECT_EQ(seen_["app"].ran, c.runs);
    // The variable would survive the reboot, so it is removed to give every case its own starting
    // state.
    p_.Variables().Remove(u"Setup", SetupVariableGuid);
    machine_.Reboot();
  }
}

TEST_F(DriverOptionsTest, WhichOptionsAreLoadedAndStarted) {
  struct Case {
    const char *name;
    bool sysPrep;
    uint32_t attributes;
    const char16_t *file;
    const char *image;
    // The two flags are separate because the subsystem is known only after loading. An image of
    // the wrong kind is loaded but not started, while an inactive option is not even loaded.
    bool loaded, started;
  };
  const Case cases[] = {
      {"active boot driver", false, LOAD_OPTION_ACTIVE, u"\\drv.efi", "drv", true, true},
      {"active runtime driver", false, LOAD_OPTION_ACTIVE, u"\\rt.efi", "rt", true, true},
      {"inactive driver", false, 0, u"\\drv.efi", "drv", false, false},
      {"application as a driver", false, LOAD_OPTION_ACTIVE, u"\\app.efi", "app", true, false},
      {"application as SysPrep", true, LOAD_OPTION_ACTIVE, u"\\app.efi", "app", true, true},
      {"driver as SysPrep", true, LOAD_OPTION_ACTIVE, u"\\drv.efi", "drv", true, false},
      {"inactive SysPrep", true, 0, u"\\app.efi", "app", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    Run([&] {
      const Bytes option = FileOption(c.attributes, c.file);
      if (c.sysPrep) {
        StoreSysPrep(7, option);
        SetOrder(u"SysPrepOrder", {7});
        ProcessSysPrepOptions();
      } else {
        StoreDriver(7, option);
        SetOrder(u"DriverOrder", {7});
        ProcessDriverOptions();
      }
      // The leading backslash is cut off, leaving the bare file name to look for in the recorded
      // path.
      const sim::LoadedImageRecord *record = RecordFor(dp::Utf8(c.file).substr(1));
      ASSERT_EQ(record != nullptr, c.loaded);
      if (record != nullptr && !c.started) {
        EXPECT_FALSE(record->unloaded) << "a rejected image stays loaded";
      }
    });
    // The check comes from the entry point itself, so it does not rely on what the image service
    // recorded.
    EXPECT_EQ(seen_[c.image].ran, c.started);
    machine_.Reboot();
  }
}

TEST_F(DriverOptionsTest, ImageSeesItsOptionalDataAndDriverIsLeftWithout) {
  const Bytes optional = {0x10, 0x20, 0x30, 0x40, 0x50};
  Run([&] {
    StoreDriver(1, FileOption(LOAD_OPTION_ACTIVE, u"\\drv.efi", optional));
    // The second driver has no optional data. It would show if the data of the first were carried
    // over to the next image.
    StoreDriver(2, FileOption(LOAD_OPTION_ACTIVE, u"\\drv2.efi"));
    SetOrder(u"DriverOrder", {1, 2});
    StoreSysPrep(1, FileOption(LOAD_OPTION_ACTIVE, u"\\app.efi", optional));
    SetOrder(u"SysPrepOrder", {1});
    ProcessDriverOptions();
    ProcessSysPrepOptions();
    const sim::LoadedImageRecord *driver = RecordFor("drv.efi");
    ASSERT_NE(driver, nullptr);
    // A driver stays loaded after it returns, so its protocol can still be inspected. Its options
    // must be gone by then, although the entry point did see them.
    auto *loaded =
        static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(p_.Protocols().Find(driver->handle, EFI_LOADED_IMAGE_PROTOCOL_GUID));
    ASSERT_NE(loaded, nullptr) << "a started driver stays resident";
    EXPECT_EQ(loaded->LoadOptions, nullptr);
    EXPECT_EQ(loaded->LoadOptionsSize, 0u);
  });
  EXPECT_EQ(seen_["drv"].loadOptions, optional);
  EXPECT_TRUE(seen_["drv2"].ran);
  EXPECT_TRUE(seen_["drv2"].loadOptions.empty()) << "no optional data, no load options";
  EXPECT_EQ(seen_["app"].loadOptions, optional);
}

TEST_F(DriverOptionsTest, OptionWhoseSizesDoNotAddUpIsSkipped) {
  Run([&] {
    Bytes pathRunsPast = FileOption(LOAD_OPTION_ACTIVE, u"\\drv.efi");
    // Byte 4 is the low byte of the path length. The option ends with its path, so 8 more bytes
    // reach beyond the data.
    pathRunsPast[4] = static_cast<uint8_t>(pathRunsPast[4] + 8);  // FilePathListLength past the end
    Bytes unterminated = FileOption(LOAD_OPTION_ACTIVE, u"\\drv.efi");
    // Eight bytes leave the 4 attribute bytes, the 2 length bytes and a single character of the
    // description.
    unterminated.resize(8);  // description without its NUL
    StoreDriver(1, pathRunsPast);
    StoreDriver(2, unterminated);
    StoreDriver(3, FileOption(LOAD_OPTION_ACTIVE, u"\\drv2.efi"));
    // The missing option and the two malformed ones all stand before the good one, so reaching
    // Driver0003 shows that each of them is passed over.
    SetOrder(u"DriverOrder", {1, 4, 2, 3});  // Driver0004 does not exist
    ProcessDriverOptions();
    EXPECT_EQ(RecordFor("drv.efi"), nullptr);
  });
  EXPECT_FALSE(seen_["drv"].ran);
  EXPECT_TRUE(seen_["drv2"].ran) << "the options after a bad one still run";
}

TEST_F(DriverOptionsTest, ForceReconnectDisconnectsEveryStartupHandleOnceAfterTheLastDriver) {
  struct Case {
    const char *name;
    const char16_t *reconnecting;  // the file of the option with LOAD_OPTION_FORCE_RECONNECT
    bool reconnects;
  };
  // A reconnect needs both the attribute and a successful start. The failing driver has the
  // attribute set and still causes none.
  const Case cases[] = {{"started driver asks", u"\\drv.efi", true},
                        {"failed driver asks", u"\\fail.efi", false},
                        {"nobody asks", nullptr, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Run([&] {
      const uint32_t force = LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT;
      // Without a reconnecting file Driver0001 is not stored, though the order still lists it, and
      // it is skipped as a missing option.
      if (c.reconnecting != nullptr) StoreDriver(1, FileOption(force, c.reconnecting));
      StoreDriver(2, FileOption(LOAD_OPTION_ACTIVE, u"\\drv2.efi"));
      // The driver asking for the reconnect comes first, so a reconnect done at once would show up
      // before the second driver has started.
      SetOrder(u"DriverOrder", {1, 2});
      UINTN count = 0;
      EFI_HANDLE *handles = nullptr;
      // The handles present now are recorded as the startup handles. The reconnect works from this
      // list, which gives the test an exact count to expect.
      ASSERT_EQ(p_.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
      State().StartupHandleCount = count;
      State().StartupHandles = handles;

      // Entries before this mark come from connecting the machine and must not be counted.
      const size_t mark = p_.Trace().size();
      ProcessDriverOptions();
      std::map<std::string, unsigned> disconnects;
      // The largest value stands for no disconnect seen yet, so the first one found always
      // replaces it.
      size_t lastStart = 0, firstDisconnect = SIZE_MAX;
      for (size_t i = mark; i < p_.Trace().size(); ++i) {
        const sim::TraceEntry &e = p_.Trace()[i];
        // Later entries overwrite earlier ones, which leaves the position at which the last driver
        // returned.
        if (e.service == "StartImage returned") lastStart = i;
        if (e.service == "DisconnectController") {
          ++disconnects[e.detail];
          firstDisconnect = std::min(firstDisconnect, i);
        }
      }
      if (!c.reconnects) {
        EXPECT_TRUE(disconnects.empty());
        // This leaves the lambda alone, so the reboot after Run still takes place.
        return;
      }
      EXPECT_EQ(disconnects.size(), count) << "every startup handle";
      for (auto &[handle, n] : disconnects) EXPECT_EQ(n, 1u) << handle;
      EXPECT_GT(firstDisconnect, lastStart) << "only after the last driver has run";
    });
    machine_.Reboot();
  }
}

}  // namespace
