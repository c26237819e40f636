// Seeds for the HOB list and firmware volume fuzz targets, taken from real
// platforms: each scenario given is built as bootsim builds it, and its HOB
// list (in the HOB target's input form) and its firmware volumes are written.
//
//   dump_seeds OUT_DIR scenario.toml...   # OUT_DIR/hob_list/*, OUT_DIR/firmware_volume/*
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "sim/scenario/scenario.h"
#include "uefi/hob.h"

namespace {

namespace fs = std::filesystem;

EFI_STATUS EFIAPI NotStarted(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

void Write(const fs::path &path, std::span<const uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Record(std::vector<uint8_t> &out, uint8_t kind, std::span<const uint8_t> body) {
  out.push_back(kind);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::cerr << "usage: dump_seeds OUT_DIR scenario.toml...\n";
    return 2;
  }
  const fs::path out = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string error;
    auto scenario = sim::scenario::LoadScenarioFile(argv[i], &error);
    if (!scenario) {
      std::cerr << "dump_seeds: " << error << "\n";
      return 1;
    }
    sim::machine::Machine machine(*scenario);
    for (const auto &fv : scenario->volumes)
      for (const auto &f : fv.files)
        if (f.behaviour && f.behaviour->kind == sim::scenario::BehaviourSpec::Kind::Entry)
          machine.AddEntryPoint(f.behaviour->entry, NotStarted);
    if (!machine.Build(&error)) {
      std::cerr << "dump_seeds: " << argv[i] << ": " << error << "\n";
      return 1;
    }
    // A boot that runs nothing: the HOB list and the volumes as every boot
    // starts with them.
    machine.RunBoot([] {});
    sim::Platform &platform = machine.Platform();
    const std::string name = fs::path(argv[i]).stem().string();
    std::span<const uint8_t> list = platform.Hobs()->Bytes();
    // Boot mode and flags (Secure Boot on, bootselect started), then every
    // HOB after the handoff HOB the target's builder makes itself.
    EFI_HOB_HANDOFF_INFO_TABLE handoff;
    std::memcpy(&handoff, list.data(), sizeof handoff);
    std::vector<uint8_t> seed{static_cast<uint8_t>(handoff.BootMode), 3};
    int volume = 0;
    for (size_t at = handoff.Header.HobLength; at + sizeof(EFI_HOB_GENERIC_HEADER) <= list.size();) {
      EFI_HOB_GENERIC_HEADER header;
      std::memcpy(&header, list.data() + at, sizeof header);
      if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength < sizeof header) break;
      std::span<const uint8_t> body = list.subspan(at + sizeof header, header.HobLength - sizeof header);
      if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
        Record(seed, 3, body);
      } else {
        std::vector<uint8_t> typed{static_cast<uint8_t>(header.HobType), static_cast<uint8_t>(header.HobType >> 8)};
        typed.insert(typed.end(), body.begin(), body.end());
        Record(seed, 0, typed);
      }
      if (header.HobType == EFI_HOB_TYPE_FV) {
        EFI_HOB_FIRMWARE_VOLUME fv;
        std::memcpy(&fv, list.data() + at, sizeof fv);
        // The volume lives in this process at the address the HOB names.
        Write(out / "firmware_volume" / (name + "-" + std::to_string(volume++) + ".fv"),
              {reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(fv.BaseAddress)),
               static_cast<size_t>(fv.Length)});
      }
      at += header.HobLength;
    }
    Write(out / "hob_list" / (name + ".hobs"), seed);
  }
  return 0;
}
