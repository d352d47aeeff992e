"""Files for the end-to-end tests: block tables, the hash tables that hashlib
says they should give, scratch folders to run the programs in, and how to
run them where they were built for another system (Windows, under wine)."""

import hashlib
import mmap
import os
import sys
import shlex
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

# Set by the build: the emulator of a cross build, and the system built for.
RUNNER = shlex.split(os.environ.get("QUORVEL_RUNNER", ""))
ON_WINDOWS = os.environ.get("QUORVEL_TARGET") == "Windows"

# How --version names each SHA-1 backend that the build may take.
SHA1_LIBRARY = {"mbedtls": b"mbed TLS", "openssl": b"OpenSSL", "cng": b"Windows CNG"}


def command(binary, *args):
    """The command line that runs binary with args, through the runner if there is one."""
    return [*RUNNER, binary, *args]


# The file names of the programs under test (a copy elsewhere counts), and
# the last run of one, which a failing assertion shows.
_PROGRAMS = set()
_last_run = [None]


def under_test(*programs):
    """Names the programs, by their paths, whose runs a failing assertion shows."""
    _PROGRAMS.update(os.path.basename(os.fsdecode(p)) for p in programs if p)


class Popen(subprocess.Popen):
    """subprocess.Popen that keeps, for a failing assertion, how a run of a
    program under test ended: its exit status, and its standard error where
    the test took it through communicate()."""

    def __init__(self, args, *rest, **kw):
        super().__init__(args, *rest, **kw)
        self._line = [os.fsdecode(a) for a in ([args] if isinstance(args, (str, bytes)) else args)]
        self._shown = any(os.path.basename(a) in _PROGRAMS for a in self._line)
        self._ended = None

    def wait(self, timeout=None):
        status = super().wait(timeout)
        if self._shown and self._ended is None:
            self._ended = _last_run[0] = (self._line, status, None)
        return status

    def communicate(self, input=None, timeout=None):
        stdout, stderr = super().communicate(input, timeout)
        # Only over this run's own record: a later run stays the last.
        if self._shown and _last_run[0] is self._ended:
            self._ended = _last_run[0] = (self._line, self.returncode, stderr)
        return stdout, stderr


def run(args, *, input=None, capture_output=False, timeout=None, check=False, **kw):
    """subprocess.run, through Popen above."""
    if capture_output:
        kw["stdout"] = kw["stderr"] = subprocess.PIPE
    if input is not None:
        kw["stdin"] = subprocess.PIPE
    with Popen(args, **kw) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except BaseException:
            process.kill()
            raise
    if check and process.returncode:
        raise subprocess.CalledProcessError(process.returncode, args, stdout, stderr)
    return subprocess.CompletedProcess(args, process.returncode, stdout, stderr)


def last_run_text():
    if _last_run[0] is None:
        return ""
    line, status, stderr = _last_run[0]
    if stderr is None:
        shown = "not taken by the test"
    else:
        text = os.fsdecode(stderr) if isinstance(stderr, bytes) else stderr
        shown = repr(text[-4000:]) if len(text) <= 4000 else "...%r" % text[-4000:]
    shown_line = shlex.join(line)
    if len(shown_line) > 4000:  # a command line made long on purpose
        shown_line = shown_line[:4000] + "... (%d characters)" % len(shown_line)
    return "last run: %s\nexit status %d, stderr: %s" % (shown_line, status, shown)


class run_failure(AssertionError):
    """A failed assertion, with how the last run of a program under test
    ended: an empty output alone does not tell a crash, a lost write or a
    runner's own failure apart."""

    def __init__(self, message=None, *rest):
        shown = last_run_text()
        super().__init__(message if not shown else "%s\n%s" % (message, shown), *rest)


class e2e_case(unittest.TestCase):
    """The end-to-end tests' base: a failure shows the last run of a program
    under test in the same test."""
    failureException = run_failure

    def setUp(self):
        _last_run[0] = None

    def assert_ran(self, result, status, stderr=b""):
        """The run's exit status and standard error, where its output is checked apart."""
        self.assertEqual((result.returncode, result.stderr), (status, stderr))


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
# Set by the build when the binary carries a sanitizer.
SANITIZED = os.environ.get("QUORVEL_SANITIZED", "") not in ("", "OFF", "off", "0")


def faulty_reads(path, ranges=(), slow_ms=0):
    """The environment of a run whose positioned reads of path fail with EIO
    where they touch any of ranges ((start, end) pairs, end excluded), and
    each take slow_ms at least."""
    return dict(os.environ, LD_PRELOAD=FAULTY_READS, QUORVEL_FAULTY_FILE=path,
                QUORVEL_FAULTY_RANGES=",".join("%d-%d" % r for r in ranges), QUORVEL_SLOW_READS_MS=str(slow_ms),
                # AddressSanitizer wants to come first; it does, but for this library.
                ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))


