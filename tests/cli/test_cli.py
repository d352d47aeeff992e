#!/usr/bin/env python3
"""End-to-end tests of the quorvel binary.

Each test runs the binary in a scratch folder and checks its exact standard
output, its exit status and the bytes of final.dat. Expected digests come
from Python's hashlib, independent of the tool's own SHA-1.

The build of another system runs under its runner (fixtures.RUNNER); tests of
what only POSIX systems have are skipped there, and that system's own follow.

Usage: test_cli.py [unittest options] PATH_TO_QUORVEL
"""

import fcntl
import hashlib
import os
import pty
import random
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import xml.etree.ElementTree

from fixtures import (FAULTY_READS, FEATURE_CHECKS, SANITIZED, SHA1_LIBRARY, ON_WINDOWS, RUNNER, TELLS_COLD, Popen, command,
                      e2e_case, evicted, expected_final, expected_record, faulty_reads, in_an_injected_error, on_file,
                      posix_only, reason, refused_as_the_image, run, scratch_folder, sparse_tail, table_of, under_test,
                      wait_until_held, wait_until_open, written_zeros)
from memory_cgroups import entering, memory_cgroup

QUORVEL = os.path.abspath(sys.argv.pop())
under_test(QUORVEL)

# The CPUs that the tests may use (taskset would widen a narrower set) for a
# run on all of them, and the one or two of them for a run on one or two,
# picked by the test process's pid: suites side by side (ctest -j, builds)
# would otherwise all queue on CPU 0.
_CPUS = sorted(os.sched_getaffinity(0))
ALL_CPUS = ",".join(str(cpu) for cpu in _CPUS)
ONE_CPU = str(_CPUS[os.getpid() % len(_CPUS)])
TWO_CPUS = ",".join(sorted({str(_CPUS[(os.getpid() + i) % len(_CPUS)]) for i in range(2)}))

BANNER = b"*" * 40 + b"\nquorvel - va1devavov hash table creator.\n" + b"*" * 40 + b"\n\n"
INPUTS = {"table.dat", "iso.dat"}
# A hash table of its own, which a run that names it may replace.
OLD_FINAL = b"".join(expected_record(i, 1, b"%c" % i) for i in range(7))


def size_lines(table_size):
    return b"Table Size: 0x%08x\nBlock count: 0x%08x\n" % (table_size, table_size // 32)


def success_output(table_size):
    return BANNER + size_lines(table_size) + b"Open ISO"


def after_open_iso(table_size, error):
    """Output of a run that failed once the record loop had started."""
    return success_output(table_size) + b"\nERROR: " + error + b"\n"


# Windows' exit status of a run ended by Ctrl-C (STATUS_CONTROL_C_EXIT), as
# wine hands its low byte on.
INTERRUPTED_STATUS = 0xC000013A & 0xFF

NOBODY = 65534
_unprivileged_copy = []


def unprivileged_binary():
    """A copy of the binary that nobody may run, whatever the modes above the build folder."""
    if not _unprivileged_copy:
        folder = tempfile.mkdtemp(prefix="quorvel-bin-")
        os.chmod(folder, 0o755)
        _unprivileged_copy.append(shutil.copy(QUORVEL, folder))
    return _unprivileged_copy[0]


def run_quorvel(folder, *args, limits=None, umask=None, stdout=subprocess.PIPE, unprivileged=False, cpus=None,
                env=None):
    """Runs the tool in folder; unprivileged runs it as nobody when the tests run as root,
    for whom no file mode is a barrier; cpus (a taskset list) limits the CPUs it may use."""
    def prepare():
        if unprivileged and os.geteuid() == 0:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        if umask is not None:
            os.umask(umask)
        for which, value in (limits or {}).items():
            resource.setrlimit(which, (value, value))

    binary = unprivileged_binary() if unprivileged and os.geteuid() == 0 else QUORVEL
    line = command(binary, *args)
    if cpus is not None:
        line = ["taskset", "-c", cpus, *line]
    return run(line, cwd=folder.path, stdout=stdout,
                          stderr=subprocess.PIPE, preexec_fn=prepare, timeout=120, env=env)


def error_lines(stdout):
    """The ERROR lines of a run's standard output, which standard error also
    shows where it is another file (as a test's two pipes are)."""
    return b"".join(line + b"\n" for line in stdout.split(b"\n") if line.startswith(b"ERROR: "))


class quorvel_case(e2e_case):
    def assert_run(self, result, stdout, status, stderr=b""):
        """stderr: what standard error holds after the error lines."""
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stderr, error_lines(stdout) + stderr)

    def assert_run_error(self, result, stderr, status=2):
        self.assertEqual((result.stdout, result.returncode, result.stderr), (b"", status, stderr))

    def assert_untouched(self, folder, old_final=OLD_FINAL):
        """A failed run leaves the inputs and an earlier final.dat as they were, and nothing else."""
        if old_final is None:
            self.assertEqual(folder.names(), INPUTS & folder.names())
        else:
            self.assertEqual(folder.names() - INPUTS, {"final.dat"})
            self.assertEqual(folder.read("final.dat"), old_final)


