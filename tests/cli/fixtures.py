"""Files for the end-to-end tests: block tables, the hash tables that hashlib
says they should give, scratch folders to run the programs in, and how to
run them where they were built for another system (Windows, under wine)."""

import hashlib
import os
import shlex
import struct
import tempfile
import time
import unittest

# Set by the build: the emulator of a cross build, and the system built for.
RUNNER = shlex.split(os.environ.get("QUORVEL_RUNNER", ""))
ON_WINDOWS = os.environ.get("QUORVEL_TARGET") == "Windows"

# How --version names each SHA-1 backend that the build may take.
SHA1_LIBRARY = {"mbedtls": b"mbed TLS", "openssl": b"OpenSSL", "cng": b"Windows CNG"}


def command(binary, *args):
    """The command line that runs binary with args, through the runner if there is one."""
    return [*RUNNER, binary, *args]


def posix_only(why):
    """Skips a test of something that only POSIX systems have."""
    return unittest.skipIf(ON_WINDOWS, "POSIX only: " + why)


# The system's own texts for the errors that the tests cause: the C
# library's, or (for the Windows build) wine's texts of Windows' messages.
_REASONS = {
    "not found": (b"No such file or directory", b"File not found."),
    "no folder": (b"No such file or directory", b"Path not found."),  # a folder on the way is missing
    "folder": (b"Is a directory", b"Access denied."),
    "denied": (b"Permission denied", b"Access denied."),
    "full": (b"No space left on device", b"Disk full."),
}


def sparse_tail(path, size=64 << 20):
    """Lengthens a file with a hole to size bytes: few blocks over a large
    image are read block by block, not from a map."""
    with open(path, "r+b") as f:
        f.truncate(size)


def written_zeros(path, size):
    """Makes a file of size zero bytes, every one written: an image that may be
    mapped, where a hole's pages would be allocated by a read through a map."""
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(bytes(1 << 20))
        f.write(bytes(size & ((1 << 20) - 1)))


def wait_until_held(strace_process, ready=lambda: True, held_in=None, timeout=30):
    """Waits until the program that strace runs is held in a delayed call: it
    stays stopped by strace (which stops it only at the calls it traces) for
    two looks in a row once ready() holds. strace also stops it briefly at
    each thread it starts, and a loaded machine can stretch those stops over
    both looks: held_in(fields), given the fields of the stopped thread's
    /proc/PID/syscall and its pid, tells the delayed call from those. Gives
    its pid, or None."""
    held = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.05)
        try:
            with open("/proc/%d/task/%d/children" % (strace_process.pid, strace_process.pid)) as f:
                children = f.read().split()
            if not children or not ready():
                continue
            with open("/proc/%s/status" % children[0]) as f:
                stopped = any(line.startswith("State:\tt") for line in f)
            if stopped and held_in is not None:
                with open("/proc/%s/syscall" % children[0]) as f:
                    stopped = held_in(f.read().split(), children[0])
        except OSError:
            continue
        held = held + 1 if stopped else 0
        if held == 2:
            return int(children[0])
    return None


def on_file(name_fragment, argument=0):
    """For wait_until_held: a call whose argument'th argument is a descriptor
    of a file whose path contains name_fragment."""
    def held_in(fields, pid):
        if len(fields) < argument + 2 or not fields[0].isdigit():
            return False
        try:
            return name_fragment in os.readlink("/proc/%s/fd/%d" % (pid, int(fields[argument + 1], 16)))
        except (OSError, ValueError):
            return False
    return held_in


def in_an_injected_error(fields, pid):
    """For wait_until_held: a call that strace fails on purpose, which it has
    turned into no call (-1) before it holds it."""
    return fields[:1] == ["-1"]


def holds_open(pid, name):
    """Whether the process has a file called name open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.path.basename(os.readlink("/proc/%d/fd/%s" % (pid, fd))) == name:
                return True
        except OSError:
            continue
    return False


def wait_until_open(process, name, timeout=30):
    """Waits until process has a file called name open: by then it has taken
    over its interrupts, which a loaded machine can delay well past any
    fixed wait. Gives whether it got there."""
    deadline = time.monotonic() + timeout
    while not holds_open(process.pid, name):
        if time.monotonic() > deadline or process.poll() is not None:
            return False
        time.sleep(0.01)
    return True


# The library that makes reads of chosen bytes fail (tests/posix/faulty_reads.cpp).
FAULTY_READS = os.environ.get("QUORVEL_FAULTY_READS", "")


def faulty_reads(path, ranges=(), slow_ms=0):
    """The environment of a run whose positioned reads of path fail with EIO
    where they touch any of ranges ((start, end) pairs, end excluded), and
    each take slow_ms at least."""
    return dict(os.environ, LD_PRELOAD=FAULTY_READS, QUORVEL_FAULTY_FILE=path,
                QUORVEL_FAULTY_RANGES=",".join("%d-%d" % r for r in ranges), QUORVEL_SLOW_READS_MS=str(slow_ms),
                # AddressSanitizer wants to come first; it does, but for this library.
                ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))


def reason(name):
    return _REASONS[name][ON_WINDOWS]


def table_record(offset, length, filler=b"\0"):
    """One 32-byte block-table record; bytes 6 to 31 are filler."""
    return struct.pack("<IH", offset, length) + (filler * 26)[:26]


def table_of(blocks, tail=b"", filler=b"\0"):
    return b"".join(table_record(o, n, filler) for o, n in blocks) + tail


def expected_record(offset, length, block):
    assert len(block) == length
    return struct.pack("<IH", offset, length) + b"\x01\x00" + hashlib.sha1(block).digest()[:16] + bytes(8)


def expected_final(image, blocks):
    return b"".join(expected_record(o, n, image[o:o + n]) for o, n in blocks)


class scratch_folder:
    """A temporary working folder holding the given files, in the folder where
    (the system's temporary folder by default)."""

    def __init__(self, files, where=None):
        self.files = files
        self.where = where

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-test-", dir=self.where)
        self.path = self.tmp.name
        for name, content in self.files.items():
            with open(self.file(name), "wb") as f:
                f.write(content)
        return self

    def __exit__(self, *exc):
        self.tmp.cleanup()

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def names(self):
        return set(os.listdir(self.path))
