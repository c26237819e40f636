// Writes a small x64 EFI application to stand for an operating system's
// loader on the example platforms' disks. The text given on the command line
// becomes part of the image, so every loader has its own bytes (and its own
// Authenticode digest).
//
//   make_example_loader OUTPUT TEXT
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sim/image/pe_builder.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: make_example_loader OUTPUT TEXT\n";
    return 2;
  }
  std::vector<uint8_t> code(64, 0xCC);
  code[0] = 0x31;  // xor eax, eax; ret: returns EFI_SUCCESS if it were ever run
  code[1] = 0xC0;
  code[2] = 0xC3;
  std::string text = argv[2];
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  std::vector<uint8_t> image =
      sim::PeBuilder()
          .Subsystem(EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION)
          .AddSection(".text", code, EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ)
          .AddSection(".data", data)
          .ComputeChecksum()
          .Build();
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::cerr << "make_example_loader: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