class successful_runs(quorvel_case):
    def test_hashes_every_record_and_ignores_the_tail(self):
        image = random.Random(1).randbytes(70000)
        blocks = [(0, 3), (100, 0), (69999, 1), (5, 65535), (5, 65535), (4464, 65535), (70000, 0)]
        table = table_of(blocks, tail=b"7 bytes", filler=b"\xa5")
        self.assertEqual(len(table), 7 * 32 + 7)
        with scratch_folder({"table.dat": table, "iso.dat": image}) as folder:
            result = run_quorvel(folder)
            self.assert_run(result, success_output(len(table)), 0)
            self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))
            self.assertEqual(folder.names(), INPUTS | {"final.dat"})

    def test_close_blocks_in_any_order(self):
        # Blocks near each other are fetched together; each must still get its own bytes.
        rng = random.Random(2)
        image = rng.randbytes(300000)
        blocks = [(i * 2048, 2048) for i in range(100)]
        blocks += [(rng.randrange(0, 200000), rng.randrange(0, 3000)) for _ in range(500)]
        blocks += [(200000 + rng.randrange(0, 30000), rng.randrange(1, 70)) for _ in range(500)]
        blocks += [(300000 - 10, 10), (300000 - 65535, 65535), (0, 65535), (65535, 65535)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
            self.assert_run(run_quorvel(folder), success_output(len(blocks) * 32), 0)
            self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))

    def test_an_image_that_is_a_link_to_a_device(self):
        blocks = [(0, 100), (0xFFFFFFFF, 0xFFFF), (12345, 0)]
        with scratch_folder({"table.dat": table_of(blocks)}) as folder:
            os.symlink("/dev/zero", folder.file("iso.dat"))
            self.assert_run(run_quorvel(folder), success_output(96), 0)
            self.assertEqual(folder.read("final.dat"),
                             b"".join(expected_record(o, n, bytes(n)) for o, n in blocks))

    def test_size_lines_of_the_135_byte_example(self):
        image = bytes(range(256)) * 4
        table = table_of([(0, 16), (16, 16), (32, 16), (48, 16)], tail=bytes(7))
        with scratch_folder({"table.dat": table, "iso.dat": image}) as folder:
            result = run_quorvel(folder)
            self.assert_run(result, BANNER + b"Table Size: 0x00000087\nBlock count: 0x00000004\nOpen ISO", 0)
            self.assertEqual(len(folder.read("final.dat")), 128)

    def test_short_tables_replace_an_old_final_with_an_empty_one(self):
        # The empty hash table vouches for nothing: standard error says so,
        # but for -q, which prints nothing but errors.
        note = b"quorvel: table.dat holds no records: final.dat holds none either\n"
        for table, args, stdout, stderr in ((b"", [], success_output(0), note),
                                            (b"x" * 31, [], success_output(31), note),
                                            (b"x" * 31, ["-q"], b"", b"")):
            with self.subTest(table_size=len(table), args=args):
                with scratch_folder({"table.dat": table, "iso.dat": b"", "final.dat": OLD_FINAL}) as folder:
                    self.assert_run(run_quorvel(folder, *args), stdout, 0, stderr)
                    self.assertEqual(folder.read("final.dat"), b"")
                    self.assertEqual(folder.names(), INPUTS | {"final.dat"})

    def test_a_longer_final_from_an_earlier_run_is_replaced_not_extended(self):
        image = b"0123456789" * 10
        blocks = [(0, 10), (10, 10)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image, "final.dat": OLD_FINAL}) as folder:
            self.assert_run(run_quorvel(folder), success_output(64), 0)
            self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))

    def test_unread_record_bytes_never_reach_the_hash_table(self):
        image = b"abcdefgh" * 100
        blocks = [(1, 50), (0, 0), (7, 300)]
        outputs = []
        for filler in (b"\0", b"\xff", b"junk"):
            with scratch_folder({"table.dat": table_of(blocks, filler=filler), "iso.dat": image}) as folder:
                self.assert_run(run_quorvel(folder), success_output(96), 0)
                outputs.append(folder.read("final.dat"))
        self.assertEqual(outputs, [expected_final(image, blocks)] * 3)

    def test_an_empty_block_is_never_an_error_wherever_it_starts(self):
        blocks = [(0xFFFFFFFF, 0), (12345, 0)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": b"tiny"}) as folder:
            self.assert_run(run_quorvel(folder), success_output(64), 0)
            final = folder.read("final.dat")
            empty_digest = bytes.fromhex("da39a3ee5e6b4b0d3255bfef95601890")
            self.assertEqual(final[:32], b"\xff\xff\xff\xff\x00\x00\x01\x00" + empty_digest + bytes(8))
            self.assertEqual(final[32:], struct.pack("<IH", 12345, 0) + b"\x01\x00" + empty_digest + bytes(8))

    @posix_only("the umask")
    def test_a_new_final_gets_the_permissions_of_a_plain_create(self):
        for mask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
            with self.subTest(umask=oct(mask)):
                with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x"}) as folder:
                    self.assert_run(run_quorvel(folder, umask=mask), success_output(32), 0)
                    self.assertEqual(stat.S_IMODE(os.stat(folder.file("final.dat")).st_mode), mode)

    @posix_only("POSIX ACLs")
    def test_a_new_final_follows_the_folders_default_acl(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x"}) as folder:
            try:
                run(["setfacl", "-d", "-m", "u::rw,g::rw,o::-", folder.path], check=True,
                               capture_output=True)
            except (OSError, subprocess.CalledProcessError) as error:
                self.skipTest("no default ACL here: %s" % error)
            self.assert_run(run_quorvel(folder, umask=0o022), success_output(32), 0)
            self.assertEqual(stat.S_IMODE(os.stat(folder.file("final.dat")).st_mode), 0o660)

    @posix_only("file modes and owners")
    def test_a_replaced_final_keeps_its_mode_owner_and_group(self):
        cases = [(0o600, None), (0o640, NOBODY)]  # as root, the owner and group are kept too
        for mode, owner in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
                    if owner is not None:
                        if os.geteuid() != 0:
                            continue
                        os.chown(folder.file("final.dat"), owner, owner)
                    os.chmod(folder.file("final.dat"), mode)
                    before = os.stat(folder.file("final.dat"))
                    self.assert_run(run_quorvel(folder, umask=0o022), success_output(32), 0)
                    after = os.stat(folder.file("final.dat"))
                    self.assertEqual(folder.read("final.dat"), expected_final(b"x", [(0, 1)]))
                    self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                                     (mode, before.st_uid, before.st_gid))

    def test_blocks_above_2_gib_and_across_4_gib_in_a_sparse_image(self):
        image_size = (1 << 32) + 0x10000
        rng = random.Random(4)
        # Data around the 2 GiB and 4 GiB marks; the rest of the image is a hole.
        islands = {(1 << 31) - 0x8000: rng.randbytes(0x10000), (1 << 32) - 0x8000: rng.randbytes(0x18000)}
        blocks = [((1 << 31) - 100, 0xFFFF), (0xFFFFFF00, 0xFFFF), (0xFFFFFFFF, 1), (0xFFFFFFFF, 0xFFFF),
                  (0x7FFFFFFF, 2), (0x40000000, 0x1000)]
        with scratch_folder({"table.dat": table_of(blocks)}) as folder:
            with open(folder.file("iso.dat"), "wb") as f:
                f.truncate(image_size)
                for position, data in islands.items():
                    f.seek(position)
                    f.write(data)
            with open(folder.file("iso.dat"), "rb") as f:
                expected = b""
                for offset, length in blocks:
                    f.seek(offset)
                    expected += expected_record(offset, length, f.read(length))
            self.assert_run(run_quorvel(folder), success_output(len(blocks) * 32), 0)
            self.assertEqual(folder.read("final.dat"), expected)


class failed_runs(quorvel_case):
    def test_a_table_that_cannot_be_used(self):
        # The fixed line on standard output, and the reason on standard error.
        cases = {
            "missing": (lambda folder: None, reason("not found")),
            "a directory": (lambda folder: os.mkdir(folder.file("table.dat")), reason("folder")),
            "a fifo": (lambda folder: os.mkfifo(folder.file("table.dat")), b"not a regular file"),
            "a dangling link": (lambda folder: os.symlink("nowhere", folder.file("table.dat")), reason("not found")),
        }
        cases["unreadable"] = (lambda folder: (open(folder.file("table.dat"), "wb").close(),
                                               os.chmod(folder.file("table.dat"), 0)), reason("denied"))
        if ON_WINDOWS:  # FIFOs and file modes are POSIX matters
            del cases["a fifo"], cases["unreadable"]
        for what, (make_table, why) in cases.items():
            for old_final in (None, OLD_FINAL):
                with self.subTest(table=what, old_final=old_final is not None):
                    files = {"iso.dat": b"image"}
                    if old_final is not None:
                        files["final.dat"] = old_final
                    with scratch_folder(files) as folder:
                        make_table(folder)
                        os.chmod(folder.path, 0o777)  # unprivileged, the tool may still create files
                        result = run_quorvel(folder, unprivileged=not ON_WINDOWS)
                        self.assert_run(result, BANNER + b"ERROR: Please check your table.dat file!\n", 1,
                                        b"quorvel: table.dat: " + why + b"\n")
                        self.assertEqual(folder.names() - {"table.dat", "iso.dat"},
                                         set() if old_final is None else {"final.dat"})
                        if old_final is not None:
                            self.assertEqual(folder.read("final.dat"), old_final)

    def test_an_image_that_cannot_be_opened(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "final.dat": OLD_FINAL}) as folder:
            result = run_quorvel(folder)
            self.assert_run(result, BANNER + size_lines(32) +
                            b"ERROR: Please check your iso.dat file! It can't be opened: " + reason("not found") + b"\n",
                            1)
            self.assert_untouched(folder)

    @posix_only("a folder opened as a file")
    def test_an_image_that_cannot_be_read(self):
        with scratch_folder({"table.dat": table_of([(0, 0), (0, 16)]), "final.dat": OLD_FINAL}) as folder:
            os.mkdir(folder.file("iso.dat"))
            result = run_quorvel(folder)
            self.assert_run(result, after_open_iso(
                64, b"Could not read record 1 (offset 0x00000000, length 0x0010) from iso.dat: Is a directory"), 1)
            self.assert_untouched(folder)

    def test_a_block_past_the_end_of_the_image(self):
        image = bytes(1000)
        cases = [
            ((990, 11), b"Record 2 (offset 0x000003de, length 0x000b) reaches past the end of iso.dat"),
            ((1000, 1), b"Record 2 (offset 0x000003e8, length 0x0001) reaches past the end of iso.dat"),
            # offset + length overflows 32 bits: checked in 64-bit arithmetic
            ((0xFFFFFFFF, 0xFFFF), b"Record 2 (offset 0xffffffff, length 0xffff) reaches past the end of iso.dat"),
        ]
        for bad_block, error in cases:
            with self.subTest(block=bad_block):
                table = table_of([(0, 1000), (999, 1), bad_block, (0, 1)])
                with scratch_folder({"table.dat": table, "iso.dat": image, "final.dat": OLD_FINAL}) as folder:
                    self.assert_run(run_quorvel(folder), after_open_iso(len(table), error), 1)
                    self.assert_untouched(folder)

    def test_a_block_past_the_end_leaves_no_final_where_there_was_none(self):
        with scratch_folder({"table.dat": table_of([(0, 2)]), "iso.dat": b"x"}) as folder:
            result = run_quorvel(folder)
            self.assert_run(result, after_open_iso(
                32, b"Record 0 (offset 0x00000000, length 0x0002) reaches past the end of iso.dat"), 1)
            self.assert_untouched(folder, old_final=None)

    @posix_only("resource limits")
    def test_a_write_that_fails_on_a_file_size_limit(self):
        # 3000 records need 96000 bytes; the limit allows 4096. The test does
        # not ignore SIGXFSZ: the tool must, to report the failure itself.
        table = table_of([(0, 0)] * 3000)
        with scratch_folder({"table.dat": table, "iso.dat": b"", "final.dat": OLD_FINAL}) as folder:
            result = run_quorvel(folder, limits={resource.RLIMIT_FSIZE: 4096})
            self.assert_run(result, after_open_iso(len(table), b"Could not write final.dat: File too large"), 1)
            self.assert_untouched(folder)

    def test_a_console_that_cannot_be_written(self):
        full_error = b"quorvel: could not write to standard output: " + reason("full") + b"\n"
        cases = [
            ({"iso.dat": b"x"}, full_error),
            # The error line is on standard error, and is not repeated there.
            ({}, b"ERROR: Please check your iso.dat file! It can't be opened: " + reason("not found") + b"\n" +
             full_error),
        ]
        for files, stderr in cases:
            with self.subTest(files=sorted(files)):
                files = dict(files, **{"table.dat": table_of([(0, 1)]), "final.dat": OLD_FINAL})
                with scratch_folder(files) as folder:
                    with open("/dev/full", "wb") as full:
                        result = run_quorvel(folder, stdout=full)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, stderr)
                    self.assert_untouched(folder)

    @posix_only("a pipe whose reader has gone")
    def test_the_exit_status_tells_whether_the_hash_table_was_replaced(self):
        # The reader of standard output goes once "Open ISO" is there, and the
        # image comes after: the hash table is replaced, and the digests'
        # lines that follow are lost, which exit status 3 tells (1: not
        # replaced).
        image = random.Random(13).randbytes(100000)
        blocks = [(0, 1000), (50000, 2000)]
        with scratch_folder({"table.dat": table_of(blocks), "out.dat": OLD_FINAL}) as folder:
            process = Popen(command(QUORVEL, "--digests=sha1", "out.dat", "-"), cwd=folder.path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            shown = b""
            while not shown.endswith(b"Open ISO"):
                piece = process.stdout.read1(4096)
                self.assertTrue(piece, shown)
                shown += piece
            process.stdout.close()
            process.stdin.write(image)
            process.stdin.close()
            stderr = process.stderr.read()
            self.assertEqual((process.wait(timeout=60), stderr),
                             (3, b"quorvel: could not write to standard output: Broken pipe\n"))
            self.assertEqual(shown, success_output(64))
            self.assertEqual(folder.read("out.dat"), expected_final(image, blocks))
            self.assertEqual(folder.names(), {"table.dat", "out.dat"})

    @posix_only("file modes and users")
    def test_a_final_that_the_user_may_not_write_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to own a file that the tool's user may not write")
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            os.chmod(folder.file("final.dat"), 0o444)
            os.chmod(folder.path, 0o777)  # the folder is not what stops it
            result = run_quorvel(folder, unprivileged=True)
            self.assert_run(result, after_open_iso(32, b"Could not open final.dat for writing: Permission denied"), 1)
            self.assert_untouched(folder)
            self.assertEqual(stat.S_IMODE(os.stat(folder.file("final.dat")).st_mode), 0o444)

    @posix_only("resource limits")
    def test_a_tight_stack_or_address_space(self):
        # Far more than one batch of work, so that workers are wanted too.
        image = random.Random(11).randbytes(1 << 20)
        blocks = [(i * 97, 2048) for i in range(5000)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
            result = run_quorvel(folder, limits={resource.RLIMIT_STACK: 65536})
            self.assert_run(result, success_output(len(blocks) * 32), 0)
            self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))
            if SANITIZED:
                self.skipTest("a sanitizer's shadow memory needs far more address space")
            # From just enough to load the program (exit 127: the loader gave up)
            # upwards: every buffer, thread or batch that can't be had is an ERROR
            # line, never a signal; and whatever runs is right.
            def run_limited(limit):
                if os.path.exists(folder.file("final.dat")):
                    os.unlink(folder.file("final.dat"))
                return run_quorvel(folder, limits={resource.RLIMIT_AS: limit})

            lowest = 4 << 20
            while run_limited(lowest).returncode == 127 and lowest < 256 << 20:
                lowest += 256 << 10
            failures = set()
            for limit in range(lowest - (256 << 10), lowest + (4 << 20), 64 << 10):
                result = run_limited(limit)
                self.assertIn(result.returncode, (0, 1, 127), result)
                if result.returncode == 0:
                    self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))
                elif result.returncode == 1:
                    self.assertRegex(result.stdout, rb"\nERROR: [^\n]*\n$")
                    failures.add(limit)
                self.assertEqual(folder.names() - INPUTS, {"final.dat"} if result.returncode == 0 else set())
            self.assertTrue(failures, "no limit made an allocation fail")

    @posix_only("file modes and users")
    def test_an_unwritable_folder(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            os.chmod(folder.file("final.dat"), 0o666)  # the file may be written, the folder not
            os.chmod(folder.path, 0o555)
            try:
                result = run_quorvel(folder, unprivileged=True)
            finally:
                os.chmod(folder.path, 0o755)
            self.assert_run(result, after_open_iso(
                32, b"Could not create a temporary file beside final.dat: Permission denied"), 1)
            self.assert_untouched(folder)

    @posix_only("/dev/kmsg")
    def test_an_interrupt_while_a_read_blocks(self):
        # Reading /dev/kmsg waits for new kernel messages once it has handed out
        # those it holds: one record on the calling thread, many on workers.
        try:
            os.close(os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK))
        except OSError as error:
            self.skipTest("/dev/kmsg can't be read here: %s" % error)
        for records in (1, 1000):
            for signal_number in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(records=records, signal=signal_number.name):
                    table = table_of([(0, 0xFFFF)] * records)
                    with scratch_folder({"table.dat": table, "final.dat": OLD_FINAL}) as folder:
                        os.symlink("/dev/kmsg", folder.file("iso.dat"))
                        process = Popen([QUORVEL], cwd=folder.path, stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE)
                        self.assertTrue(wait_until_open(process, "kmsg"), "the run never opened the image")
                        time.sleep(0.3)
                        self.assertIsNone(process.poll(), "the read did not block")
                        process.send_signal(signal_number)
                        sent = time.monotonic()
                        stdout, stderr = process.communicate(timeout=30)
                        self.assertLess(time.monotonic() - sent, 1.0)
                        self.assertEqual(stdout, after_open_iso(len(table), b"Interrupted; final.dat was left as it was"))
                        self.assertEqual(process.returncode, -signal_number, stderr)
                        self.assert_untouched(folder)

    def test_an_interrupt_in_the_middle_of_a_run(self):
        # A million blocks of 64 KiB from a hole: far longer than the test waits.
        # Under wine, SIGINT comes to the program as Ctrl-C.
        table = table_of([(0, 0xFFFF)] * 1_000_000)
        signals = (signal.SIGINT,) if ON_WINDOWS else (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
        for signal_number in signals:
            with self.subTest(signal=signal_number.name):
                with scratch_folder({"table.dat": table, "final.dat": OLD_FINAL}) as folder:
                    with open(folder.file("iso.dat"), "wb") as f:
                        f.truncate(1 << 20)
                    # The temporary output appears once the record loop is about to start.
                    process = start_long_run(self, folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    process.send_signal(signal_number)
                    stdout, stderr = process.communicate(timeout=30)
                    self.assertEqual(stdout, after_open_iso(len(table), b"Interrupted; final.dat was left as it was"))
                    self.assertEqual(process.returncode, INTERRUPTED_STATUS if ON_WINDOWS else -signal_number,
                                     stderr)
                    self.assert_untouched(folder)




class parallel_runs(quorvel_case):
    """Tables of many batches, hashed on as many threads as there are CPUs."""

    def test_any_number_of_cpus_writes_the_same_hash_table(self):
        rng = random.Random(8)
        image = rng.randbytes(3 << 20)
        size = len(image)
        blocks = []
        for _ in range(4000):
            length = rng.choice([0, 1, 64, 2048, rng.randrange(65536), 65535])
            blocks.append((rng.randrange(size - length + 1), length))
        blocks += blocks[100:300]  # repeats, far from the first ones
        blocks += [(size - 65535, 65535), (size - 1, 1), (size, 0), (0, 65535), (10, 65535)]
        rng.shuffle(blocks)
        expected = expected_final(image, blocks)
        for cpus in (ONE_CPU, TWO_CPUS, ALL_CPUS):
            with self.subTest(cpus=cpus):
                with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
                    self.assert_run(run_quorvel(folder, cpus=cpus), success_output(len(blocks) * 32), 0)
                    self.assertEqual(folder.read("final.dat"), expected)
                    self.assertEqual(folder.names(), INPUTS | {"final.dat"})

    def test_the_lowest_failing_record_is_reported_whatever_the_timing(self):
        # A batch ends once it holds 1 MiB of blocks: record 15 fails behind 15
        # large blocks, record 16 closes that batch and record 17 fails at the
        # start of the next one, which another worker reaches long before.
        image = random.Random(9).randbytes(1 << 20)
        blocks = [(i * 1000, 65535) for i in range(15)]
        blocks += [(len(image) - 100, 65535), (0, 100), (len(image), 1)]
        blocks += [(i * 64, 64) for i in range(3000)]
        table = table_of(blocks)
        error = b"Record 15 (offset 0x000fff9c, length 0xffff) reaches past the end of iso.dat"
        with scratch_folder({"table.dat": table, "iso.dat": image, "final.dat": OLD_FINAL}) as folder:
            for _ in range(20):
                self.assert_run(run_quorvel(folder, cpus=ALL_CPUS), after_open_iso(len(table), error), 1)
                self.assert_untouched(folder)


    @unittest.skipUnless(FAULTY_READS, "needs the faulty-reads library, on POSIX systems")
    def test_the_lowest_unreadable_record_fails_the_run(self):
        # 64-byte blocks end to end, four batches; bad sectors in the second,
        # third and fourth: whichever a worker meets first, the run names
        # the lowest, and writes nothing.
        image = random.Random(15).randbytes(1 << 20)
        blocks = [(i * 64, 64) for i in range(16384)]
        table = table_of(blocks)
        error = (b"Could not read record 5000 (offset 0x%08x, length 0x0040) from iso.dat: Input/output error" %
                 (5000 * 64))
        with scratch_folder({"table.dat": table, "iso.dat": image, "final.dat": OLD_FINAL}) as folder:
            env = faulty_reads(folder.file("iso.dat"), [(15000 * 64, 15000 * 64 + 1), (9000 * 64 + 63, 9001 * 64),
                                                       (5000 * 64 + 32, 5000 * 64 + 40)])
            for cpus in [ONE_CPU] + [ALL_CPUS] * 5:
                self.assert_run(run_quorvel(folder, cpus=cpus, env=env), after_open_iso(len(table), error), 1)
                self.assert_untouched(folder)


class stream_images(quorvel_case):
    """quorvel final.dat -: an image on standard input, read once from its
    start to its end, gives the hash table that the file gives."""

    def run_on_stream(self, folder, image, *args, cpus=None):
        line = command(QUORVEL, *args)
        if cpus is not None:
            line = ["taskset", "-c", cpus, *line]
        return run(line, cwd=folder.path, input=image, capture_output=True, timeout=120)

    def test_a_pipe_in_any_order(self):
        rng = random.Random(17)
        image = rng.randbytes(3 << 20)
        size = len(image)
        ascending = sorted([(rng.randrange(size - 3000), rng.randrange(3000)) for _ in range(6000)] +
                           [(size - 65535, 65535)] * 2 + [(0, 0), (size, 0)])
        shuffled = ascending[:]
        rng.shuffle(shuffled)
        for order, blocks in (("ascending", ascending), ("any order", shuffled)):
            for cpus in (ONE_CPU, ALL_CPUS):
                with self.subTest(order=order, cpus=cpus):
                    with scratch_folder({"table.dat": table_of(blocks)}) as folder:
                        result = self.run_on_stream(folder, image, "final.dat", "-", cpus=cpus)
                        self.assert_run(result, success_output(len(blocks) * 32), 0)
                        self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))

    def test_blocks_past_the_end_of_the_stream(self):
        # The lowest of them in record order fails the run, whatever the
        # order in which the stream was read; nothing is written.
        image = random.Random(18).randbytes(1 << 20)
        blocks = [(i * 1024, 1024) for i in range(1024)]
        shuffled = blocks[:]
        random.Random(19).shuffle(shuffled)
        short = image[:(1 << 19) + 100]
        for order, table in (("ascending", blocks), ("any order", shuffled)):
            lowest = next(i for i, (o, n) in enumerate(table) if o + n > len(short))
            error = b"Record %d (offset 0x%08x, length 0x0400) reaches past the end of standard input" % (
                lowest, table[lowest][0])
            with self.subTest(order=order):
                with scratch_folder({"table.dat": table_of(table), "final.dat": OLD_FINAL}) as folder:
                    for cpus in (ONE_CPU, ALL_CPUS):
                        result = self.run_on_stream(folder, short, "final.dat", "-", cpus=cpus)
                        self.assert_run(result, after_open_iso(len(table) * 32, error), 1)
                        self.assert_untouched(folder)

    def test_a_file_on_standard_input_is_read_from_its_offset(self):
        # As sha1sum - reads it: the image is what lies from standard input's
        # offset to its end, for its blocks, its size and its digests, on
        # each read path (a map, positioned reads, front to back).
        rng = random.Random(21)
        image = rng.randbytes((1 << 20) + 8192)
        dense = [(offset, 16383) for offset in range(0, 1 << 20, 16384)]
        scattered = [(rng.randrange(1 << 20), rng.randrange(3000)) for _ in range(2000)]
        for start in (0, 1000, 4096):
            tail = image[start:]
            for what, blocks in (("dense", dense), ("scattered", scattered)):
                for args in ([], ["-j", "1"], ["--digests=sha1"]):
                    with self.subTest(start=start, blocks=what, args=args):
                        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
                            with open(folder.file("iso.dat"), "rb") as f:
                                f.seek(start)
                                result = run(command(QUORVEL, *args, "out.dat", "-"), cwd=folder.path, stdin=f,
                                             capture_output=True, timeout=120)
                            digests = b"\nSHA1 (-) = %s\n" % hashlib.sha1(tail).hexdigest().encode() if args[:1] == [
                                "--digests=sha1"] else b""
                            self.assert_run(result, success_output(len(blocks) * 32) + digests, 0)
                            self.assertEqual(folder.read("out.dat"), expected_final(tail, blocks))
        # A block that lies in the file but past the end of what is left.
        with scratch_folder({"table.dat": table_of([(0, 100), (len(image) - 2000, 1500)]), "iso.dat": image}) as folder:
            with open(folder.file("iso.dat"), "rb") as f:
                f.seek(1000)
                result = run(command(QUORVEL, "out.dat", "-"), cwd=folder.path, stdin=f, capture_output=True,
                             timeout=120)
            self.assert_run(result, after_open_iso(64, b"Record 1 (offset 0x%08x, length 0x05dc) reaches past the "
                                                   b"end of standard input" % (len(image) - 2000)), 1)
            self.assertEqual(folder.names(), INPUTS)

    @posix_only("a shell's braces and Debian's dd")
    def test_what_dd_left_of_standard_input_is_the_image(self):
        image = random.Random(22).randbytes(300000)
        blocks = [(0, 2048), (290000, 8999)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
            result = run(["bash", "-c", '{ dd bs=1000 count=1 of=/dev/null status=none; "$0" --digests=sha1 '
                          'out.dat -; } < iso.dat', QUORVEL], cwd=folder.path, capture_output=True, timeout=120)
            self.assert_run(result, success_output(64) + b"\nSHA1 (-) = %s\n" % hashlib.sha1(
                image[1000:]).hexdigest().encode(), 0)
            self.assertEqual(folder.read("out.dat"), expected_final(image[1000:], blocks))

    @posix_only("FIFOs and Debian's dd")
    def test_a_fifo_that_dd_writes(self):
        rng = random.Random(20)
        image = rng.randbytes(2 << 20)
        blocks = [(rng.randrange(len(image) - 2048), 2048) for _ in range(3000)]
        with scratch_folder({"table.dat": table_of(blocks), "good.iso": image}) as folder:
            os.mkfifo(folder.file("iso.dat"))
            dd = Popen(["dd", "if=good.iso", "of=iso.dat", "bs=2M", "status=none"], cwd=folder.path)
            result = run_quorvel(folder)
            self.assertEqual(dd.wait(timeout=60), 0)
            self.assert_run(result, success_output(len(blocks) * 32), 0)
            self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))
            # A FIFO is an input, never the hash table.
            self.assert_run_error(run_quorvel(folder, "iso.dat", "good.iso"),
                                  b"quorvel: refusing to write the hash table to iso.dat: it is a FIFO\n")


