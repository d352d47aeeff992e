#!/usr/bin/env python3
"""Writes the zipped and gzipped DATs that tests/dat_test.cpp reads, from
fixture.dat beside this script. Run it again where fixture.dat changes."""
import gzip
import io
import os
import random
import struct
import tarfile
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
dat = open(os.path.join(here, "fixture.dat"), "rb").read()
# A fixed time, so that the zips are the same bytes each time.
when = (2026, 12, 21, 0, 0, 0)


def write(name, members, method=zipfile.ZIP_DEFLATED):
    path = os.path.join(here, name)
    with zipfile.ZipFile(path, "w") as archive:
        for member, data in members:
            info = zipfile.ZipInfo(member, when)
            info.compress_type = method
            archive.writestr(info, data)
    return path


def patch_sizes(path, size):
    """Claims size as the uncompressed size of the zip's one member, in its
    local header and its central directory alike."""
    data = bytearray(open(path, "rb").read())
    struct.pack_into("<I", data, 22, size)  # local file header
    central = data.index(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, size)
    open(path, "wb").write(bytes(data))


write("one.zip", [("Fixture Discs.dat", dat)])
write("folder.zip", [("dats/", b""), ("dats/Fixture Discs.dat", dat)])
write("two.zip", [("Fixture Discs.dat", dat), ("Other Discs.dat", dat)])
write("empty.zip", [])
# The deflated data cut in its middle and its bytes from there on flipped: it
# fails to inflate, or its CRC fails.
path = write("damaged.zip", [("Fixture Discs.dat", dat)])
data = bytearray(open(path, "rb").read())
start = 30 + len("Fixture Discs.dat")
for k in range(start + 40, start + 80):
    data[k] ^= 0x5A
open(path, "wb").write(bytes(data))
# 2 GiB claimed: refused for its claim, nothing inflated.
patch_sizes(write("claims_2gib.zip", [("Fixture Discs.dat", dat)]), 2 << 30)
# 1.1 MB of data that claims 100 bytes, more than libarchive inflates in
# one go: the cap must hold on what is inflated, not on what the zip claims.
patch_sizes(write("claims_less.zip", [("big.dat", b"<!-- padding -->\n" * 65536)]), 100)
# Told by content, not by name: the DAT as a .txt beside a readme named .dat.
readme = b"These discs were made up for quorvel's tests.\n"
write("readme.zip", [("readme.dat", readme), ("Fixture Discs.txt", dat)])
write("texts.zip", [("readme.txt", readme), ("notes.txt", b"Nothing here is a DAT.\n")])
# A root that is no DAT's, then a deflated stream damaged well past the first
# bytes (its middle): refused for its root; had the member been unpacked
# whole, it would fail as damaged (tests/dat_test.cpp checks that it is).
path = write("root_then_damage.zip", [("list.xml", b"<catalog>\n<!-- " + b"padding " * (1 << 20) + b"-->\n</catalog>\n")])
data = bytearray(open(path, "rb").read())
middle = (30 + len("list.xml") + data.index(b"PK\x01\x02")) // 2
for k in range(middle, middle + 64):
    data[k] ^= 0x5A
open(path, "wb").write(bytes(data))
# A zip bomb of tiny entries: 8 MB of them from a few KB.
tiny = (b'<?xml version="1.0"?>\n<datafile>\n<game name="g">\n' +
        b'<rom name="a" size="1" crc="00000000"/>\n' * 200000 + b"</game>\n</datafile>\n")
write("tiny_entries.zip", [("tiny.dat", tiny)])


def gzipped(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(gzip.compress(data, mtime=0))


gzipped("fixture.dat.gz", dat)
archive = io.BytesIO()
with tarfile.open(fileobj=archive, mode="w", format=tarfile.USTAR_FORMAT) as tar:
    info = tarfile.TarInfo("Fixture Discs.dat")
    info.size = len(dat)
    info.mtime = 0
    tar.addfile(info, io.BytesIO(dat))
gzipped("fixture.tar.gz", archive.getvalue())
