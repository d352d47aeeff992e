#!/usr/bin/env python3
"""What a user might write instead of quorvel-check --images for one image:
its digests with Python's hashlib and zlib's CRC-32, a thread for each
digest, each reading the file itself in 1 MiB reads (hashlib and zlib let go
of the interpreter's lock while they hash a large buffer, so the threads run
side by side).

Usage: hashlib_digests.py IMAGE [LIST]   (LIST: crc32, md5, sha1, sha256,
comma-separated; crc32,md5,sha1 by default)
Prints a line NAME HEX for each digest, in LIST's order.
"""

import hashlib
import sys
import threading
import zlib

CHUNK = 1 << 20


def digest(path, name, results):
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    crc = 0
    hash = None if name == "crc32" else hashlib.new(name)
    with open(path, "rb", buffering=0) as f:
        while True:
            got = f.readinto(buffer)
            if not got:
                break
            if hash is None:
                crc = zlib.crc32(view[:got], crc)
            else:
                hash.update(view[:got])
    results[name] = "%08x" % crc if hash is None else hash.hexdigest()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: hashlib_digests.py IMAGE [LIST]")
    names = (sys.argv[2] if len(sys.argv) == 3 else "crc32,md5,sha1").split(",")
    unknown = set(names) - {"crc32", "md5", "sha1", "sha256"}
    if unknown:
        sys.exit("unknown digests: %s" % ", ".join(sorted(unknown)))
    results = {}
    threads = [threading.Thread(target=digest, args=(sys.argv[1], name, results)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if len(results) != len(names):
        sys.exit("a digest's thread failed")
    for name in names:
        print(name, results[name])


if __name__ == "__main__":
    main()