def changed_while_read(args, folder, name, change, slow_ms=200, env=None):
    """Runs args in folder with every positioned read of name taking slow_ms,
    and calls change(path) once the run has had the file open for a few reads'
    time. Gives the finished process's (status, stdout, stderr)."""
    path = os.path.join(folder.path, name)
    process = Popen(args, cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(faulty_reads(path, slow_ms=slow_ms), **(env or {})))
    try:
        if wait_until_open(process, name):
            time.sleep(3 * slow_ms / 1000)
            change(path)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode, stdout, stderr


# How an image changes while it is read: cut short, grown, or rewritten in
# place with its size kept.
def cut_to(size):
    return lambda path: os.truncate(path, size)


def grown_by(data):
    def grow(path):
        with open(path, "ab") as file:
            file.write(data)
    return grow


def rewritten_at(offset, data):
    def rewrite(path):
        with open(path, "r+b") as file:
            file.seek(offset)
            file.write(data)
    return rewrite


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


def refused_as_the_image(case, program, options, files, refusal):
    """Runs program with options and "-", standard input, as the image, in a
    folder of files (iso.dat among them) with a symbolic link (soft) and a
    hard one (hard) to iso.dat: "$1" in options is the output named, iso.dat
    or a link to it, and standard input comes through each redirect that
    hands iso.dat over, for reading or for both, by its name or a link's.
    Each run, a subtest, must be refused (refusal % the output's name, exit
    status 2) and leave the folder as it was."""
    cases = [("iso.dat", "<iso.dat"), ("iso.dat", "0<>iso.dat"), ("soft", "<iso.dat"), ("hard", "<iso.dat"),
             ("iso.dat", "<soft"), ("hard", "0<>soft")]
    for name, redirect in cases:
        with case.subTest(name=name, redirect=redirect):
            with scratch_folder(files) as folder:
                os.symlink("iso.dat", folder.file("soft"))
                os.link(folder.file("iso.dat"), folder.file("hard"))
                result = run(["bash", "-c", 'exec "$0" %s - %s' % (options, redirect), program, name],
                             cwd=folder.path, capture_output=True, timeout=60)
                case.assertEqual((result.stdout, result.returncode, result.stderr),
                                 (b"", 2, refusal % name.encode()))
                case.assertEqual(folder.read("iso.dat"), files["iso.dat"])
                case.assertEqual(folder.names(), set(files) | {"soft", "hard"})


def resident_share(path):
    """What share of path's pages the page cache holds (mincore, through
    ctypes), or None where this system can't tell."""
    if not sys.platform.startswith("linux"):
        return None
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    size = os.path.getsize(path)
    pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
    with open(path, "rb") as f:
        at = libc.mmap(None, size, 0, mmap.MAP_SHARED, f.fileno(), 0)
        if at in (None, ctypes.c_void_p(-1).value):
            return None
        try:
            vector = ctypes.create_string_buffer(pages)
            if libc.mincore(at, size, vector) != 0:
                return None
            return sum(byte & 1 for byte in vector.raw[:pages]) / pages
        finally:
            libc.munmap(at, size)


# Off in the build of the portable fallbacks, which can't tell what of a
# file is in memory (nor a file in memory).
FEATURE_CHECKS = os.environ.get("QUORVEL_FEATURE_CHECKS", "ON") not in ("", "OFF", "off", "0")
# Whether the programs can tell a cold image, which they read front to back:
# not on Windows, whose cache says nothing of a file to a process.
TELLS_COLD = FEATURE_CHECKS and not ON_WINDOWS


def evicted(path):
    """Drops path's pages from the page cache, as after a reboot; gives
    whether they went (not on a file system in memory, say)."""
    if not hasattr(os, "posix_fadvise"):
        return False
    with open(path, "rb+") as f:
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    share = resident_share(path)
    return share is not None and share < 0.1


def hex_digests(data):
    return {"crc32": "%08x" % zlib.crc32(data), "md5": hashlib.md5(data).hexdigest(),
            "sha1": hashlib.sha1(data).hexdigest(), "sha256": hashlib.sha256(data).hexdigest()}


def dat_text(name, games, doctype=""):
    """A DAT of games: (game name, [rom attributes]), the values written as
    given (entities and all)."""
    roms = "".join('\t<game name="%s">\n%s\t</game>\n' % (game, "".join(
        "\t\t<rom %s/>\n" % " ".join('%s="%s"' % item for item in rom.items()) for rom in entries))
        for game, entries in games)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n%s<datafile>\n\t<header>\n\t\t<name>%s</name>\n\t</header>\n'
            '%s</datafile>\n' % (doctype, name, roms)).encode()


def rom_of(data, name, digests=("crc", "md5", "sha1"), upper=False, **more):
    values = hex_digests(data)
    rom = {"name": name, "size": str(len(data))}
    for key in digests:
        value = values[{"crc": "crc32"}.get(key, key)]
        rom[key] = value.upper() if upper else value
    rom.update(more)
    return rom