USAGE_HINT = b"\nTry 'quorvel --help' for more information.\n"


class command_line(quorvel_case):
    def test_operands_and_options_name_the_files(self):
        image = random.Random(12).randbytes(5000)
        blocks = [(0, 100), (4000, 1000)]
        files = {"game.tbl": table_of(blocks), "game.iso": image, "table.dat": table_of([(0, 1)]), "iso.dat": b"x"}
        cases = [
            (["-t", "game.tbl", "out.dat", "game.iso"], "out.dat"),
            (["out.dat", "--table=game.tbl", "game.iso"], "out.dat"),
            (["--tab", "game.tbl", "--", "-out.dat", "game.iso"], "-out.dat"),
        ]
        for args, output in cases:
            with self.subTest(args=args):
                with scratch_folder(files) as folder:
                    self.assert_run(run_quorvel(folder, *args), success_output(64), 0)
                    self.assertEqual(folder.read(output), expected_final(image, blocks))
                    self.assertEqual(folder.names(), set(files) | {output})

    def test_error_lines_name_the_given_files(self):
        cases = [
            (["-t", "none.tbl"], BANNER + b"ERROR: Please check your none.tbl file!\n",
             b"quorvel: none.tbl: " + reason("not found") + b"\n"),
            (["out.dat", "none.iso"], BANNER + size_lines(32) +
             b"ERROR: Please check your none.iso file! It can't be opened: " + reason("not found") + b"\n", b""),
            (["-t", "table.dat", "out.dat", "short.iso"],
             after_open_iso(32, b"Record 0 (offset 0x00000000, length 0x0009) reaches past the end of short.iso"),
             b""),
        ]
        for args, stdout, stderr in cases:
            with self.subTest(args=args):
                with scratch_folder({"table.dat": table_of([(0, 9)]), "short.iso": b"x", "out.dat": OLD_FINAL}) as folder:
                    self.assert_run(run_quorvel(folder, *args), stdout, 1, stderr)
                    self.assertEqual(folder.read("out.dat"), OLD_FINAL)
                    self.assertEqual(folder.names(), {"table.dat", "short.iso", "out.dat"})

    def test_help_and_version_touch_nothing(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            for option in ("--help", "-h"):
                result = run_quorvel(folder, option)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(b"Usage: quorvel [OPTION]... [HASH_TABLE [IMAGE]]\n"))
                self.assertNotIn(b"*****", result.stdout)
            result = run_quorvel(folder, "--version")
            self.assert_ran(result, 0)
            # Its SHA-1 line: sha1_library.
            self.assertEqual(result.stdout.splitlines()[0], b"quorvel (quorvel) 1.0.0")  # as quorvel-check's
            self.assert_untouched(folder)

    def test_usage_errors_touch_nothing(self):
        cases = [
            (["--frobnicate"], b"unrecognized option '--frobnicate'"),
            (["-x"], b"unrecognized option '-x'"),
            (["--table"], b"option '--table' requires an argument"),
            (["-t"], b"option '-t' requires an argument"),
            (["--d"], b"option '--d' is ambiguous; possibilities: '--digests' '--debug'"),
            (["--progress=yes"], b"option '--progress' doesn't allow an argument"),
            (["final.dat", "iso.dat", "table.dat"], b"extra operand 'table.dat'"),
            (["-j", "0"], b"invalid number of jobs '0': give a number from 1 to 4096"),
            (["--jobs", "1x"], b"invalid number of jobs '1x': give a number from 1 to 4096"),
            (["-j", "-2"], b"invalid number of jobs '-2': give a number from 1 to 4096"),
        ]
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            for args, message in cases:
                with self.subTest(args=args):
                    self.assert_run_error(run_quorvel(folder, *args), b"quorvel: " + message + USAGE_HINT)
                    self.assert_untouched(folder)

    def test_the_hash_table_never_replaces_an_input(self):
        # Operands in the wrong order would otherwise write over the image:
        # refused as bad usage, before anything is printed or opened.
        image = b"an image that must survive" * 10
        cases = [(["iso.dat"], b"the image"), (["table.dat"], b"the block table"),
                 (["-t", "table.dat", "./table.dat", "iso.dat"], b"the block table")]
        if not ON_WINDOWS:
            cases.append((["image-link"], b"the image"))  # through a symbolic link
        for args, what in cases:
            with self.subTest(args=args):
                with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": image}) as folder:
                    if not ON_WINDOWS:
                        os.symlink("iso.dat", folder.file("image-link"))
                    name = args[-2] if len(args) > 1 else args[0]
                    result = run_quorvel(folder, *args)
                    self.assert_run_error(result, b"quorvel: refusing to write the hash table to " + name.encode() +
                                          b": it is " + what + b"\n")
                    self.assertEqual(folder.read("iso.dat"), image)
                    self.assertEqual(folder.read("table.dat"), table_of([(0, 1)]))
                    self.assertEqual(folder.names() - {"image-link"}, INPUTS)


