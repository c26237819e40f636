#!/usr/bin/env python3
"""Writes the "db" contents for the firmware test run: one EFI_SIGNATURE_LIST
of EFI_CERT_SHA256 entries holding the Authenticode SHA-256 digest of each
PE image named on the command line.

usage: make_db.py OUTPUT IMAGE...
"""
import hashlib
import struct
import sys
import uuid

EFI_CERT_SHA256_GUID = uuid.UUID("C1C41626-504C-4092-ACA9-41F936934328")
# Owner of the entries: any GUID will do; this one names the test run.
OWNER_GUID = uuid.UUID("6D1B0F5E-3C2A-4E7B-9A41-2F8C5D7E9B11")


def authenticode_sha256(data: bytes) -> bytes:
    """The Authenticode digest: the image without its checksum, its
    certificate-table directory entry and the certificate table, with the
    sections in file order."""
    if data[:2] != b"MZ":
        raise ValueError("not an MZ image")
    pe = struct.unpack_from("<I", data, 60)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    sections, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    if magic == 0x20B:
        rva_count_at, dirs_at = opt + 108, opt + 112
    elif magic == 0x10B:
        rva_count_at, dirs_at = opt + 92, opt + 96
    else:
        raise ValueError("unknown optional header magic")
    size_of_headers, = struct.unpack_from("<I", data, opt + 60)
    rva_count, = struct.unpack_from("<I", data, rva_count_at)
    checksum_at = opt + 64
    h = hashlib.sha256()
    h.update(data[:checksum_at])
    cert_size = 0
    if rva_count > 4:
        cert_entry = dirs_at + 4 * 8
        cert_size = struct.unpack_from("<I", data, cert_entry + 4)[0]
        h.update(data[checksum_at + 4:cert_entry])
        h.update(data[cert_entry + 8:size_of_headers])
    else:
        h.update(data[checksum_at + 4:size_of_headers])
    hashed = size_of_headers
    table = opt + optional_size
    headers = []
    for i in range(sections):
        raw_size, raw_ptr = struct.unpack_from("<II", data, table + 40 * i + 16)
        headers.append((raw_ptr, raw_size))
    for raw_ptr, raw_size in sorted(headers, key=lambda s: s[0]):
        if raw_size == 0:
            continue
        h.update(data[raw_ptr:raw_ptr + raw_size])
        hashed += raw_size
    if len(data) > hashed + cert_size:
        h.update(data[hashed:len(data) - cert_size])
    return h.digest()


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    entries = b""
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            digest = authenticode_sha256(f.read())
        print(f"db: {path} sha256={digest.hex()}")
        entries += OWNER_GUID.bytes_le + digest
    entry_size = 16 + 32
    header = EFI_CERT_SHA256_GUID.bytes_le + struct.pack("<III", 28 + len(entries), 0, entry_size)
    with open(sys.argv[1], "wb") as f:
        f.write(header + entries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
