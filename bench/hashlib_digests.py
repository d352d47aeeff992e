#!/usr/bin/env python3
"""What a user might write instead of --digests: the whole image's digests
with Python's zlib and hashlib, each on a thread of its own that reads the
file itself in 4 MiB pieces (both release the GIL while they hash).

Usage: hashlib_digests.py IMAGE [LIST]   (LIST as --digests takes it;
crc32,md5,sha1 by default). Prints the digests' hex in LIST's order."""

import hashlib
import sys
import threading
import zlib

CHUNK = 4 << 20


class crc32:
    def __init__(self):
        self.value = 0

    def update(self, data):
        self.value = zlib.crc32(data, self.value)

    def hexdigest(self):
        return "%08x" % self.value


def digest_file(path, hash_object):
    with open(path, "rb", buffering=0) as image:
        while data := image.read(CHUNK):
            hash_object.update(data)


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    names = (sys.argv[2] if len(sys.argv) == 3 else "crc32,md5,sha1").split(",")
    hashes = [crc32() if name == "crc32" else hashlib.new(name) for name in names]
    threads = [threading.Thread(target=digest_file, args=(sys.argv[1], h)) for h in hashes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(*(h.hexdigest() for h in hashes))


main()