class output_names(quorvel_case):
    """What the hash table's name leads to decides what is written: a file
    is replaced, a link's target is replaced and the link kept, and anything
    else is refused before the run starts."""

    def run_good(self, folder, *args):
        image = random.Random(30).randbytes(3000)
        with open(folder.file("iso.dat"), "wb") as f:
            f.write(image)
        with open(folder.file("table.dat"), "wb") as f:
            f.write(table_of([(0, 1000), (2000, 1000)]))
        self.assert_run(run_quorvel(folder, *args), success_output(64), 0)
        return expected_final(image, [(0, 1000), (2000, 1000)])

    def test_what_is_not_a_file_is_refused_before_the_banner(self):
        def device(kind):
            def make(path):
                if os.geteuid() != 0:
                    raise unittest.SkipTest("needs root, to make a device node")
                os.mknod(path, 0o600 | kind, os.makedev(1, 3))  # the numbers of a null device
            return make

        def bound_socket(path):
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            listener.close()

        cases = [("a folder", os.mkdir)]
        if not ON_WINDOWS:
            cases += [("a character device", device(stat.S_IFCHR)), ("a block device", device(stat.S_IFBLK)),
                      ("a FIFO", os.mkfifo), ("a socket", bound_socket)]
        for what, make in cases:
            for through_link in ([False, True] if not ON_WINDOWS else [False]):
                with self.subTest(what, through_link=through_link):
                    with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x"}) as folder:
                        try:
                            make(folder.file("thing"))
                        except unittest.SkipTest as skip:
                            self.skipTest(str(skip))
                        name = "thing"
                        if through_link:
                            os.symlink("thing", folder.file("link"))
                            name = "link"
                        before = os.lstat(folder.file("thing"))
                        self.assert_run_error(run_quorvel(folder, name), b"quorvel: refusing to write the hash "
                                              b"table to " + name.encode() + b": it is " + what.encode() + b"\n")
                        after = os.lstat(folder.file("thing"))
                        self.assertEqual((stat.S_IFMT(after.st_mode), after.st_ino, after.st_rdev),
                                         (stat.S_IFMT(before.st_mode), before.st_ino, before.st_rdev))
                        self.assertEqual(folder.names() - {"link"}, INPUTS | {"thing"})

    def test_an_empty_name_is_bad_usage(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x"}) as folder:
            self.assert_run_error(run_quorvel(folder, ""), b"quorvel: the hash table's name is empty" + USAGE_HINT)
            self.assertEqual(folder.names(), INPUTS)

    @posix_only("symbolic links")
    def test_a_link_keeps_its_place_and_its_target_is_replaced(self):
        # final.dat -> store/real.dat, and a chain of relative links through
        # another folder; a dangling link creates the file it names.
        cases = [
            ({"final.dat": "store/real.dat"}, "store/real.dat"),
            ({"final.dat": "store/hop", "store/hop": "../store/real.dat"}, "store/real.dat"),
            ({"final.dat": "store/new.dat"}, "store/new.dat"),
        ]
        for links, target in cases:
            with self.subTest(links=links):
                with scratch_folder({}) as folder:
                    os.mkdir(folder.file("store"))
                    with open(folder.file("store/real.dat"), "wb") as f:
                        f.write(OLD_FINAL)
                    for link, to in links.items():
                        os.symlink(to, folder.file(link))
                    expected = self.run_good(folder)
                    for link, to in links.items():
                        self.assertEqual(os.readlink(folder.file(link)), to)
                    self.assertEqual(folder.read(target), expected)
                    # No temporary file left beside the link or the target.
                    self.assertEqual(folder.names(), INPUTS | {"store", "final.dat"})
                    self.assertEqual(set(os.listdir(folder.file("store"))),
                                     {"real.dat", os.path.basename(target)} | set(
                                         os.path.basename(link) for link in links if link.startswith("store/")))

    def test_the_longest_names_the_folder_allows(self):
        # The temporary file's name is shortened to fit; the hash table gets
        # the name it was given.
        names = ["f" * 249, "f" * 255, "\u00e9" * 127]  # the last: 254 bytes of two-byte characters
        if ON_WINDOWS:
            names = names[:1]
        for name in names:
            with self.subTest(length=len(name.encode())):
                with scratch_folder({}) as folder:
                    expected = self.run_good(folder, name)
                    self.assertEqual(folder.read(name), expected)
                    self.assertEqual(folder.names(), INPUTS | {name})


class slips(quorvel_case):
    """What people type by mistake, or what a shell hands over, costs them no
    file and gives no wrong answer."""

    IMAGE = bytes(32768) + random.Random(50).randbytes(300 << 10)  # a disc's first 32 KiB are zeros
    BLOCKS = [(0, 100), (40000, 2048)]
    PROTECTIVE_MBR = bytes(446) + bytes([0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF]) + struct.pack("<II", 1, 2047) + \
        bytes(48) + b"\x55\xaa" + b"EFI PART" + bytes((1 << 20) - 520)
    MAPFILE = b"# Mapfile\n0x00000000     +               1\n#      pos        size  status\n0x00000000  0x00001000  +\n"
    HASHES_THEN_DATA = b"".join(expected_record(i, 1, b"x") for i in range(2048)) + random.Random(52).randbytes(10 << 20)
    # Longer than the 64 KiB looked at at each end.
    LONG_FINAL = b"".join(expected_record(i, 1, b"%c" % (i & 0xFF)) for i in range(5000))

    def files(self, **more):
        return dict({"table.dat": table_of(self.BLOCKS), "iso.dat": self.IMAGE}, **more)

    def test_a_named_output_that_holds_something_else_is_refused(self):
        # One operand too few takes the image for the hash table to write.
        cases = [
            ("mygame.iso", self.IMAGE, b"an image or other data of %d bytes" % len(self.IMAGE)),
            ("notes.txt", b"keep me\n", b"text of 8 bytes"),
            ("game.map", self.MAPFILE, b"a GNU ddrescue mapfile"),
            ("short.dat", bytes(31), b"an image or other data of 31 bytes"),
            # A disk image whose protective MBR holds, by chance, a record
            # of a hash table's layout: so may other files (file systems,
            # object files), and only a file all of whose records have it
            # is one.
            ("disk.img", self.PROTECTIVE_MBR, b"an image or other data of %d bytes" % len(self.PROTECTIVE_MBR)),
            # A hash table's first 64 KiB of records, then other data of a
            # size that is a multiple of 32: the records at its end tell.
            ("joined.dat", self.HASHES_THEN_DATA, b"an image or other data of %d bytes" % len(self.HASHES_THEN_DATA)),
        ]
        for name, content, what in cases:
            with self.subTest(name):
                with scratch_folder(self.files(**{name: content})) as folder:
                    self.assert_run_error(run_quorvel(folder, name), b"quorvel: refusing to replace %s: it is not a "
                                          b"hash table but %s; -f, --force replaces it\n" % (name.encode(), what))
                    self.assertEqual(folder.read(name), content)
                    self.assertEqual(folder.names(), INPUTS | {name})

    def test_what_may_be_replaced(self):
        # A hash table or an empty file; with no operands final.dat whatever
        # it holds, as scripts run it; anything with -f.
        cases = [([], "final.dat", self.IMAGE), (["out.dat"], "out.dat", OLD_FINAL), (["out.dat"], "out.dat", b""),
                 (["out.dat"], "out.dat", self.LONG_FINAL), (["-f", "out.dat"], "out.dat", self.HASHES_THEN_DATA),
                 (["-f", "out.dat"], "out.dat", self.IMAGE), (["out.dat", "--force"], "out.dat", b"notes\n")]
        for args, name, content in cases:
            with self.subTest(args=args, content=content[:8]):
                with scratch_folder(self.files(**{name: content})) as folder:
                    self.assert_run(run_quorvel(folder, *args), success_output(64), 0)
                    self.assertEqual(folder.read(name), expected_final(self.IMAGE, self.BLOCKS))
                    self.assertEqual(folder.names(), INPUTS | {name})

    @posix_only("names of descriptors and a shell's redirects")
    def test_names_of_descriptors_are_refused(self):
        # A redirect's file would be replaced by rename, and what it held lost.
        refusal = b": it is an open descriptor's name: the file a redirect writes to would be replaced, not written to\n"
        cases = [("/dev/stdout", ">>"), ("/dev/fd/1", ">>"), ("/proc/self/fd/1", ">>"), ("to-stdout", ">>"),
                 ("/dev/stderr", "2>>")]
        for name, redirect in cases:
            with self.subTest(name):
                with scratch_folder(self.files(**{"out.log": b"an earlier log\n"})) as folder:
                    os.symlink("/dev/stdout", folder.file("to-stdout"))
                    result = run(["bash", "-c", 'exec "$0" "$1" %s out.log' % redirect, QUORVEL, name],
                                            cwd=folder.path, capture_output=True, timeout=60)
                    message = b"quorvel: refusing to write the hash table to " + name.encode() + refusal
                    log = b"an earlier log\n" + (message if redirect == "2>>" else b"")
                    self.assertEqual((result.returncode, result.stderr if redirect == ">>" else message),
                                     (2, message))
                    self.assertEqual(folder.read("out.log"), log)
                    self.assertEqual(folder.names(), INPUTS | {"out.log", "to-stdout"})
        # A descriptor whose file was deleted: no "gone.log (deleted)" appears.
        with scratch_folder(self.files()) as folder:
            result = run(["bash", "-c", 'exec 3>>gone.log; rm gone.log; exec "$0" /dev/fd/3', QUORVEL],
                                    cwd=folder.path, capture_output=True, timeout=60)
            self.assertEqual((result.returncode, result.stderr),
                             (2, b"quorvel: refusing to write the hash table to /dev/fd/3" + refusal))
            self.assertEqual(folder.names(), INPUTS)

    def test_standard_output_is_no_hash_table(self):
        with scratch_folder(self.files()) as folder:
            self.assert_run_error(run_quorvel(folder, "-"), b"quorvel: refusing to write the hash table to -: it is "
                                  b"replaced whole, by rename, which standard output can't be; ./- names a file "
                                  b"called -\n")
            self.assertEqual(folder.names(), INPUTS)
            self.assert_run(run_quorvel(folder, "./-"), success_output(64), 0)
            self.assertEqual(folder.read("-"), expected_final(self.IMAGE, self.BLOCKS))

    def test_standard_input_that_is_the_output_is_refused(self):
        # "quorvel -f iso.dat - < iso.dat": standard input is compared with
        # the hash table by the file it is, and refused as the image named
        # is, -f or not.
        with scratch_folder(self.files(**{"other.dat": OLD_FINAL})) as folder:
            for name in ("iso.dat", "./iso.dat"):
                with self.subTest(name), open(folder.file("iso.dat"), "rb") as image:
                    result = run(command(QUORVEL, "-f", "-q", name, "-"), cwd=folder.path, stdin=image,
                                 capture_output=True, timeout=60)
                    self.assert_run_error(result, b"quorvel: refusing to write the hash table to %s: it is the "
                                          b"image\n" % name.encode())
                    self.assertEqual(folder.read("iso.dat"), self.IMAGE)
            with open(folder.file("iso.dat"), "rb") as image:
                result = run(command(QUORVEL, "other.dat", "-"), cwd=folder.path, stdin=image, capture_output=True,
                             timeout=60)
            self.assert_run(result, success_output(64), 0)
            self.assertEqual(folder.read("other.dat"), expected_final(self.IMAGE, self.BLOCKS))
            self.assertEqual(folder.names(), INPUTS | {"other.dat"})

    @posix_only("a shell's redirects, symbolic and hard links")
    def test_standard_input_is_the_image_however_it_arrives(self):
        # Opened for reading and writing, through a link, or a link named
        # as the output: the same file all the same.
        refused_as_the_image(self, QUORVEL, '-f -q -t table.dat "$1"', self.files(),
                             b"quorvel: refusing to write the hash table to %s: it is the image\n")

    def test_standard_input_is_no_block_table(self):
        # The block table is read by its name, at offsets.
        with scratch_folder(self.files()) as folder:
            for args in (["-t", "-", "out.dat", "iso.dat"], ["--table=-"]):
                with self.subTest(args=args):
                    self.assert_run_error(run_quorvel(folder, *args), b"quorvel: standard input can't be the block "
                                          b"table: give its file's name (./- names a file called -)\n")
                    self.assertEqual(folder.names(), INPUTS)
            with open(folder.file("-"), "wb") as f:
                f.write(table_of(self.BLOCKS))
            self.assert_run(run_quorvel(folder, "-t", "./-", "out.dat"), success_output(64), 0)
            self.assertEqual(folder.read("out.dat"), expected_final(self.IMAGE, self.BLOCKS))

    @posix_only("symbolic links and file modes")
    def test_links_that_cannot_be_followed_are_refused(self):
        # The rename would replace the link itself and leave its file stale;
        # a write through it fails alike, with the system's reason.
        def loop(folder):
            os.symlink("link", folder.file("link"))

        def through_a_file(folder):
            os.symlink("table.dat/", folder.file("link"))

        def too_long_a_chain(folder):
            for hop in range(45):
                os.symlink("hop%d" % (hop + 1), folder.file("link" if hop == 0 else "hop%d" % hop))
            with open(folder.file("hop45"), "wb") as f:
                f.write(OLD_FINAL)

        def into_a_locked_folder(folder):
            os.mkdir(folder.file("locked"))
            os.symlink("locked/final.dat", folder.file("link"))
            os.chmod(folder.file("locked"), 0)
            os.chmod(folder.path, 0o777)

        cases = [(loop, b"Too many levels of symbolic links"), (through_a_file, b"Not a directory"),
                 (too_long_a_chain, b"Too many levels of symbolic links"), (into_a_locked_folder, b"Permission denied")]
        for make, why in cases:
            with self.subTest(make.__name__):
                with scratch_folder(self.files()) as folder:
                    make(folder)
                    names = folder.names()
                    result = run_quorvel(folder, "link", unprivileged=make is into_a_locked_folder)
                    os.chmod(folder.path, 0o700)
                    self.assert_run_error(result, b"quorvel: refusing to write the hash table to link: " + why + b"\n")
                    self.assertTrue(os.path.islink(folder.file("link")))
                    self.assertEqual(folder.names(), names)

    @posix_only("a shell's <&-")
    def test_a_closed_standard_input_is_no_image(self):
        # The block table would otherwise open as descriptor 0, and "-" read
        # it as the image.
        with scratch_folder({"small.tbl": table_of([(0, 32)])}) as folder:
            result = run(["bash", "-c", 'exec "$0" -t small.tbl s.dat - <&-', QUORVEL], cwd=folder.path,
                                    capture_output=True, timeout=60)
            self.assert_run(result, BANNER + size_lines(32) + b"ERROR: Please check your standard input file! It "
                            b"can't be opened: Bad file descriptor\n", 1)
            self.assertEqual(folder.names(), {"small.tbl"})

    @posix_only("Debian's tee and a shell's pipes")
    def test_a_pipe_is_read_to_its_end_when_the_run_fails_or_has_no_block(self):
        # tee copies the whole dump, rather than die of a pipe closed early.
        # Bad usage too: its line comes at once, then the pipe is read.
        dump = random.Random(51).randbytes(5 << 20)
        cases = [("no record", ["-t", "empty.tbl", "out.dat"], 0, None),
                 ("a folder that can't take the hash table", ["nowhere/out.dat"], 1, None),
                 ("no jobs", ["-j", "0", "out.dat"], 2, b"invalid number of jobs '0'"),
                 ("an unknown option", ["--frobnicate", "out.dat"], 2, b"unrecognized option '--frobnicate'"),
                 ("an unknown digest", ["--digests=sha512", "out.dat"], 2, b"invalid digest 'sha512'"),
                 ("the guard", ["game.iso"], 2, b"refusing to replace game.iso: it is not a hash table"),
                 ("a block table from standard input", ["-t", "-", "out.dat"], 2, b"standard input can't be")]
        for what, args, status, message in cases:
            with self.subTest(what):
                with scratch_folder({"dump": dump, "table.dat": table_of(self.BLOCKS), "empty.tbl": b"",
                                     "game.iso": self.IMAGE}) as folder:
                    result = run(["bash", "-c", 'cat dump | tee copy | "$0" "$@" -', QUORVEL, *args],
                                            cwd=folder.path, capture_output=True, timeout=120)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(folder.read("copy"), dump)
                    if message is not None:
                        self.assertTrue(result.stderr.startswith(b"quorvel: " + message), result.stderr)
                        self.assertEqual((result.stdout, folder.read("game.iso")), (b"", self.IMAGE))

    @posix_only("a pseudo-terminal")
    def test_error_lines_reach_standard_error_once(self):
        # A script's "> log" or "> /dev/null" hides no error; one file that
        # takes both streams (a terminal, 2>&1) shows it once.
        error = b"ERROR: Please check your table.dat file!\n"
        reason_line = b"quorvel: table.dat: " + reason("not found") + b"\n"
        with scratch_folder({"iso.dat": b"x"}) as folder:
            with open(folder.file("out.log"), "wb") as log:
                result = run_quorvel(folder, stdout=log)
            self.assertEqual((result.returncode, result.stderr), (1, error + reason_line))
            self.assertEqual(folder.read("out.log"), BANNER + error)

            result = run(command(QUORVEL), cwd=folder.path, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (1, BANNER + error + reason_line))

            master, slave = pty.openpty()
            try:
                process = Popen(command(QUORVEL), cwd=folder.path, stdout=slave, stderr=slave)
                os.close(slave)
                terminal = read_terminal(master)
                process.wait(timeout=60)
            finally:
                os.close(master)
            self.assertEqual((process.returncode, terminal.replace(b"\r\n", b"\n")), (1, BANNER + error + reason_line))

            # Quiet: nothing but errors, on standard error alone.
            for quiet in ("-q", "--quiet"):
                self.assert_run_error(run_quorvel(folder, quiet), error + reason_line, 1)

    @posix_only("strace")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_what_takes_the_place_of_the_hash_table_during_the_run_is_not_replaced(self):
        # What is at the target is looked at again just before the rename: a
        # FIFO, a folder or a link put there while the hash table is synced
        # stays, and so does a file that the named output may not replace
        # (a copy that tee began after the start, say); the new hash table
        # is kept beside it.
        def fifo(path):
            os.mkfifo(path)

        def link(path):
            os.symlink("elsewhere.dat", path)

        def copy(path):
            with open(path, "wb") as f:
                f.write(self.IMAGE)

        cases = [(fifo, b"became a FIFO"), (os.mkdir, b"became a folder"), (link, b"became a symbolic link"),
                 (copy, b"came to hold an image or other data of %d bytes" % len(self.IMAGE))]
        for make, what in cases:
            with self.subTest(make.__name__):
                with scratch_folder(self.files()) as folder:
                    process = Popen(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync", "-e",
                                                "inject=fsync:delay_exit=1500000", QUORVEL, "out.dat"],
                                               cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               env=TRACED_ENV)
                    traced = wait_until_held(process, lambda: len(folder.names()) == 3, on_file("out.dat."))
                    self.assertIsNotNone(traced, "the run never synced its hash table")
                    make(folder.file("out.dat"))
                    stdout, stderr = process.communicate(timeout=30)
                    (kept,) = folder.names() - INPUTS - {"out.dat"}
                    self.assertEqual((stdout, process.returncode), (after_open_iso(64, b"out.dat " + what +
                                     b" during the run and was not replaced; the hash table is left in " +
                                     kept.encode()), 2), stderr)
                    self.assertEqual(folder.read(kept), expected_final(self.IMAGE, self.BLOCKS))
                    self.assertEqual(os.path.islink(folder.file("out.dat")), make is link)
                    self.assertEqual(stat.S_ISFIFO(os.lstat(folder.file("out.dat")).st_mode), make is fifo)
                    if make is copy:
                        self.assertEqual(folder.read("out.dat"), self.IMAGE)

    @posix_only("strace and users")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_an_output_that_cannot_be_read_just_before_the_rename_is_not_replaced(self):
        # A file that the run's user may not read is put at out.dat while the
        # hash table is synced: what it holds can't be told, and the line
        # says why.
        if os.geteuid() != 0:
            self.skipTest("needs root, to own a file that the run's user may not read")
        with scratch_folder(self.files()) as folder:
            os.chmod(folder.path, 0o777)
            process = Popen(["strace", "-f", "-qq", "-u", "nobody", "-o", os.devnull, "-e", "trace=fsync", "-e",
                             "inject=fsync:delay_exit=1500000", unprivileged_binary(), "out.dat"],
                            cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
            traced = wait_until_held(process, lambda: len(folder.names()) == 3, on_file("out.dat."))
            self.assertIsNotNone(traced, "the run never synced its hash table")
            with open(folder.file("out.dat"), "wb") as f:
                f.write(b"not theirs to read")
            os.chmod(folder.file("out.dat"), 0)
            stdout, stderr = process.communicate(timeout=30)
            (kept,) = folder.names() - INPUTS - {"out.dat"}
            self.assertEqual((stdout, process.returncode), (after_open_iso(64, b"out.dat became unreadable (Permission "
                             b"denied) during the run and was not replaced; the hash table is left in " +
                             kept.encode()), 2), stderr)
            self.assertEqual(folder.read(kept), expected_final(self.IMAGE, self.BLOCKS))
            self.assertEqual(folder.read("out.dat"), b"not theirs to read")


def thread_starts(folder, *args):
    """How many threads a run starts, as strace sees them created."""
    with tempfile.NamedTemporaryFile(prefix="quorvel-threads-") as log:
        result = run(["strace", "-f", "-qq", "-o", log.name, "-e", "trace=clone,clone3", QUORVEL, *args],
                                cwd=folder.path, capture_output=True, env=TRACED_ENV, timeout=120)
        starts = len(re.findall(rb"\bclone3?\(", log.read()))
    return starts, result


@posix_only("strace")
@unittest.skipIf(shutil.which("strace") is None, "needs strace")
class job_counts(quorvel_case):
    def test_jobs_set_the_hashing_threads(self):
        image = random.Random(31).randbytes(1 << 20)
        blocks = [(i * 50, 2048) for i in range(20000)]  # many batches
        expected = expected_final(image, blocks)
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
            for args, threads in ((["-j", "1"], 0), (["--jobs=3"], 3), (["-j7"], 7)):
                with self.subTest(args=args):
                    starts, result = thread_starts(folder, *args)
                    self.assert_run(result, success_output(len(blocks) * 32), 0)
                    self.assertEqual(folder.read("final.dat"), expected)
                    # ThreadSanitizer starts a thread of its own.
                    self.assertIn(starts - threads, (0, 1) if SANITIZED else (0,), args)


def wait_for_temporary_output(test, folder):
    """Waits until the run's temporary output is there beside its three
    files."""
    deadline = time.monotonic() + 30
    while len(folder.names()) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    test.assertEqual(len(folder.names()), 4, "the run never created its temporary file")


def start_long_run(test, folder, preexec_fn=None, **popen):
    """Starts the tool (on a table that takes longer than the test waits, or
    until it is let go), and gives it once its temporary output is there."""
    process = Popen(command(QUORVEL), cwd=folder.path, preexec_fn=preexec_fn, **popen)
    wait_for_temporary_output(test, folder)
    return process


def long_run_files():
    return {"table.dat": table_of([(0, 0xFFFF)] * 1_000_000), "final.dat": OLD_FINAL}


@posix_only("signals")
class shell_signals(quorvel_case):
    def test_signals_ignored_at_the_start_stay_ignored(self):
        # As under nohup, and for a background job, whose SIGINT the shell ignores.
        def ignore():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        with scratch_folder(long_run_files()) as folder:
            with open(folder.file("iso.dat"), "wb") as f:
                f.truncate(1 << 20)
            process = start_long_run(self, folder, ignore, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for ignored in (signal.SIGHUP, signal.SIGINT):
                process.send_signal(ignored)
            time.sleep(0.5)
            self.assertIsNone(process.poll(), "an ignored signal ended the run")
            process.send_signal(signal.SIGTERM)
            stdout, _ = process.communicate(timeout=30)
            self.assertEqual(process.returncode, -signal.SIGTERM)
            self.assertTrue(stdout.endswith(b"\nERROR: Interrupted; final.dat was left as it was\n"))
            self.assert_untouched(folder)


def read_terminal(master):
    """Everything written to a pseudo-terminal until its last writer closes it."""
    output = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the other end is closed
            break
        if not chunk:
            break
        output += chunk
    return output


class progress_display(quorvel_case):
    # 60000 blocks of 64 KiB on one CPU: a run of a few seconds.
    BLOCKS = [(0, 0xFFFF)] * 60000

    def run_on_terminal(self, folder, *args):
        """Runs the tool with standard error on a pseudo-terminal; gives the
        result and what the terminal received."""
        master, slave = pty.openpty()
        try:
            process = Popen(["taskset", "-c", ONE_CPU, *command(QUORVEL, *args)], cwd=folder.path,
                                       stdout=subprocess.PIPE, stderr=slave)
            os.close(slave)
            terminal = read_terminal(master)
            stdout = process.stdout.read()
            process.wait(timeout=120)
            process.stdout.close()
        finally:
            os.close(master)
        return process.returncode, stdout, terminal

    @posix_only("a POSIX terminal's bytes (windows_runs has the console's)")
    def test_progress_on_a_terminal_and_nowhere_else(self):
        expected = b"".join(expected_record(o, n, bytes(n)) for o, n in self.BLOCKS)
        with scratch_folder({"table.dat": table_of(self.BLOCKS)}) as folder:
            with open(folder.file("iso.dat"), "wb") as f:
                f.truncate(1 << 20)
            status, stdout, terminal = self.run_on_terminal(folder)
            self.assertEqual((status, stdout), (0, success_output(len(self.BLOCKS) * 32)))
            self.assertEqual(folder.read("final.dat"), expected)
            # Redrawn while it ran, each time after a carriage return, then
            # taken away and a summary left.
            drawn = [part for part in terminal.split(b"\r") if b"%" in part]
            self.assertGreaterEqual(len(drawn), 2, terminal)
            self.assertRegex(drawn[0], rb"^[0-9.]+ [KMG]?i?B of 3\.7 GiB +[0-9]+%  [0-9.]+ [KMG]?i?B/s")
            self.assertRegex(terminal, rb"\rquorvel: 60000 blocks, 3\.7 GiB in [0-9.]+ s\r?\n$")

            status, stdout, terminal = self.run_on_terminal(folder, "--no-progress")
            self.assertEqual((status, stdout, terminal), (0, success_output(len(self.BLOCKS) * 32), b""))

    @posix_only("a POSIX terminal's bytes")
    def test_progress_fits_the_terminal_and_follows_a_resize(self):
        # Both streams on a terminal 40 columns wide, as a console shows a run,
        # then 24 once the progress shows: no redraw may reach the last
        # column, where it would wrap onto a new row.
        def set_columns(fd, columns):
            fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

        with scratch_folder({"table.dat": table_of(self.BLOCKS)}) as folder:
            with open(folder.file("iso.dat"), "wb") as f:
                f.truncate(1 << 20)
            master, slave = pty.openpty()
            set_columns(slave, 40)
            try:
                process = Popen(["taskset", "-c", ONE_CPU, *command(QUORVEL)], cwd=folder.path,
                                           stdout=slave, stderr=slave)
                os.close(slave)
                before, after, resized = b"", b"", False
                while True:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:
                        break
                    if not chunk:
                        break
                    if resized:
                        after += chunk
                        continue
                    before += chunk
                    if b"%" in before:
                        set_columns(master, 24)
                        resized = True
                process.wait(timeout=120)
            finally:
                os.close(master)
        self.assertEqual(process.returncode, 0)
        wide = [part for part in before.split(b"\r") if b"Open ISO  " in part]
        # The first redraw after the resize may have been drawn before it.
        narrow = [part for part in after.split(b"\r")[2:] if b"Open ISO  " in part]
        self.assertTrue(wide and narrow, (before, after))
        self.assertTrue(all(len(part) < 40 for part in wide), wide)
        self.assertTrue(all(len(part) < 24 for part in narrow), narrow)
        # The percentage is what a narrow line keeps while the time left is
        # shown; a redraw that comes at 100% has room for the bytes done too.
        running = [part for part in narrow if b"%" in part and not part.endswith(b"100%")]
        self.assertTrue(running, narrow)
        self.assertRegex(running[-1], rb"^Open ISO  [0-9]+%$")

    def test_progress_asked_for_where_standard_error_is_no_terminal(self):
        with scratch_folder({"table.dat": table_of([(0, 10)] * 3), "iso.dat": bytes(10)}) as folder:
            result = run_quorvel(folder, "--progress")
            self.assertEqual((result.returncode, result.stdout), (0, success_output(96)))
            self.assertRegex(result.stderr, rb"^quorvel: 3 blocks, 30 B in [0-9.]+ s\n$")


HOLD_OPEN = os.environ.get("QUORVEL_HOLD_OPEN", "")
CONSOLE_CODE_PAGE = os.environ.get("QUORVEL_CONSOLE_CODE_PAGE", "")
SHOW_RESOURCES = os.environ.get("QUORVEL_SHOW_RESOURCES", "")
CHECK_PROGRAM = os.environ.get("QUORVEL_CHECK_PROGRAM", "")
under_test(CHECK_PROGRAM)
# Wine 8 renames only the classic way, as Windows did before Windows 10.
POSIX_RENAMES = "wine" not in " ".join(RUNNER)


def console_text(terminal):
    """What wine's console showed on a pseudo-terminal: it draws each cell
    anew, hides the cursor meanwhile and moves it over spaces."""
    shown = re.sub(rb"\x1b\[K\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or b"1"), terminal)
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown)


def wine_process_in(folder, program):
    """The pid of the process in which wine runs program in folder, or None."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                name = f.read().split(b"\0")[0]
            if name.endswith(program) and os.readlink("/proc/%s/cwd" % pid) == os.path.realpath(folder.path):
                return int(pid)
        except OSError:
            continue
    return None


@unittest.skipUnless(ON_WINDOWS, "Windows only")
class windows_runs(quorvel_case):
    """What Windows does its own way."""

    def test_standard_output_carries_line_ends_as_they_are(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x"}) as folder:
            for result in (run_quorvel(folder), run_quorvel(folder, "--bad-option")):
                self.assertNotIn(b"\r", result.stdout)
            os.unlink(folder.file("iso.dat"))
            self.assertNotIn(b"\r", run_quorvel(folder).stdout)

    def test_both_programs_carry_their_manifest_and_version(self):
        # As Windows reads them: the manifest that the loader applies, and the
        # version that Explorer shows, the one that --version prints.
        with scratch_folder({}) as folder:
            version = run_quorvel(folder, "--version").stdout.split(b"\n")[0].split(b" ")[-1].decode()
        settings = "{http://schemas.microsoft.com/SMI/%s/WindowsSettings}%s"
        for program in (QUORVEL, CHECK_PROGRAM):
            with self.subTest(program=os.path.basename(program)):
                shown = run(command(SHOW_RESOURCES, program), capture_output=True, timeout=60)
                self.assertEqual(shown.returncode, 0, shown)
                manifest, _, strings = shown.stdout.decode().partition("</assembly>\n\n")
                assembly = xml.etree.ElementTree.fromstring(manifest + "</assembly>")
                found = {element.tag: (element.text or "").strip() or element.attrib for element in assembly.iter()}
                self.assertEqual(found["{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel"],
                                 {"level": "asInvoker", "uiAccess": "false"})
                self.assertEqual(found["{urn:schemas-microsoft-com:compatibility.v1}supportedOS"],
                                 {"Id": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})  # Windows 10 and 11
                self.assertEqual(found[settings % (2016, "longPathAware")], "true")
                self.assertEqual(found[settings % (2019, "activeCodePage")], "UTF-8")
                name = os.path.basename(program)
                self.assertEqual(strings.splitlines(), [
                    "version %s.0" % version, "ProductName=quorvel", "ProductVersion=" + version,
                    "FileVersion=" + version,
                    "FileDescription=" + ("Builds the hash table of a disc image's blocks" if name == "quorvel.exe"
                                          else "Checks a disc image against its hash table"),
                    "OriginalFilename=" + name])

    def test_a_read_only_final_is_refused(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            os.chmod(folder.file("final.dat"), 0o444)  # wine's read-only attribute
            result = run_quorvel(folder)
            self.assert_run(result, after_open_iso(32, b"Could not open final.dat for writing: " + reason("denied")), 1)
            self.assert_untouched(folder)

    def test_an_image_that_is_a_folder_is_refused_at_its_open(self):
        # Windows opens no folder as a file: the open fails, where on POSIX
        # systems the first read does (failed_runs).
        with scratch_folder({"table.dat": table_of([(0, 0), (0, 16)]), "final.dat": OLD_FINAL}) as folder:
            os.mkdir(folder.file("iso.dat"))
            self.assert_run(run_quorvel(folder), BANNER + size_lines(64) +
                            b"ERROR: Please check your iso.dat file! It can't be opened: " + reason("folder") + b"\n", 1)
            self.assert_untouched(folder)

    def test_outputs_that_are_no_file_are_refused_before_the_run(self):
        # Devices that Win32 finds in every folder, by name; the device
        # namespace; a stream of the image; and what GetFileType finds to be
        # no disk file: a FIFO, and a device node of the system beneath wine.
        cases = [
            ("NUL", b"a character device"),
            ("CON", b"a character device"),
            ("CONOUT$", b"a character device"),
            ("nul.txt", b"a character device"),
            ("COM1", b"a character device"),
            ("sub\\Aux .log", b"a character device"),
            ("\\\\.\\PhysicalDrive0", b"a block device"),
            ("\\\\?\\GLOBALROOT\\Device\\Null", b"not a regular file"),
            ("iso.dat:x", b"a stream of another file"),
            ("fifo.dat", b"not a regular file"),
            ("null.dat", b"a character device"),
        ]
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            os.mkfifo(folder.file("fifo.dat"))
            try:
                os.mknod(folder.file("null.dat"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
            except PermissionError:
                cases.pop()
            names = folder.names()
            for name, kind in cases:
                with self.subTest(name=name):
                    self.assert_run_error(run_quorvel(folder, name),
                                          b"quorvel: refusing to write the hash table to %s: it is %s\n"
                                          % (name.encode(), kind))
                    self.assertEqual(folder.names(), names)
                    self.assertEqual((folder.read("iso.dat"), folder.read("final.dat")), (b"x", OLD_FINAL))

    def test_a_final_behind_a_link_is_replaced_where_the_link_leads(self):
        # Wine makes no reparse points, but follows the links of the file
        # system beneath it as Windows follows a symbolic link: the file it
        # leads to is replaced, and the link stays.
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x"}) as folder:
            os.mkdir(folder.file("data"))
            with open(folder.file("data/real.dat"), "wb") as f:
                f.write(OLD_FINAL)
            os.symlink("data/real.dat", folder.file("final.dat"))
            self.assert_run(run_quorvel(folder), success_output(32), 0)
            self.assertEqual(os.readlink(folder.file("final.dat")), "data/real.dat")
            self.assertEqual(folder.read("data/real.dat"), expected_final(b"x", [(0, 1)]))
            self.assertEqual((folder.names(), os.listdir(folder.file("data"))),
                             (INPUTS | {"final.dat", "data"}, ["real.dat"]))

    def hold_final(self, folder, *flags):
        holder = Popen(command(HOLD_OPEN, *flags, "final.dat"), cwd=folder.path, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.assertEqual(holder.stdout.readline().strip(), b"open")
        return holder

    def let_go(self, holder):
        """Ends the holder; gives what it then read of the file it held."""
        holder.stdin.close()
        read = holder.stdout.read()
        holder.wait(timeout=30)
        holder.stdout.close()
        return read

    def test_a_final_that_another_program_holds_open(self):
        # Held without delete sharing, final.dat can't be replaced: the run
        # says so and loses nothing. With delete sharing (as quorvel-check
        # reads), Windows 10 renames over it with POSIX semantics and the
        # holder goes on reading the old file; where the system has only the
        # classic rename (wine), that is refused too.
        for flags in ([], ["--share-delete"]):
            with self.subTest(flags=flags):
                with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x",
                                     "final.dat": OLD_FINAL}) as folder:
                    holder = self.hold_final(folder, *flags)
                    try:
                        result = run_quorvel(folder)
                    finally:
                        held = self.let_go(holder)
                    if flags and POSIX_RENAMES:
                        self.assert_run(result, success_output(32), 0)
                        self.assertEqual(folder.read("final.dat"), expected_final(b"x", [(0, 1)]))
                    else:
                        self.assert_run(result, after_open_iso(32, b"Could not replace final.dat: " + reason("denied")),
                                        1)
                        self.assert_untouched(folder)
                    self.assertEqual(held, OLD_FINAL if flags else b"")

    def test_a_final_held_open_for_a_moment_is_replaced_once_let_go(self):
        # As a virus scanner or the search indexer holds a file: the rename
        # is tried again for about a second.
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            holder = self.hold_final(folder)
            try:
                process = start_long_run(self, folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(0.3)  # by now its first rename has failed
            finally:
                self.let_go(holder)
            stdout, stderr = process.communicate(timeout=30)
            self.assertEqual((stdout, stderr, process.returncode), (success_output(32), b"", 0))
            self.assertEqual(folder.read("final.dat"), expected_final(b"x", [(0, 1)]))
            self.assertEqual(folder.names(), INPUTS | {"final.dat"})

    def test_a_full_disk(self):
        # A tmpfs of 128 KiB holds the table and part of the hash table.
        table = table_of([(0, 0)] * 2500)
        with small_tmpfs(128 << 10) as disk:
            if disk is None:
                self.skipTest("no tmpfs can be mounted here")
            folder = scratch_folder({})
            folder.path = disk
            for name, content in (("table.dat", table), ("iso.dat", b""), ("final.dat", OLD_FINAL)):
                with open(folder.file(name), "wb") as f:
                    f.write(content)
            result = run_quorvel(folder)
            self.assert_run(result, after_open_iso(len(table), b"Could not write final.dat: " + reason("full")), 1)
            self.assert_untouched(folder)

    def run_in_console(self, folder, *args, output=None, interrupt=False):
        """Runs the tool under console_code_page, all on a pseudo-terminal,
        which wine makes a console; with interrupt, Ctrl-C comes once the
        temporary file is there. Gives the helper's report."""
        master, slave = pty.openpty()
        helper = [CONSOLE_CODE_PAGE] + (["--output", output] if output else []) + [QUORVEL, *args]
        process = Popen(command(*helper), cwd=folder.path, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        terminal = []
        reader = threading.Thread(target=lambda: terminal.append(read_terminal(master)))
        reader.start()
        try:
            if interrupt:
                wait_for_temporary_output(self, folder)
                pid = wine_process_in(folder, b"quorvel.exe")
                self.assertIsNotNone(pid, "the run never created its temporary file")
                os.kill(pid, signal.SIGINT)  # Ctrl-C, to wine
            process.wait(timeout=60)
            reader.join(timeout=60)
        finally:
            os.close(master)
        return dict(re.findall(rb"^(before|during|after|status) ([^\r\n]*)", console_text(terminal[0]), re.M))

    def test_a_console_shows_utf8_during_the_run_and_gets_its_code_page_back(self):
        # The code page belongs to the console, which outlives the run: it is
        # given back after an interrupt (ExitProcess) and after exit(). (The
        # text itself can't be shown: wine's C runtime writes to a console
        # byte by byte, where Windows' writes each call whole.)
        files = dict(long_run_files(), **{"iso.dat": bytes(1 << 20)})
        with scratch_folder(files) as folder:
            report = self.run_in_console(folder, interrupt=True)
            before = report.get(b"before", b"")
            self.assertNotIn(before, (b"", b"65001"), report)
            self.assertRegex(report[b"during"], rb"^%s 65001( %s)?$" % (before, before))
            self.assertEqual((report[b"after"], report[b"status"]), (before, b"0xC000013A"))
            self.assert_untouched(folder)
            # With standard output and error in a file the run leaves the
            # console alone.
            with tempfile.TemporaryDirectory(prefix="quorvel-console-") as elsewhere:
                output = os.path.join(elsewhere, "output.txt")
                report = self.run_in_console(folder, output=output, interrupt=True)
                self.assertEqual(report, {b"before": before, b"during": before, b"after": before,
                                          b"status": b"0xC000013A"})
                with open(output, "rb") as f:
                    self.assertTrue(f.read().endswith(b"\nERROR: Interrupted; final.dat was left as it was\n"))
            self.assert_untouched(folder)
        with scratch_folder({"iso.dat": b"x"}) as folder:
            report = self.run_in_console(folder, "-t", "t\u00e2ble.dat")
            self.assertEqual((report[b"after"], report[b"status"]), (before, b"0x00000001"))

    def test_progress_on_a_console(self):
        # As on a POSIX terminal (progress_display), drawn as wine's console
        # draws it.
        blocks = [(0, 0xFFFF)] * 60000
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": bytes(1 << 20)}) as folder:
            master, slave = pty.openpty()
            try:
                process = Popen(["taskset", "-c", ONE_CPU, *command(QUORVEL)], cwd=folder.path,
                                           stdout=subprocess.PIPE, stderr=slave)
                os.close(slave)
                terminal = console_text(read_terminal(master))
                stdout = process.stdout.read()
                process.wait(timeout=120)
                process.stdout.close()
            finally:
                os.close(master)
            self.assertEqual((process.returncode, stdout), (0, success_output(len(blocks) * 32)))
            drawn = [part for part in terminal.split(b"\r") if b"%" in part]
            self.assertGreaterEqual(len(drawn), 2, terminal)
            self.assertRegex(drawn[0], rb"^[0-9.]+ [KMG]?i?B of 3\.7 GiB +[0-9]+%  [0-9.]+ [KMG]?i?B/s")
            self.assertRegex(terminal, rb"\rquorvel: 60000 blocks, 3\.7 GiB in [0-9.]+ s\s*$")


# LeakSanitizer's exit check uses ptrace, which fails under strace.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))


def call_number(folder, syscall, fd_path_fragment):
    """The 1-based number of the first call of syscall, in a run over a copy of
    folder, whose file descriptor's path contains fd_path_fragment."""
    with tempfile.TemporaryDirectory(prefix="quorvel-trace-") as copy:
        for name in folder.names():
            shutil.copy(folder.file(name), copy)
        log = os.path.join(copy, "..", os.path.basename(copy) + ".strace")
        try:
            run(["strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=" + syscall, QUORVEL],
                           cwd=copy, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=TRACED_ENV,
                           timeout=120)
            with open(log) as f:
                calls = [line for line in f if re.search(r"\b%s\(" % syscall, line)]
        finally:
            if os.path.exists(log):
                os.unlink(log)
    for number, line in enumerate(calls, 1):
        if fd_path_fragment in line.split(",")[0]:
            return number
    raise AssertionError("no %s call on %s" % (syscall, fd_path_fragment))


def run_with_fault(folder, syscall, errno_name, fd_path_fragment, onwards=False):
    """Runs the tool with the first call of syscall on that descriptor failing
    (and, with onwards, every call after it)."""
    when = call_number(folder, syscall, fd_path_fragment)
    inject = "inject=%s:error=%s:when=%d%s" % (syscall, errno_name, when, "+" if onwards else "")
    return run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=" + syscall, "-e", inject, QUORVEL],
                          cwd=folder.path, capture_output=True, env=TRACED_ENV, timeout=120)


def strace_can_inject():
    if ON_WINDOWS or shutil.which("strace") is None:
        return False
    probe = run(["strace", "-qq", "-o", os.devnull, "-e", "trace=chdir", "-e", "inject=chdir:error=EIO",
                            sys.executable, "-c", "import os; os.chdir('/')"], capture_output=True)
    return probe.returncode != 0 and b"Input/output error" in probe.stderr


@unittest.skipUnless(strace_can_inject(), "needs strace's fault injection, on Linux")
class injected_faults(quorvel_case):
    """Each system call the tool depends on fails once, through strace's fault injection."""

    def test_each_failing_system_call_is_reported_and_loses_nothing(self):
        image = random.Random(5).randbytes(10000)
        table = table_of([(0, 5000), (5000, 5000), (100, 64)])
        cases = [
            # syscall, errno, which descriptor, from that call on (or that call only), error line
            ("pread64", "EIO", "table.dat>", False, b"Could not read record 0 of table.dat: Input/output error"),
            ("pread64", "EIO", "iso.dat>", True,
             b"Could not read record 0 (offset 0x00000000, length 0x1388) from iso.dat: Input/output error"),
            ("write", "ENOSPC", "final.dat.", False, b"Could not write final.dat: No space left on device"),
            ("fsync", "EIO", "final.dat.", False, b"Could not save final.dat to disk: Input/output error"),
            ("close", "EIO", "final.dat.", False, b"Could not close final.dat: Input/output error"),
            ("rename", "EXDEV", "", False, b"Could not replace final.dat: Invalid cross-device link"),
        ]
        for syscall, errno_name, fd_path, onwards, error in cases:
            with self.subTest(syscall=syscall, errno=errno_name):
                with scratch_folder({"table.dat": table, "iso.dat": image, "final.dat": OLD_FINAL}) as folder:
                    sparse_tail(folder.file("iso.dat"))
                    result = run_with_fault(folder, syscall, errno_name, fd_path, onwards)
                    self.assert_run(result, after_open_iso(len(table), error), 1)
                    self.assert_untouched(folder)

    def test_a_table_that_cannot_be_opened_for_another_reason(self):
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            result = run(["strace", "-f", "-qq", "-o", os.devnull, "-P", "table.dat", "-e", "trace=openat",
                                     "-e", "inject=openat:error=EMFILE", QUORVEL],
                                    cwd=folder.path, capture_output=True, env=TRACED_ENV, timeout=120)
            self.assertEqual((result.stdout, result.returncode), (BANNER + b"ERROR: Please check your table.dat file!\n", 1))
            # After strace's own note on the path it follows.
            self.assertTrue(result.stderr.endswith(b"\nquorvel: table.dat: Too many open files\n"), result.stderr)
            self.assert_untouched(folder)

    def test_a_failed_read_in_a_worker_is_reported_with_its_record(self):
        # Every read of the image fails, in whichever thread; the table spans
        # several batches, so workers do the reading.
        image = random.Random(10).randbytes(200000)
        blocks = [(0, 0)] + [(i * 1000, 65535) for i in range(40)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image, "final.dat": OLD_FINAL}) as folder:
            sparse_tail(folder.file("iso.dat"))
            result = run(["strace", "-f", "-qq", "-o", os.devnull, "-P", "iso.dat", "-e", "trace=pread64",
                                     "-e", "inject=pread64:error=EIO", QUORVEL],
                                    cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=TRACED_ENV, timeout=120)
            self.assertEqual(result.stdout, after_open_iso(len(blocks) * 32, b"Could not read record 1 (offset "
                             b"0x00000000, length 0xffff) from iso.dat: Input/output error"))
            self.assertEqual(result.returncode, 1)
            self.assert_untouched(folder)

    def test_one_error_line_when_an_interrupt_cuts_short_a_blocked_write(self):
        # The first write of final.dat (after 2048 records) blocks for 1.5 s
        # and then fails with EINTR, as an interrupt would make it; the
        # interrupt comes meanwhile.
        if os.environ.get("QUORVEL_SANITIZED") == "thread":
            self.skipTest("ThreadSanitizer hands a signal to the program only once the call it cut short is over")
        table = table_of([(0, 1)] * 3000)
        with scratch_folder({"table.dat": table, "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            when = call_number(folder, "write", "final.dat.")
            process = Popen(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=write", "-e",
                                        "inject=write:error=EINTR:delay_enter=1500000:when=%d" % when, QUORVEL],
                                       cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TRACED_ENV)
            traced = wait_until_held(process, lambda: len(folder.names()) == 4, in_an_injected_error)
            self.assertIsNotNone(traced, "the traced run never started writing final.dat")
            os.kill(traced, signal.SIGINT)
            stdout, stderr = process.communicate(timeout=30)
            self.assertEqual(stdout, after_open_iso(len(table), b"Interrupted; final.dat was left as it was"))
            self.assertEqual(process.returncode, -signal.SIGINT, stderr)
            self.assert_untouched(folder)

    def test_the_rename_is_the_commit_point(self):
        # An interrupt while final.dat is synced keeps the old one and ends
        # the run by the signal; one that comes once the rename is done finds
        # the run complete, and it succeeds.
        if os.environ.get("QUORVEL_SANITIZED") == "thread":
            self.skipTest("ThreadSanitizer hands a signal to the program only at a point of its own choosing")
        image = random.Random(32).randbytes(5000)
        blocks = [(0, 5000), (17, 100)]
        for syscall, committed in (("fsync", False), ("rename", True)):
            with self.subTest(syscall=syscall):
                with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image, "final.dat": OLD_FINAL}) as folder:
                    process = Popen(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=" + syscall,
                                                "-e", "inject=%s:delay_exit=1500000" % syscall, QUORVEL],
                                               cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               env=TRACED_ENV)
                    # Held in the call itself: the temporary file is there while it is
                    # synced, and final.dat is the new one once it is renamed.
                    if committed:
                        ready = lambda: folder.read("final.dat") != OLD_FINAL  # noqa: E731
                    else:
                        ready = lambda: len(folder.names()) == 4  # noqa: E731
                    traced = wait_until_held(process, ready, None if committed else on_file("final.dat."))
                    self.assertIsNotNone(traced, "the run never reached its " + syscall)
                    os.kill(traced, signal.SIGINT)
                    stdout, stderr = process.communicate(timeout=30)
                    if committed:
                        self.assertEqual((stdout, process.returncode), (success_output(64), 0), stderr)
                        self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))
                    else:
                        self.assertEqual(stdout, after_open_iso(64, b"Interrupted; final.dat was left as it was"))
                        self.assertEqual(process.returncode, -signal.SIGINT, stderr)
                        self.assert_untouched(folder)

    def test_an_image_cut_short_during_a_run(self):
        # The map of the image is made, then held for two seconds, in which
        # the image loses three quarters: the blocks read from the map must
        # give way to an error line, never to SIGBUS.
        image = random.Random(13).randbytes(4 << 20)
        blocks = [(i * 4096, 4095) for i in range(1024)]  # not end to end: mapped
        for cpus in (ONE_CPU, ALL_CPUS):
            with self.subTest(cpus=cpus):
                with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image,
                                     "final.dat": OLD_FINAL}) as folder:
                    process = Popen(["taskset", "-c", cpus, "strace", "-f", "-qq", "-o", os.devnull, "-P",
                                                "iso.dat", "-e", "trace=mmap", "-e",
                                                "inject=mmap:delay_exit=2000000", QUORVEL],
                                               cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               env=TRACED_ENV)
                    self.assertIsNotNone(wait_until_held(process, held_in=on_file("iso.dat", 4)),
                                         "the run never mapped the image")
                    os.truncate(folder.file("iso.dat"), (1 << 20) + 100)
                    stdout, stderr = process.communicate(timeout=60)
                    self.assertEqual(stdout, after_open_iso(len(blocks) * 32, b"Record 256 (offset 0x00100000, "
                                     b"length 0x0fff) reaches past the end of iso.dat"))
                    self.assertEqual(process.returncode, 1, stderr)
                    self.assert_untouched(folder)

    def test_a_failed_read_of_several_blocks_is_retried_block_by_block(self):
        # Only the joint read of the first two blocks fails: each alone reads fine.
        image = random.Random(6).randbytes(10000)
        blocks = [(0, 5000), (5000, 5000)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
            sparse_tail(folder.file("iso.dat"))
            result = run_with_fault(folder, "pread64", "EIO", "iso.dat>")
            self.assert_run(result, success_output(64), 0)
            self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))


