#!/usr/bin/env python3
"""scripts/check-layers on a small planted tree: every pattern it must find is
found at its line, and the look-alikes that are allowed are not reported."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

PLANTED = {
    ".gitignore": "build/\n",
    "bootselect/shared.cpp": """#include "common/top_level.inl"
namespace bootselect {
#include "common/services.inl"
#include "common/services.h"
}  // namespace bootselect
namespace outer::inner {
void F() {}
#include "nested.inl"
}  // namespace outer::inner
// namespace x { #include "in_a_comment.inl" }
""",
    "bootselect/areas.h": """inline constexpr UINTN FwAreaNameOffset = 0;
inline constexpr UINT32 FW_AREA_TRUSTED = 0x200;
inline constexpr EFI_GUID FirmwareAreaTableGuid = MakeGuid("00781CA1-5DE3-405F-ABB8-379C3C076984");
inline constexpr UINTN PoolCount = 3;
""",
    "include/zynboot/firmware_areas.h": """inline constexpr UINTN FwAreaNameOffset = 0;
namespace zynboot {
#include "contract_part.h"
}
""",
    "tests/x/tables.cpp": """// The firmware area table as the platform leaves it.
Bytes AreaBytes() {
  Bytes data(16, 0);
  std::memcpy(data.data() + 4, &size, 4);
  uint32_t Stride = 48;
  return data;
}

Bytes Unrelated() {
  std::memcpy(data.data() + 4, &size, 4);
  return data;
}

EFI_BOOT_SERVICES gPool{};
void Setup() {
  gPool.AllocatePool = Allocate;
  gPool.FreePool = Free;
}
EFI_BOOT_SERVICES full{};
void SetupFull() {
  full.AllocatePool = Allocate;
  full.FreePool = Free;
  full.LocateProtocol = Locate;
}
void Patch(EFI_BOOT_SERVICES *bs) { bs->AllocatePool = Fail; }
EFI_BOOT_SERVICES designated{.AllocatePool = Allocate, .FreePool = Free};
EFI_STATUS EFIAPI MallocPool(EFI_MEMORY_TYPE, UINTN size, void **buffer);
""",
    "common/old_services.inl": "\n",
    "sim/core/boot_services_table.cpp": "EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);\n",
    "common/host/host_pool.cpp": """EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, void **buffer);
EFI_BOOT_SERVICES gPool{};
void Setup() {
  gPool.AllocatePool = Allocate;
  gPool.FreePool = Free;
}
""",
    "bootselect/listed.cpp": "\n",
    "sim/unlinked.cpp": "namespace imageauth { int G(); }\nnamespace sim { int F() { return imageauth::G(); } }\n",
    "imageauth/g.cpp": "namespace imageauth { int G() { return 1; } }\n",
    "tools/linked.cpp": "namespace imageauth { int G(); }\nnamespace bootsim { int H() { return imageauth::G(); } }\n",
    "tools/stray.cpp": "void Stray() {}\n",
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(planted CXX)
add_library(unlinked STATIC sim/unlinked.cpp)
add_library(g STATIC imageauth/g.cpp)
add_library(linked STATIC tools/linked.cpp)
target_link_libraries(linked PRIVATE g)
# Named, not compiled: their text is what is checked.
set(PLANTED_SOURCES bootselect/listed.cpp tests/x/tables.cpp common/host/host_pool.cpp sim/core/boot_services_table.cpp)
""",
}

EXPECTED = {
    ("bootselect/shared.cpp", 1, "inl-include"),
    ("common/old_services.inl", 1, "inl-file"),
    ("tests/x/tables.cpp", 27, "pool-function"),
    ("bootselect/shared.cpp", 3, "inl-in-namespace"),
    ("bootselect/shared.cpp", 8, "inl-in-namespace"),
    ("bootselect/areas.h", 1, "area-layout"),
    ("bootselect/areas.h", 2, "area-layout"),
    ("bootselect/areas.h", 3, "area-layout"),
    ("tests/x/tables.cpp", 4, "area-layout"),
    ("tests/x/tables.cpp", 5, "area-layout"),
    ("tests/x/tables.cpp", 16, "pool-only-table"),
    ("tests/x/tables.cpp", 26, "pool-only-table"),
    ("bootselect/shared.cpp", 1, "unlisted-source"),
    ("tools/stray.cpp", 1, "unlisted-source"),
    ("libunlinked.a", 0, "undefined-symbol"),
}


def parse(output):
    found = set()
    for line in output.splitlines():
        parts = line.split(": ", 2)
        if len(parts) < 2 or line.startswith("check-layers:"):
            continue
        where = parts[0].split(":")
        path = os.path.basename(where[0]) if where[0].endswith(".a") else where[0]
        found.add((path, int(where[1]) if len(where) > 1 else 0, parts[1]))
    return found


class PlantedTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = cls.tmp.name
        for path, text in PLANTED.items():
            os.makedirs(os.path.join(cls.tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(cls.tree, path), "w") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q", cls.tree], check=True)
        subprocess.run(["git", "-C", cls.tree, "add", "-A"], check=True)
        cls.build = os.path.join(cls.tree, "build")
        subprocess.run(["cmake", "-S", cls.tree, "-B", cls.build, "-G", "Ninja"], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", cls.build], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, report_only=""):
        env = dict(os.environ, ZYN_LAYERS_REPORT_ONLY=report_only)
        env.pop("ZYN_HOST_POOL_HELPER", None)
        return subprocess.run([sys.executable, SCRIPT, "--root", self.tree, self.build], capture_output=True,
                              text=True, env=env)

    def test_finds_exactly_the_planted_patterns(self):
        run = self.check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        found = parse(run.stdout)
        self.assertEqual(found - EXPECTED, set(), "reported but not planted")
        self.assertEqual(EXPECTED - found, set(), "planted but not reported")

    def test_report_only_kinds_print_without_failing(self):
        every_kind = ",".join(sorted({kind for _, _, kind in EXPECTED}))
        run = self.check(every_kind)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(parse(run.stdout), EXPECTED)
        run = self.check(every_kind.replace("pool-function,", ""))
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
