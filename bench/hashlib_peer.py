#!/usr/bin/env python3
"""What a user might write instead of quorvel: the same final.dat from
table.dat and iso.dat in the current folder, with Python's hashlib."""

import hashlib
import os
import struct

with open("table.dat", "rb") as table, open("iso.dat", "rb") as image, open("final.dat", "wb") as final:
    records = table.read()
    fd = image.fileno()
    for at in range(0, len(records) - 31, 32):
        offset, length = struct.unpack_from("<IH", records, at)
        block = os.pread(fd, length, offset)
        if len(block) != length:
            raise SystemExit("record %d reaches past the end of iso.dat" % (at // 32))
        final.write(records[at:at + 6] + b"\x01\x00" + hashlib.sha1(block).digest()[:16] + bytes(8))