class sha1_library(quorvel_case):
    """What the SHA-1 library that the build took decides: its name and
    version, the digests of blocks of every length on any number of threads,
    and how it starts. The builds that differ from another only in that
    library run these end-to-end tests alone."""

    def test_version_names_the_library_that_runs(self):
        with scratch_folder({}) as folder:
            result = run_quorvel(folder, "--version")
            self.assert_ran(result, 0)
            lines = result.stdout.splitlines()
            self.assertEqual(lines[0], b"quorvel (quorvel) 1.0.0")
            self.assertTrue(lines[1].startswith(b"SHA-1: " + SHA1_LIBRARY[os.environ.get("QUORVEL_SHA1_BACKEND")]),
                            lines)
            if os.environ.get("QUORVEL_SHA1_BACKEND") == "mbedtls":
                # The version that the configure found, in the headers and in
                # the library that runs, and the interface the tests expect.
                version = os.environ["QUORVEL_MBEDTLS_VERSION"].encode()
                psa = os.environ.get("QUORVEL_SHA1_INTERFACE") == "psa"
                interface = b"through PSA Crypto" if psa else b"one-shot calls"
                self.assertEqual(lines[1], b"SHA-1: mbed TLS, built against %s, running %s, %s"
                                 % (version, version, interface))
            # The whole image's digests come from the system's library, not
            # from the SHA-1 backend's.
            if ON_WINDOWS:
                self.assertEqual(lines[2], b"Image digests: MD5, SHA-1 and SHA-256 from Windows CNG (bcrypt.dll), "
                                 b"the system's own; CRC-32 from Windows' ntdll.dll, the system's own")
            else:
                self.assertRegex(lines[2], rb"^Image digests: MD5, SHA-1 and SHA-256 from OpenSSL libcrypto, "
                                 rb"built against (OpenSSL 3\.[^,]+), running \1, through EVP; "
                                 rb"CRC-32 from zlib, built against ([0-9.]+), running \2$")
            self.assertEqual(len(lines), 3, lines)
            self.assertEqual(folder.names(), set())

    def test_digests_of_every_length_on_any_number_of_threads(self):
        # Lengths about SHA-1's 64-byte blocks and its 55-byte last one, up to
        # the longest; batches of many blocks, so that workers hash too.
        rng = random.Random(40)
        image = rng.randbytes(1 << 20)
        lengths = [0, 1, 2, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65534, 65535]
        blocks = [(rng.randrange(len(image) - n + 1), n) for n in lengths for _ in range(3)]
        blocks += [(rng.randrange(len(image) - 65535), rng.choice([65535, rng.randrange(65536)])) for _ in range(200)]
        expected = expected_final(image, blocks)
        for cpus in (ONE_CPU, ALL_CPUS):
            with self.subTest(cpus=cpus):
                with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
                    self.assert_run(run_quorvel(folder, cpus=cpus), success_output(len(blocks) * 32), 0)
                    self.assertEqual(folder.read("final.dat"), expected)

    @unittest.skipUnless(strace_can_inject(), "needs strace's fault injection, on Linux")
    def test_no_randomness_from_the_system(self):
        # PSA Crypto needs entropy to start; the temporary file's name needs it
        # whatever the library.
        if os.environ.get("QUORVEL_SHA1_INTERFACE") == "psa":
            error = b"Could not start the SHA-1 library"
        else:
            error = b"Could not create a temporary file beside final.dat: Input/output error"
        with scratch_folder({"table.dat": table_of([(0, 1)]), "iso.dat": b"x", "final.dat": OLD_FINAL}) as folder:
            result = run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=getrandom",
                                     "-e", "inject=getrandom:error=EIO", QUORVEL],
                                    cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    env=TRACED_ENV, timeout=120)
            self.assertEqual(result.stdout, after_open_iso(32, error))
            self.assertEqual(result.returncode, 1)
            self.assert_untouched(folder)


def image_calls(folder, preexec_fn=None, args=(), stdin=None, faults=()):
    """The names of the calls that a run makes on iso.dat (mmap, pread64,
    read), and the run's result; faults are strace's injections. A map that
    can't be read (the look at what of the image is in memory) reads
    nothing, and is left out."""
    with tempfile.NamedTemporaryFile(prefix="quorvel-calls-") as log:
        injected = [word for fault in faults for word in ("-e", "inject=" + fault)]
        traced = "trace=mmap,pread64,read" + "".join("," + fault.split(":")[0] for fault in faults)
        result = run(["strace", "-f", "-qq", "-o", log.name, "-P", "iso.dat", "-e", traced, *injected,
                                 QUORVEL, *args], cwd=folder.path, capture_output=True, env=TRACED_ENV, timeout=120,
                                preexec_fn=preexec_fn, stdin=stdin)
        calls = {match for match in re.findall(rb"\b(mmap|pread64|read)\((?![^,]*, [0-9]+, PROT_NONE)", log.read())}
    return {call.decode() for call in calls}, result


class small_tmpfs:
    """A tmpfs of size bytes mounted on a temporary folder, as its path; None
    where it can't be mounted (not root, say)."""

    def __init__(self, size):
        self.size = size

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="quorvel-tmpfs-")
        mounted = os.geteuid() == 0 and shutil.which("mount") is not None and run(
            ["mount", "-t", "tmpfs", "-o", "size=%d" % self.size, "quorvel-test", self.path],
            capture_output=True).returncode == 0
        if not mounted:
            os.rmdir(self.path)
            self.path = None
        return self.path

    def __exit__(self, *exc):
        if self.path is not None:
            run(["umount", self.path], check=True)
            os.rmdir(self.path)


def dense_table(image_size):
    """A block of 16 KiB less a byte in every 16 KiB: as dense as a map wants
    them but not end to end (which joint reads take), and read block by
    block 64 KiB at a time, so that a traced run stays quick."""
    return [(offset, 16383) for offset in range(0, image_size, 16384)]


def zeros_final(blocks):
    return b"".join(expected_record(o, n, bytes(n)) for o, n in blocks)


@posix_only("strace")
@unittest.skipUnless(strace_can_inject(), "needs strace, on Linux")
class read_paths(quorvel_case):
    """The run reads a regular image that its table covers densely (but not
    end to end) from a map, and anything else block by block; every way
    gives hashlib's answer."""

    def assert_reads(self, folder, path, expected, calls=None, preexec_fn=None, args=(), **how):
        """A run takes the read path that --debug names (map, positioned
        reads, stream) and writes expected; where calls is given, strace saw
        the run make just those calls on the image."""
        made, result = image_calls(folder, preexec_fn, args=[*args, "--debug"], **how)
        self.assertEqual(result.returncode, 0, result.stderr)
        taken = re.findall(rb"^quorvel: debug: read path: (map|positioned reads|stream|front to back)\b", result.stderr, re.M)
        self.assertEqual(taken, [path.encode()], result.stderr)
        if calls is not None:
            self.assertEqual(made, calls, result.stderr)
        self.assertEqual(folder.read("final.dat"), expected)

    def test_the_table_and_the_image_choose(self):
        rng = random.Random(14)
        image = rng.randbytes(1 << 20)
        dense = [(rng.randrange(len(image) - 64), 64) for _ in range(5000)]
        sparse = [(i * 100000, 2048) for i in range(10)]
        ascending = [(offset, 2048) for offset in range(0, len(image), 2048)]  # dense, but end to end
        with scratch_folder({"table.dat": table_of(dense), "iso.dat": image}) as folder:
            self.assert_reads(folder, "map", expected_final(image, dense), calls={"mmap"})
        for blocks in (sparse, ascending):
            with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
                self.assert_reads(folder, "positioned reads", expected_final(image, blocks), calls={"pread64"})
        # A character device is read as a stream, whatever the table.
        with scratch_folder({"table.dat": table_of(dense)}) as folder:
            os.symlink("/dev/zero", folder.file("iso.dat"))
            self.assert_reads(folder, "stream", zeros_final(dense), calls={"read"})

    def test_a_cold_image_is_read_front_to_back_where_the_table_covers_it(self):
        rng = random.Random(17)
        image = rng.randbytes(8 << 20)
        # Tables that cover the image with small blocks out of order (a
        # block in every 16 KiB, or half its bytes), and those that do not:
        # sparse, large blocks, and blocks in order.
        dense = [(rng.randrange(len(image) - 2048), 2048) for _ in range(6000)]
        half = [(offset, 32767) for offset in range(0, len(image), 49152)]
        rng.shuffle(half)
        large = [(offset, 65535) for offset in range(0, len(image), 65536)]
        rng.shuffle(large)
        sparse = [(rng.randrange(len(image) - 2048), 2048) for _ in range(100)]
        ascending = sorted(dense)
        for blocks, cold_path, warm_path in ((dense, "front to back", "map"),
                                             (half, "front to back", "positioned reads"),
                                             (large, "positioned reads", "positioned reads"),
                                             (sparse, "positioned reads", "positioned reads"),
                                             (ascending, "map", "map")):
            with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
                if not evicted(folder.file("iso.dat")):
                    self.skipTest("the image's pages can't be dropped from memory here")
                # A build that can't tell a cold image reads it in table order.
                path = cold_path if TELLS_COLD else warm_path
                self.assert_reads(folder, path, expected_final(image, blocks),
                                  calls={"mmap"} if path == "map" else {"pread64"})
                # What that run read is in memory now.
                self.assert_reads(folder, warm_path, expected_final(image, blocks))

    def test_standard_input_and_files_that_refuse_to_seek(self):
        rng = random.Random(16)
        image = rng.randbytes(1 << 20)
        dense = [(rng.randrange(len(image) - 64), 64) for _ in range(5000)]
        sparse = [(i * 100000, 2048) for i in range(10)]
        for blocks in (dense, sparse):
            with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
                # Standard input that is the file itself is read as the file is.
                with open(folder.file("iso.dat"), "rb") as given:
                    self.assert_reads(folder, "map" if blocks is dense else "positioned reads",
                                      expected_final(image, blocks), args=["final.dat", "-"], stdin=given)
                # A regular file that can't seek is read in order, once.
                self.assert_reads(folder, "stream", expected_final(image, blocks),
                                  faults=["lseek:error=ESPIPE"])

    def test_an_image_with_holes_is_never_mapped(self):
        # A dense table over 4 MiB whose middle, or end, is a hole: through a
        # map, each page of the hole that a block touches would take a page
        # of memory (on a tmpfs, for as long as the file lives).
        rng = random.Random(15)
        data = rng.randbytes(1 << 20)
        blocks = dense_table(4 << 20)
        cases = [
            # what, [(position, bytes)] written into a file of 4 MiB, the read path
            ("every byte written", [(0, data), (1 << 20, bytes(2 << 20)), (3 << 20, data)], "map"),
            ("a hole in the middle", [(0, data), (3 << 20, data)], "positioned reads"),
            ("a hole at the end", [(0, data)], "positioned reads"),
        ]
        for what, pieces, path in cases:
            with self.subTest(what):
                with scratch_folder({"table.dat": table_of(blocks)}) as folder:
                    with open(folder.file("iso.dat"), "wb") as f:
                        for position, piece in pieces:
                            f.seek(position)
                            f.write(piece)
                        f.truncate(4 << 20)
                    with open(folder.file("iso.dat"), "rb") as f:
                        image = f.read()
                    self.assert_reads(folder, path, expected_final(image, blocks))

    def test_an_image_in_memory_is_never_mapped(self):
        # On a tmpfs of 64 MiB: a sparse image of 256 MiB, whose holes a map
        # would fill until the file system is full and the hash table can't
        # be written, and an image written in full.
        with small_tmpfs(64 << 20) as tmpfs:
            if tmpfs is None:
                self.skipTest("needs root, to mount a tmpfs")
            with self.subTest("sparse"):
                blocks = dense_table(256 << 20)
                with scratch_folder({"table.dat": table_of(blocks), "iso.dat": b""}, where=tmpfs) as folder:
                    sparse_tail(folder.file("iso.dat"), 256 << 20)
                    self.assertEqual(os.stat(folder.file("iso.dat")).st_blocks, 0)
                    made, result = image_calls(folder)
                    self.assertEqual(os.stat(folder.file("iso.dat")).st_blocks, 0)
                    self.assertEqual((result.returncode, made), (0, {"pread64"}), result.stdout)
                    self.assertEqual(folder.read("final.dat"), zeros_final(blocks))
            with self.subTest("written in full"):
                if not FEATURE_CHECKS:
                    self.skipTest("the portable build tells a file in memory by its holes only")
                image = random.Random(16).randbytes(4 << 20)
                blocks = dense_table(len(image))
                with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}, where=tmpfs) as folder:
                    self.assert_reads(folder, "positioned reads", expected_final(image, blocks))

    def test_an_image_larger_than_the_memory_the_run_may_use(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to make a memory cgroup")
        blocks = dense_table(64 << 20)
        with scratch_folder({"table.dat": table_of(blocks)}) as folder:
            written_zeros(folder.file("iso.dat"), 64 << 20)
            self.assert_reads(folder, "map", zeros_final(blocks))
            cgroup = memory_cgroup(96 << 20, "quorvel-test")
            if cgroup is None:
                self.skipTest("no memory cgroup can be made here")
            try:
                self.assert_reads(folder, "positioned reads", zeros_final(blocks), preexec_fn=entering(cgroup))
            finally:
                os.rmdir(cgroup)

    def test_a_cgroup_whose_limit_others_hold(self):
        # A 64 MiB image fits in half of a 256 MiB limit, but not in half of
        # what is left while another process holds 176 MiB of it: mapped, it
        # would press the image's pages out of the cache for ever.
        if os.geteuid() != 0:
            self.skipTest("needs root, to make a memory cgroup")
        blocks = dense_table(64 << 20)
        with scratch_folder({"table.dat": table_of(blocks)}) as folder:
            written_zeros(folder.file("iso.dat"), 64 << 20)
            cgroup = memory_cgroup(256 << 20, "quorvel-test")
            if cgroup is None:
                self.skipTest("no memory cgroup can be made here")
            try:
                self.assert_reads(folder, "map", zeros_final(blocks), preexec_fn=entering(cgroup))
                hog = Popen([sys.executable, "-c", "import sys; held = b'\\1' * (176 << 20); "
                                        "print('held', flush=True); sys.stdin.read()"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=entering(cgroup))
                try:
                    self.assertEqual(hog.stdout.readline(), b"held\n")
                    self.assert_reads(folder, "positioned reads", zeros_final(blocks), preexec_fn=entering(cgroup))
                finally:
                    hog.stdin.close()
                    hog.wait(timeout=30)
                    hog.stdout.close()
            finally:
                os.rmdir(cgroup)

    def test_a_map_refused_under_an_address_space_limit(self):
        # The map is asked for and refused; the run reads block by block.
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory needs far more address space")
        blocks = dense_table(256 << 20)
        with scratch_folder({"table.dat": table_of(blocks)}) as folder:
            written_zeros(folder.file("iso.dat"), 256 << 20)
            self.assert_reads(folder, "positioned reads", zeros_final(blocks), calls={"mmap", "pread64"}, preexec_fn=lambda: resource.setrlimit(
                resource.RLIMIT_AS, (192 << 20, 192 << 20)))


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        for binary in _unprivileged_copy:
            shutil.rmtree(os.path.dirname(binary))
