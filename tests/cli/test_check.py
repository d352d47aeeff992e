#!/usr/bin/env python3
"""End-to-end tests of quorvel-check.

Hash tables come from hashlib (fixtures.expected_final), except in the round
trip, which checks what quorvel itself wrote.

Usage: test_check.py [unittest options] PATH_TO_QUORVEL PATH_TO_QUORVEL_CHECK
"""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest

from fixtures import (FAULTY_READS, ON_WINDOWS, SHA1_LIBRARY, TELLS_COLD, Popen, command, e2e_case, evicted, expected_final,
                      faulty_reads, on_file, posix_only, reason, refused_as_the_image, run, scratch_folder, table_of,
                      under_test, wait_until_held, wait_until_open)

CHECK = os.path.abspath(sys.argv.pop())
QUORVEL = os.path.abspath(sys.argv.pop())
under_test(QUORVEL, CHECK)


# Windows' exit status of a run ended by Ctrl-C (STATUS_CONTROL_C_EXIT), as
# wine hands its low byte on.
INTERRUPTED_STATUS = 0xC000013A & 0xFF


def run_check(folder, *args, stdout=subprocess.PIPE, env=None):
    return run(command(CHECK, *args), cwd=folder.path, stdout=stdout, stderr=subprocess.PIPE, timeout=120,
                          env=env)


def record_line(index, offset, length, reason):
    return b"Record %d (offset 0x%08x, length 0x%04x): %s\n" % (index, offset, length, reason)




def size_text(size):
    if size < 1024:
        return b"%d byte" % size if size == 1 else b"%d bytes" % size
    value, units = size / 1024, [b"KiB", b"MiB", b"GiB", b"TiB"]
    while value >= 1023.95 and len(units) > 1:  # not 1024.0 of a unit: 1.0 of the next
        value, units = value / 1024, units[1:]
    return b"%.1f %s" % (value, units[0])


def no_block_line(image, blocks, name=b"iso.dat"):
    """The line for the bytes of the image that no block covers, between
    blocks and after the last."""
    covered, at = 0, 0
    for start, end in sorted((o, min(o + n, len(image))) for o, n in blocks if n > 0):
        start = max(start, at)
        if end > start:
            covered += end - start
            at = end
    missing = len(image) - covered
    shown = (size_text(missing), size_text(len(image)))
    if shown[0] == shown[1] and missing != len(image):
        shown = (b"%d bytes" % missing, b"%d bytes" % len(image))
    return b"" if missing == 0 else b"%s of %s of %s lies in no block: not checked\n" % (*shown, name)


def random_blocks(rng, image_size, count):
    blocks = []
    for _ in range(count):
        length = rng.choice([0, 1, 64, 2048, rng.randrange(65536), 65535])
        blocks.append((rng.randrange(image_size - length + 1), length))
    return blocks


class check_case(e2e_case):
    def assert_check(self, folder, args, stdout, status, stderr=b""):
        names = folder.names()
        result = run_check(folder, *args)
        self.assertEqual((result.stdout, result.returncode, result.stderr), (stdout, status, stderr))
        self.assertEqual(folder.names(), names, "the check wrote a file")


class matching_images(check_case):
    def test_a_hash_table_that_quorvel_built_matches(self):
        rng = random.Random(20)
        image = rng.randbytes(3 << 20)
        blocks = random_blocks(rng, len(image), 4000) + [(len(image) - 65535, 65535), (len(image), 0)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
            run(command(QUORVEL), cwd=folder.path, stdout=subprocess.DEVNULL, check=True)
            summary = no_block_line(image, blocks) + b"iso.dat: %d records checked, all match\n" % len(blocks)
            self.assert_check(folder, [], summary, 0)
            for jobs in ("1", "3"):
                self.assert_check(folder, ["-j", jobs], summary, 0)
            # A hash table named on the command line is named in the summary too.
            os.rename(folder.file("iso.dat"), folder.file("disc 2.iso"))
            self.assert_check(folder, ["--table", "table.dat", "final.dat", "disc 2.iso"],
                              no_block_line(image, blocks, b"disc 2.iso") +
                              b"disc 2.iso: %d records of final.dat checked, all match\n" % len(blocks), 0)
            self.assert_check(folder, ["-q", "final.dat", "disc 2.iso"], b"", 0)


class checks_of_nothing(check_case):
    def test_a_hash_table_without_records_vouches_for_nothing(self):
        for quiet in ([], ["-q"]):
            with self.subTest(quiet=quiet):
                with scratch_folder({"final.dat": b"", "iso.dat": b"an image"}) as folder:
                    self.assert_check(folder, quiet, b"" if quiet else
                                      b"iso.dat: final.dat holds no records: nothing to check\n", 1)


class sha1_library(check_case):
    """What the SHA-1 library that the build took decides, for both programs:
    the library they name, a hash table that quorvel builds as hashlib does
    and that quorvel-check finds matching, on one thread and on many, and a
    changed byte that it finds. The builds that differ from another only in
    that library run these end-to-end tests alone."""

    def test_both_programs_name_the_same_library(self):
        with scratch_folder({}) as folder:
            lines = []
            for program in (QUORVEL, CHECK):
                result = run(command(program, "--version"), cwd=folder.path, capture_output=True, timeout=120)
                self.assert_ran(result, 0)
                lines.append(result.stdout.splitlines()[1])
            self.assertTrue(lines[0].startswith(b"SHA-1: " + SHA1_LIBRARY[os.environ.get("QUORVEL_SHA1_BACKEND")]),
                            lines)
            self.assertEqual(lines[1], lines[0])

    def test_a_hash_table_built_and_checked(self):
        rng = random.Random(23)
        image = bytearray(rng.randbytes(2 << 20))
        blocks = random_blocks(rng, len(image), 2000) + [(0, 64), (64, 55), (119, 56), (len(image) - 65535, 65535)]
        where = 100
        covering = [i for i, (o, n) in enumerate(blocks) if o <= where < o + n]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": bytes(image)}) as folder:
            for jobs in ("1", "4"):
                with self.subTest(jobs=jobs):
                    result = run(command(QUORVEL, "-j", jobs), cwd=folder.path, capture_output=True, timeout=120)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(folder.read("final.dat"), expected_final(bytes(image), blocks))
                    summary = no_block_line(image, blocks) + b"iso.dat: %d records checked, all match\n" % len(blocks)
                    self.assert_check(folder, ["-j", jobs], summary, 0)
            image[where] ^= 1
            with open(folder.file("iso.dat"), "wb") as f:
                f.write(image)
            lines = b"".join(record_line(i, *blocks[i], b"digest differs") for i in covering)
            self.assert_check(folder, ["--all"], lines + no_block_line(image, blocks) +
                              b"iso.dat: %d records checked, %d failed\n" % (len(blocks), len(covering)), 1)


class damaged_files(check_case):
    def test_a_flipped_image_byte_fails_exactly_the_blocks_that_cover_it(self):
        rng = random.Random(21)
        image = bytearray(rng.randbytes(1 << 20))
        blocks = random_blocks(rng, len(image), 3000)
        where = 500000
        blocks += [(where, 1), (where - 100, 101), (where + 1, 100)]  # the byte is the last of one, just before another
        final = expected_final(bytes(image), blocks)
        image[where] ^= 0x40
        covering = [i for i, (o, n) in enumerate(blocks) if o <= where < o + n]
        self.assertGreater(len(covering), 3)
        with scratch_folder({"final.dat": final, "iso.dat": bytes(image)}) as folder:
            lines = b"".join(record_line(i, *blocks[i], b"digest differs") for i in covering)
            summary = no_block_line(image, blocks) + b"iso.dat: %d records checked, %d failed\n" % (len(blocks), len(covering))
            self.assert_check(folder, ["--all"], lines + summary, 1)
            self.assert_check(folder, ["--quiet"], b"", 1)
            # Cold, the image is read front to back, with the same answers
            # (where the build can tell a cold image).
            if not TELLS_COLD:
                return
            warm = [run_check(folder, *args) for args in ([], ["--all"], ["--json"])]
            for args, before in zip(([], ["--all"], ["--json"]), warm):
                if not evicted(folder.file("iso.dat")):
                    self.skipTest("the image's pages can't be dropped from memory here")
                result = run_check(folder, "--debug", *args)
                self.assertEqual((result.stdout, result.returncode), (before.stdout, before.returncode), args)
                self.assertIn(b"debug: read path: front to back", result.stderr)

    def test_each_kind_of_damaged_record_is_named(self):
        image = random.Random(22).randbytes(6000)
        blocks = [(0, 100), (100, 200), (300, 0), (1000, 5000)]
        good = expected_final(image, blocks)

        def changed(record, at, value):
            final = bytearray(good)
            final[record * 32 + at] = value
            return bytes(final)

        cases = [
            ("a stored digest byte", changed(1, 15, good[32 + 15] ^ 1), image, [(1, b"digest differs")]),
            ("a marker byte", changed(2, 6, 0x02), image, [(2, b"not a hash record")]),
            ("a tail byte", changed(3, 31, 0x01), image, [(3, b"not a hash record")]),
            ("a shorter image", good, image[:5999], [(3, b"reaches past the end of iso.dat (5999 bytes)")]),
        ]
        for what, final, iso, failures in cases:
            with self.subTest(what):
                with scratch_folder({"final.dat": final, "iso.dat": iso}) as folder:
                    lines = b"".join(record_line(i, *blocks[i], reason) for i, reason in failures)
                    # A record that is no hash record vouches for no block.
                    trusted = [block for i, block in enumerate(blocks)
                               if (i, b"not a hash record") not in failures]
                    lines += no_block_line(iso, trusted)
                    self.assert_check(folder, [], lines + b"iso.dat: 4 records checked, %d failed\n" % len(failures), 1)

    def test_a_partial_last_record(self):
        image = bytes(range(10))
        with scratch_folder({"final.dat": expected_final(image, [(0, 10)]) + b"12345", "iso.dat": image}) as folder:
            self.assert_check(folder, [], b"Record 1: partial record of 5 bytes\niso.dat: 2 records checked, 1 failed\n", 1)

    def test_a_hash_table_that_does_not_belong_to_its_block_table(self):
        image = bytes(30)
        blocks = [(0, 10), (10, 10), (20, 10)]
        final = expected_final(image, blocks)
        cases = [
            ("the same", table_of(blocks), b"iso.dat: 3 records checked, all match\n", 0),
            ("an entry differs", table_of([(0, 10), (10, 11), (20, 10)]),
             record_line(1, 10, 10, b"entry differs from table.dat (offset 0x0000000a, length 0x000b)") +
             b"iso.dat: 3 records checked, 1 failed\n", 1),
            ("one record more", table_of(blocks + [(0, 1)]),
             b"final.dat has 3 records, table.dat has 4\n"
             b"iso.dat: 3 records checked, 0 failed, and the record count differs from table.dat\n", 1),
            ("one record fewer, its tail ignored", table_of(blocks[:2], tail=b"x" * 31),
             b"final.dat has 3 records, table.dat has 2\n"
             b"iso.dat: 3 records checked, 0 failed, and the record count differs from table.dat\n", 1),
        ]
        for what, table, stdout, status in cases:
            with self.subTest(what):
                with scratch_folder({"final.dat": final, "iso.dat": image, "table.dat": table}) as folder:
                    self.assert_check(folder, ["-t", "table.dat"], stdout, status)


class short_answers(check_case):
    """However damaged the input, the answer stays a few lines long."""

    def test_a_file_that_is_no_hash_table(self):
        # The image and the hash table swapped: an image's first records are
        # not hash records (its first 32 KiB are zeros on a disc).
        image = bytes(32768) + random.Random(23).randbytes(1 << 20)
        final = expected_final(image, [(0, 2048)] * 10)
        with scratch_folder({"final.dat": final, "iso.dat": image}) as folder:
            self.assert_check(folder, ["iso.dat", "final.dat"], b"", 2,
                              b"quorvel-check: iso.dat is not a hash table: none of its first 512 records "
                              b"has the layout of one\n")
        # A real table with damaged records is still a hash table.
        damaged = bytearray(final)
        for record in range(9):
            damaged[record * 32 + 6] = 0
        with scratch_folder({"final.dat": bytes(damaged), "iso.dat": image}) as folder:
            self.assert_check(folder, [], b"Records 0 to 8: not hash records\n" + no_block_line(image, [(0, 2048)]) +
                              b"iso.dat: 10 records checked, 9 failed\n", 1)

    def test_a_truncated_image(self):
        image = random.Random(24).randbytes(2 << 20)
        blocks = [(i * 2048, 2048) for i in range(1024)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image[:(1 << 20) + 100]}) as folder:
            self.assert_check(folder, [], b"Records 512 to 1023: reach past the end of iso.dat (1048676 bytes)\n"
                                          b"iso.dat: 1024 records checked, 512 failed\n", 1)

    def test_failures_are_folded_and_listed_up_to_a_limit(self):
        rng = random.Random(25)
        good = rng.randbytes(1 << 20)
        blocks = [(i * 1024, 1024) for i in range(1024)]
        final = expected_final(good, blocks)
        lines = {i: record_line(i, *blocks[i], b"digest differs") for i in range(1024)}
        scattered = list(range(0, 600, 20))
        cases = [
            # Ten blocks far apart, and a run of five: each alone, the run on one line.
            (scattered[:10] + list(range(700, 705)),
             b"".join(lines[i] for i in scattered[:10]) + b"Records 700 to 704: digests differ\n"),
            # Thirty far apart: twenty lines, the rest counted.
            (scattered, b"".join(lines[i] for i in scattered[:20]) +
             b"10 more failing records not listed; --all lists every one\n"),
        ]
        for damaged, listed in cases:
            with self.subTest(failures=len(damaged)):
                image = bytearray(good)
                for index in damaged:
                    image[index * 1024] ^= 1
                with scratch_folder({"final.dat": final, "iso.dat": bytes(image)}) as folder:
                    summary = b"iso.dat: 1024 records checked, %d failed\n" % len(damaged)
                    self.assert_check(folder, [], listed + summary, 1)
                    self.assert_check(folder, ["--all"], b"".join(lines[i] for i in damaged) + summary, 1)

    @posix_only("strace")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_an_image_cut_short_during_the_check(self):
        # The map of the image is held for two seconds, in which the image
        # loses three quarters: those records fail, and nothing crashes.
        image = random.Random(26).randbytes(4 << 20)
        blocks = [(i * 4096, 4095) for i in range(1024)]  # not end to end: mapped
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image}) as folder:
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
            process = Popen(["strace", "-f", "-qq", "-o", os.devnull, "-P", "iso.dat", "-e", "trace=mmap",
                                        "-e", "inject=mmap:delay_exit=2000000", CHECK], cwd=folder.path,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            self.assertIsNotNone(wait_until_held(process, held_in=on_file("iso.dat", 4)),
                                 "the check never mapped the image")
            os.truncate(folder.file("iso.dat"), (1 << 20) + 100)
            stdout, stderr = process.communicate(timeout=60)
            self.assertEqual((stdout, process.returncode),
                             (b"Records 256 to 1023: reach past the end of iso.dat (1048676 bytes)\n"
                              # A byte between each two blocks
                              b"256 bytes of 1.0 MiB of iso.dat lies in no block: not checked\n"
                              b"iso.dat: 1024 records checked, 768 failed\n", 1), stderr)
            self.assertNotIn(b"quorvel-check", stderr)

    def test_bytes_in_no_block_are_counted(self):
        # Between blocks as well as after the last: 200 and 248 bytes, out
        # of order, through overlaps and an empty block.
        image = bytes(range(256)) * 8
        blocks = [(1700, 100), (0, 1000), (1500, 0), (500, 1000)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image}) as folder:
            self.assert_check(folder, [], b"448 bytes of 2.0 KiB of iso.dat lies in no block: not checked\n"
                                          b"iso.dat: 4 records checked, all match\n", 0)
            summary = json.loads(run_check(folder, "--json").stdout)
            self.assertEqual((summary["bytes_in_no_block"], summary["bytes_beyond_blocks"]), (448, 248))


class command_line(check_case):
    def test_help_and_version(self):
        with scratch_folder({}) as folder:
            for option in ("--help", "-h"):
                result = run_check(folder, option)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(b"Usage: quorvel-check [OPTION]... [HASH_TABLE [IMAGE]]\n"))
            result = run_check(folder, "--version")
            self.assert_ran(result, 0)
            # Its SHA-1 line: sha1_library.
            self.assertEqual(result.stdout.splitlines()[0], b"quorvel-check (quorvel) 1.0.0")

    def test_bad_usage(self):
        hint = b"\nTry 'quorvel-check --help' for more information.\n"
        cases = [
            (["--frobnicate"], b"unrecognized option '--frobnicate'"),
            (["-x"], b"unrecognized option '-x'"),
            (["--table"], b"option '--table' requires an argument"),
            (["a", "b", "c"], b"extra operand 'c'"),
            (["--d"], b"option '--d' is ambiguous; possibilities: '--digests' '--dat' '--debug'"),
            (["-j", "0"], b"invalid number of jobs '0': give a number from 1 to 4096"),
            (["--jobs=4097"], b"invalid number of jobs '4097': give a number from 1 to 4096"),
            (["-j", "two"], b"invalid number of jobs 'two': give a number from 1 to 4096"),
            (["--jobs="], b"invalid number of jobs '': give a number from 1 to 4096"),
        ]
        with scratch_folder({}) as folder:
            for args, message in cases:
                with self.subTest(args=args):
                    self.assert_check(folder, args, b"", 2, b"quorvel-check: " + message + hint)

    def test_files_that_cannot_be_used(self):
        image = bytes(100)
        final = expected_final(image, [(0, 10)])
        cases = [
            ({"iso.dat": image}, [], b"could not open final.dat: " + reason("not found")),
            ({"final.dat": final}, [], b"could not open iso.dat: " + reason("not found")),
            ({"final.dat": final, "iso.dat": image}, ["-t", "blocks.dat"],
             b"could not open blocks.dat: " + reason("not found")),
            ({"iso.dat": image}, ["."], b"could not open .: " + reason("folder")),
        ]
        for files, args, message in cases:
            for quiet in ([], ["-q"]):
                with self.subTest(files=sorted(files), args=args + quiet):
                    with scratch_folder(files) as folder:
                        self.assert_check(folder, args + quiet, b"", 2, b"quorvel-check: " + message + b"\n")

    @posix_only("a folder opened as a file")
    def test_an_image_that_cannot_be_read(self):
        with scratch_folder({"final.dat": expected_final(b"", [(0, 0)]) * 2 + expected_final(bytes(9), [(0, 9)])}) as folder:
            os.mkdir(folder.file("iso.dat"))
            self.assert_check(folder, [], b"", 2, b"quorvel-check: could not read record 2 (offset 0x00000000, "
                                                  b"length 0x0009) from iso.dat: Is a directory\n")

    def test_an_interrupted_check_ends_by_its_signal(self):
        # A million blocks of 64 KiB from a hole: far longer than the test waits.
        # Under wine, SIGINT comes to the program as Ctrl-C.
        final = expected_final(bytes(0xFFFF), [(0, 0xFFFF)]) * 1_000_000
        with scratch_folder({"final.dat": final}) as folder:
            with open(folder.file("iso.dat"), "wb") as f:
                f.truncate(1 << 20)
            process = Popen(command(CHECK), cwd=folder.path, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            # The image is opened once the interrupt is taken, which can be
            # seconds after the start under wine on a busy machine.
            self.assertTrue(wait_until_open(process, "iso.dat"), "the check ended before the interrupt")
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=30)
            self.assertEqual((stdout, stderr, process.returncode),
                             (b"", b"quorvel-check: interrupted\n", INTERRUPTED_STATUS if ON_WINDOWS else -signal.SIGINT))

    def test_a_console_that_cannot_be_written(self):
        with scratch_folder({"final.dat": b"", "iso.dat": b""}) as folder:
            with open("/dev/full", "wb") as full:
                result = run_check(folder, stdout=full)
            self.assertEqual((result.returncode, result.stderr),
                             (2, b"quorvel-check: could not write to standard output: " + reason("full") + b"\n"))


def flip(data, *positions):
    """data with one bit of each byte at positions changed."""
    data = bytearray(data)
    for at in positions:
        data[at] ^= 0x10
    return bytes(data)


def mapfile_lines(*blocks, status=None):
    """The status line and block lines that a mapfile should end with: blocks
    as (start, size, status); the status line at the first non-tried byte."""
    tried = [start for start, size, mark in blocks if mark == "?"]
    position, mark = (tried[0], "?") if tried else (0, "+")
    text = "0x%08X     %s               1\n#      pos        size  status\n" % (position, mark)
    return (text + "".join("0x%08X  0x%08X  %s\n" % block for block in blocks)).encode()


# A mapfile that a run may replace.
OLD_MAP = b"# an old mapfile\n0x00000000     +               1\n#      pos        size  status\n0x00000000  0x0000000A  +\n"


def merged_blocks(blocks):
    """The (start, size) runs of bytes that blocks cover, in order, as a
    mapfile lists a status's ranges."""
    runs = []
    for start, length in sorted(blocks):
        if runs and start <= runs[-1][0] + runs[-1][1]:
            runs[-1] = (runs[-1][0], max(runs[-1][1], start + length - runs[-1][0]))
        elif length > 0:
            runs.append((start, length))
    return runs


def mapfile_header(arguments, covers):
    """covers: the image's size, or the text that says what the mapfile covers."""
    if isinstance(covers, int):
        covers = b"the image's size, %d bytes." % covers
    return (b"# Mapfile. Created by quorvel-check (quorvel) 1.0.0\n"
            b"# Command line: quorvel-check " + arguments + b"\n"
            b"# Covers " + covers + b"\n"
            b"# Non-tried: the bytes of the blocks that failed, and those the image lacks.\n"
            b"# current_pos  current_status  current_pass\n")


def ddrescuelog_accepts(test, path):
    """ddrescue's own reader of mapfiles, where it is installed, must take
    the mapfile as it is."""
    if shutil.which("ddrescuelog") is not None:
        result = run(["ddrescuelog", "-t", path], capture_output=True)
        test.assertEqual(result.returncode, 0, result.stderr)


class mapfiles(check_case):
    """--mapfile: a ddrescue mapfile in which the bytes of the failing blocks
    are non-tried and every other byte finished."""

    # Listed out of offset order, as tables may be: damage at the image's
    # start and end, four blocks that overlap, touch or lie inside another,
    # a block that is fine, one that is no hash record (it names no damage
    # of the image), an empty one, and one past a gap after the last.
    BLOCKS = [(9000, 1000), (0, 100), (2000, 500), (2300, 400), (2700, 300), (2100, 100), (5000, 1000),
              (200, 100), (4000, 0), (10500, 200)]
    GOOD = random.Random(40).randbytes(11000)

    def test_the_mapfile_of_a_small_check(self):
        final = bytearray(expected_final(self.GOOD, self.BLOCKS))
        final[7 * 32 + 6] = 2  # record 7 is no hash record
        damaged = flip(self.GOOD, 9999, 0, 2350, 2400, 2999, 2150, 250)
        past_end = b"the image's 9500 bytes and on to the end of the last block past them, at byte 10700."
        cases = [
            ("every block matches", self.GOOD, 1, [(0, 11000, "+")]),
            ("damaged", damaged, 1,
             [(0, 100, "?"), (100, 1900, "+"), (2000, 1000, "?"), (3000, 6000, "+"), (9000, 1000, "?"),
              (10000, 1000, "+")]),
            # Cut short inside the block at 9000: what the copy lacks, up to the
            # end of the last block past its end, is to be read again, gap and all.
            ("cut short", damaged[:9500], 1,
             [(0, 100, "?"), (100, 1900, "+"), (2000, 1000, "?"), (3000, 6000, "+"), (9000, 1700, "?")]),
            ("longer", damaged + b"tail", 1,
             [(0, 100, "?"), (100, 1900, "+"), (2000, 1000, "?"), (3000, 6000, "+"), (9000, 1000, "?"),
              (10000, 1004, "+")]),
        ]
        for what, image, status, blocks in cases:
            with self.subTest(what):
                with scratch_folder({"final.dat": bytes(final), "iso.dat": image}) as folder:
                    result = run_check(folder, "--mapfile=map")
                    self.assertEqual((result.returncode, result.stderr), (status, b""))
                    covers = past_end if len(image) == 9500 else len(image)
                    self.assertEqual(folder.read("map"), mapfile_header(b"--mapfile=map", covers) +
                                     mapfile_lines(*blocks))
                    self.assertEqual(folder.names(), {"final.dat", "iso.dat", "map"})
                    ddrescuelog_accepts(self, folder.file("map"))

    def test_records_that_fail_as_records_mark_nothing(self):
        image = bytes(range(256)) * 16
        blocks = [(0, 1000), (1000, 1000), (2000, 1000)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image,
                             "table.dat": table_of([(0, 1000), (1000, 999)])}) as folder:
            # An entry that differs, and a count that differs; and the image
            # as it was: nothing in it to read again.
            result = run_check(folder, "-q", "-t", "table.dat", "--mapfile", "map")
            self.assertEqual((result.stdout, result.returncode, result.stderr), (b"", 1, b""))
            self.assertEqual(folder.read("map"), mapfile_header(b"-q -t table.dat --mapfile map", 4096) +
                             mapfile_lines((0, 4096, "+")))
        with scratch_folder({"final.dat": b"", "iso.dat": b""}) as folder:
            result = run_check(folder, "--mapfile=map")
            self.assertEqual(result.returncode, 1)  # nothing checked
            self.assertEqual(folder.read("map"), mapfile_header(b"--mapfile=map", 0) + mapfile_lines())
            ddrescuelog_accepts(self, folder.file("map"))

    @posix_only("device nodes")
    def test_a_device_whose_size_cannot_be_told_is_covered_to_the_last_block(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to make a device node")
        # A zero device, read as a stream to the end of the last block, and
        # not on: it has none. The block of x's is the one that fails.
        final = expected_final(b"x" * 50 + bytes(250), [(100, 100), (0, 50), (300, 0)])
        with scratch_folder({"final.dat": final}) as folder:
            os.mknod(folder.file("iso.dat"), 0o600 | stat.S_IFCHR, os.makedev(1, 5))
            result = run_check(folder, "-q", "--mapfile=map")
            self.assertEqual((result.returncode, result.stderr), (1, b""))
            header = mapfile_header(b"-q --mapfile=map", b"the image up to the end of the last block, at byte 200: "
                                    b"the size of the image could not be told.")
            self.assertEqual(folder.read("map"), header + mapfile_lines((0, 50, "?"), (50, 150, "+")))

    @posix_only("FIFOs and symbolic links")
    def test_what_the_mapfile_may_not_replace_is_refused_before_the_check(self):
        image = bytes(10)
        final = expected_final(image, [(0, 10)])
        cases = [
            (["--mapfile=thing"], os.mkdir, b"refusing to write the mapfile to thing: it is a folder"),
            (["--mapfile=thing"], os.mkfifo, b"refusing to write the mapfile to thing: it is a FIFO"),
            (["--mapfile=iso.dat"], None, b"refusing to write the mapfile to iso.dat: it is the image"),
            (["--mapfile=./final.dat"], None, b"refusing to write the mapfile to ./final.dat: it is the hash table"),
            (["-t", "table.dat", "--mapfile=table.dat"], None,
             b"refusing to write the mapfile to table.dat: it is the block table"),
            (["--mapfile=link"], lambda path: os.symlink("iso.dat", folder.file("link")),
             b"refusing to write the mapfile to link: it is the image"),
            (["--mapfile="], None, b"the mapfile's name is empty\nTry 'quorvel-check --help' for more information."),
        ]
        for args, make, message in cases:
            with self.subTest(args=args):
                with scratch_folder({"final.dat": final, "iso.dat": image, "table.dat": table_of([(0, 10)])}) as folder:
                    if make is not None:
                        make(folder.file("thing"))
                    self.assert_check(folder, args, b"", 2, b"quorvel-check: " + message + b"\n")
                    self.assertEqual((folder.read("iso.dat"), folder.read("final.dat")), (image, final))
                    if make is os.mkfifo:
                        self.assertTrue(stat.S_ISFIFO(os.lstat(folder.file("thing")).st_mode))

    @posix_only("symbolic links")
    def test_a_link_keeps_its_place_and_its_target_is_replaced(self):
        image = bytes(10)
        with scratch_folder({"final.dat": expected_final(image, [(0, 10)]), "iso.dat": image}) as folder:
            os.mkdir(folder.file("store"))
            with open(folder.file("store/old.map"), "wb") as f:
                f.write(OLD_MAP)
            os.chmod(folder.file("store/old.map"), 0o640)
            os.symlink("store/old.map", folder.file("map"))
            result = run_check(folder, "--mapfile=map")
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(os.readlink(folder.file("map")), "store/old.map")
            self.assertEqual(folder.read("store/old.map"), mapfile_header(b"--mapfile=map", 10) +
                             mapfile_lines((0, 10, "+")))
            self.assertEqual(stat.S_IMODE(os.stat(folder.file("store/old.map")).st_mode), 0o640)
            self.assertEqual(os.listdir(folder.file("store")), ["old.map"])

    def test_a_mapfile_that_cannot_be_written_fails_before_the_check(self):
        # Tried first: a check of a dying disc may take hours, and a FIFO's
        # writer may come as late.
        image = bytes(10)
        with scratch_folder({"final.dat": expected_final(image, [(0, 10)]), "iso.dat": image}) as folder:
            self.assert_check(folder, ["--mapfile", "nowhere/map"], b"", 2,
                              b"quorvel-check: could not write nowhere/map: " + reason("no folder") + b"\n")
            if not ON_WINDOWS:
                os.mkfifo(folder.file("fifo"))
                # No writer ever opens the FIFO: a check that waited for it
                # would time out.
                self.assert_check(folder, ["--mapfile", "nowhere/map", "final.dat", "fifo"], b"", 2,
                                  b"quorvel-check: could not write nowhere/map: " + reason("no folder") + b"\n")

    @posix_only("a command line longer than Windows takes (32767 characters)")
    def test_the_mapfile_of_a_long_command_line_is_known_as_one(self):
        # Its command line's comment runs past 64 KiB: the next check
        # replaces it without -f all the same, and so would ddrescue.
        image = bytes(10)
        args = ["--no-progress"] * 15000 + ["--mapfile=map"]  # 210 KB
        with scratch_folder({"final.dat": expected_final(image, [(0, 10)]), "iso.dat": image}) as folder:
            for _ in range(2):
                result = run_check(folder, *args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(folder.read("map"), mapfile_header(" ".join(args).encode(), 10) +
                                 mapfile_lines((0, 10, "+")))
                self.assertEqual(folder.names(), {"final.dat", "iso.dat", "map"})
            ddrescuelog_accepts(self, folder.file("map"))
            # Comments alone, however long, are no mapfile; nor are a NUL's.
            for content in (b"#" * 300000 + b"\n", b"#" * 300000 + b"\0\n0x0 +\n0x0 0xA +\n"):
                with open(folder.file("map"), "wb") as f:
                    f.write(content)
                self.assertEqual(run_check(folder, *args).returncode, 2)
                self.assertEqual(folder.read("map"), content)

    @posix_only("a pipe whose reader has gone, and SIGPIPE")
    def test_a_completed_check_keeps_its_mapfile_whatever_becomes_of_its_answer(self):
        # The mapfile is written before the answer: a reader that has gone
        # (a closed pipe, "| true") or a full disk loses the answer alone.
        # Exit status 3 says that MAP was written; where SIGPIPE is not
        # ignored, the check ends by it once MAP is in place. --all prints
        # more than a buffer holds while the check goes on.
        image = random.Random(45).randbytes(1 << 20)
        blocks = [(i * 512, 512) for i in range(2048)]
        damaged = flip(image, *(i * 512 for i in range(0, 2048, 2)))
        expected = mapfile_lines(*((i * 512, 512, "?" if i % 2 == 0 else "+") for i in range(2048)))

        def closed_pipe():
            reader, writer = os.pipe()
            os.close(reader)
            return writer

        def full_disk():
            return os.open("/dev/full", os.O_WRONLY)

        def ignore_sigpipe():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        broken = b"quorvel-check: could not write to standard output: Broken pipe\n"
        full = b"quorvel-check: could not write to standard output: " + reason("full") + b"\n"
        cases = [([], closed_pipe, None, -signal.SIGPIPE, b""), (["--all"], closed_pipe, None, -signal.SIGPIPE, b""),
                 ([], closed_pipe, ignore_sigpipe, 3, broken), (["--all", "--json"], full_disk, None, 3, full)]
        for args, output, prepare, status, stderr in cases:
            with self.subTest(args=args, output=output.__name__, prepare=prepare is not None):
                with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": damaged}) as folder:
                    stdout = output()
                    try:
                        result = run(command(CHECK, *args, "--mapfile=pm.map"), cwd=folder.path, stdout=stdout,
                                     stderr=subprocess.PIPE, preexec_fn=prepare, timeout=120)
                    finally:
                        os.close(stdout)
                    self.assertEqual((result.returncode, result.stderr), (status, stderr))
                    self.assertEqual(folder.read("pm.map"),
                                     mapfile_header(" ".join(args + ["--mapfile=pm.map"]).encode(), 1 << 20) + expected)
                    self.assertEqual(folder.names(), {"final.dat", "iso.dat", "pm.map"})
                    # Without a mapfile nothing is kept, and the check ends as a
                    # checker does.
                    stdout = output()
                    try:
                        result = run(command(CHECK, *args), cwd=folder.path, stdout=stdout, stderr=subprocess.PIPE,
                                     preexec_fn=prepare, timeout=120)
                    finally:
                        os.close(stdout)
                    self.assertEqual((result.returncode, result.stderr), (2 if status == 3 else status, stderr))

    @posix_only("strace")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_a_failed_rename_leaves_the_old_mapfile(self):
        image = bytes(10)
        files = {"final.dat": expected_final(image, [(0, 10)]), "iso.dat": flip(image, 5), "map": OLD_MAP}
        with scratch_folder(files) as folder:
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
            result = run(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=rename,renameat,renameat2",
                                     "-e", "inject=rename,renameat,renameat2:error=EXDEV", CHECK, "--mapfile=map"],
                                    cwd=folder.path, capture_output=True, env=env, timeout=120)
            self.assertEqual((result.stdout, result.returncode),
                             (b"Record 0 (offset 0x00000000, length 0x000a): digest differs\n"
                              b"iso.dat: 1 record checked, 1 failed\n", 2))
            self.assertTrue(result.stderr.endswith(b"quorvel-check: could not write map: Invalid cross-device link\n"),
                            result.stderr)
            self.assertEqual(folder.read("map"), OLD_MAP)
            self.assertEqual(folder.names(), set(files))


class slips(check_case):
    """What people type by mistake, or what a shell hands over, costs them no
    file and gives no wrong answer."""

    IMAGE = random.Random(60).randbytes(20000)
    BLOCKS = [(0, 2048), (4096, 2048)]

    def files(self, **more):
        return dict({"final.dat": expected_final(self.IMAGE, self.BLOCKS), "iso.dat": self.IMAGE}, **more)

    def test_a_mapfile_named_where_something_else_lies_is_refused(self):
        # A forgotten '=' takes the hash table for the mapfile.
        final = expected_final(self.IMAGE, self.BLOCKS)
        cases = [
            (["--mapfile", "keep.hash"], "keep.hash", final, b"a hash table of 2 records"),
            (["--mapfile=notes.txt"], "notes.txt", b"keep me\n", b"text of 8 bytes"),
            (["--mapfile=copy.iso"], "copy.iso", self.IMAGE, b"an image or other data of 20000 bytes"),
        ]
        for args, name, content, what in cases:
            with self.subTest(args=args):
                with scratch_folder(self.files(**{name: content})) as folder:
                    self.assert_check(folder, args, b"", 2, b"quorvel-check: refusing to replace %s: it is not a GNU "
                                      b"ddrescue mapfile but %s; -f, --force replaces it\n" % (name.encode(), what))
                    self.assertEqual(folder.read(name), content)
                    # Forced, or where it was a mapfile or empty: replaced.
                    for force, old in ((["-f"], content), (["--force"], content), ([], OLD_MAP), ([], b"")):
                        with open(folder.file(name), "wb") as f:
                            f.write(old)
                        result = run_check(folder, *force, *args)
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assertTrue(folder.read(name).startswith(b"# Mapfile. Created by quorvel-check"))

    @posix_only("names of descriptors and a shell's redirects")
    def test_outputs_that_name_a_descriptor_or_standard_output_are_refused(self):
        refusal = b": it is an open descriptor's name: the file a redirect writes to would be replaced, not written to\n"
        for name in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"):
            with self.subTest(name):
                with scratch_folder(self.files(**{"log.txt": b"an earlier log\n"})) as folder:
                    result = run(["bash", "-c", 'exec "$0" --mapfile="$1" >> log.txt', CHECK, name],
                                            cwd=folder.path, capture_output=True, timeout=60)
                    self.assertEqual((result.returncode, result.stderr),
                                     (2, b"quorvel-check: refusing to write the mapfile to " + name.encode() + refusal))
                    self.assertEqual(folder.read("log.txt"), b"an earlier log\n")
                    self.assertEqual(folder.names(), set(self.files()) | {"log.txt"})
        with scratch_folder(self.files()) as folder:
            self.assert_check(folder, ["--mapfile=-"], b"", 2, b"quorvel-check: refusing to write the mapfile to -: "
                              b"it is replaced whole, by rename, which standard output can't be; ./- names a file "
                              b"called -\n")

    def test_standard_input_that_is_the_mapfile_is_refused(self):
        # "--mapfile=game.iso game.hash - < game.iso": the image on standard
        # input, compared by the file it is, -f or not.
        with scratch_folder(self.files()) as folder:
            for args in (["-f", "--mapfile=iso.dat"], ["--mapfile=./iso.dat"]):
                with self.subTest(args=args), open(folder.file("iso.dat"), "rb") as image:
                    result = run(command(CHECK, *args, "final.dat", "-"), cwd=folder.path, stdin=image,
                                 capture_output=True, timeout=60)
                    self.assertEqual((result.stdout, result.returncode, result.stderr), (
                        b"", 2, b"quorvel-check: refusing to write the mapfile to %s: it is the image\n" %
                        args[-1].split("=")[1].encode()))
                    self.assertEqual(folder.read("iso.dat"), self.IMAGE)
            self.assertEqual(folder.names(), set(self.files()))

    @posix_only("a shell's redirects, symbolic and hard links")
    def test_standard_input_is_the_image_however_it_arrives(self):
        refused_as_the_image(self, CHECK, '-f --mapfile="$1" final.dat', self.files(),
                             b"quorvel-check: refusing to write the mapfile to %s: it is the image\n")

    def test_standard_input_is_no_hash_table_block_table_or_dat(self):
        # Each is read by its name: "-" says so, rather than that no file of
        # that name exists.
        cases = [(["-", "iso.dat"], b"the hash table"), (["-t", "-"], b"the block table"),
                 (["--dat=-"], b"a DAT"), (["--dat=x.dat", "--dat", "-", "final.dat", "-"], b"a DAT"),
                 (["--images", "--dat=-", "iso.dat"], b"a DAT")]
        with scratch_folder(self.files()) as folder:
            for args, what in cases:
                with self.subTest(args=args):
                    self.assert_check(folder, args, b"", 2, b"quorvel-check: standard input can't be " + what +
                                      b": give its file's name (./- names a file called -)\n")

    @posix_only("a shell's <&-")
    def test_a_closed_standard_input_is_no_image(self):
        # The hash table would otherwise open as descriptor 0 and be read as
        # the image: a check of the table against itself.
        with scratch_folder(self.files()) as folder:
            result = run(["bash", "-c", 'exec "$0" final.dat - <&-', CHECK], cwd=folder.path,
                                    capture_output=True, timeout=60)
            self.assertEqual((result.stdout, result.returncode, result.stderr),
                             (b"", 2, b"quorvel-check: could not open standard input: Bad file descriptor\n"))

    @posix_only("Debian's tee and a shell's pipes")
    def test_a_pipe_is_read_to_its_end_whatever_the_table_holds(self):
        # With no record, or a check that stops at once, the dump that tee
        # copies is still whole; an empty table's summary over a pipe is the
        # file's.
        dump = random.Random(61).randbytes(5 << 20)
        cases = [("no record", "empty.hash", 1), ("a partial record", "tail.hash", 1),
                 ("not a hash table", "copy.iso", 2), ("no such hash table", "none.hash", 2)]
        for what, hash_table, status in cases:
            with self.subTest(what):
                with scratch_folder({"dump": dump, "empty.hash": b"", "tail.hash": bytes(7),
                                     "copy.iso": dump[:1 << 20]}) as folder:
                    result = run(["bash", "-c", 'cat dump | tee copy | "$0" --json "$1" -', CHECK,
                                             hash_table], cwd=folder.path, capture_output=True, timeout=120)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(folder.read("copy"), dump)
                    if status == 1:
                        from_file = run_check(folder, "--json", hash_table, "dump")
                        summary = json.loads(result.stdout.splitlines()[-1])
                        self.assertEqual(dict(summary, image="dump"), json.loads(from_file.stdout.splitlines()[-1]))
                        self.assertEqual(summary["image_size"], len(dump))

    @posix_only("Debian's tee and a shell's pipes")
    def test_a_pipe_is_read_to_its_end_after_bad_usage(self):
        # The line comes at once; then the pipe is read, and tee's copy is
        # whole.
        dump = random.Random(63).randbytes(20_000_000)
        cases = [(["--mapfile=good.dat"], b"refusing to replace good.dat: it is not a GNU ddrescue mapfile"),
                 (["--digests=sha512"], b"invalid digest 'sha512' in --digests"),
                 (["--frobnicate"], b"unrecognized option '--frobnicate'"),
                 (["-j", "0"], b"invalid number of jobs '0'"),
                 (["--dat=-"], b"standard input can't be a DAT"),
                 (["--images", "--dat=good.dat", "--table=f.hash", "-"], b"--table checks a hash table's records")]
        with scratch_folder({"f.iso": dump, "f.hash": expected_final(dump, [(0, 2048)]),
                             "good.dat": b"<?xml version=\"1.0\"?>\n<datafile/>\n"}) as folder:
            for args, message in cases:
                with self.subTest(args=args):
                    result = run(["bash", "-c", 'cat f.iso | tee copy.iso | "$0" "$@" f.hash -', CHECK, *args],
                                 cwd=folder.path, capture_output=True, timeout=120)
                    self.assertEqual((result.stdout, result.returncode), (b"", 2))
                    self.assertTrue(result.stderr.startswith(b"quorvel-check: " + message), result.stderr)
                    self.assertEqual(folder.read("copy.iso"), dump)
                    self.assertEqual(folder.read("good.dat"), b"<?xml version=\"1.0\"?>\n<datafile/>\n")

    def test_a_file_of_one_record_that_is_no_hash_table(self):
        with scratch_folder({"one.dat": bytes(32), "iso.dat": b"x"}) as folder:
            self.assert_check(folder, ["one.dat"], b"", 2, b"quorvel-check: one.dat is not a hash table: its first "
                              b"record does not have the layout of one\n")

    def test_a_partial_record_past_the_listed_lines_is_counted(self):
        # 40 records fail on lines of their own (every other one), then the
        # hash table's last 5 bytes: past the 20 lines, all are counted.
        blocks = [(i * 100, 100) for i in range(80)]
        image = bytes(8000)
        damaged = flip(image, *(i * 100 for i in range(0, 80, 2)))
        with scratch_folder({"final.dat": expected_final(image, blocks) + bytes(5), "iso.dat": damaged}) as folder:
            lines = b"".join(record_line(i, i * 100, 100, b"digest differs") for i in range(0, 40, 2))
            self.assert_check(folder, [], lines + b"21 more failing records not listed; --all lists every one\n"
                              b"iso.dat: 81 records checked, 41 failed\n", 1)

    @unittest.skipIf(not FAULTY_READS, "needs the library that makes reads fail")
    def test_a_bad_sector_in_a_block_past_the_end_is_past_the_end(self):
        # The block reaches past the end of the file: that it also touches a
        # bad sector inside it is not what a new copy mends.
        image = random.Random(62).randbytes(5000)
        blocks = [(0, 2048), (4000, 2048)]
        with scratch_folder({"final.dat": expected_final(image + bytes(2000), blocks), "iso.dat": image}) as folder:
            result = run_check(folder, env=faulty_reads(folder.file("iso.dat"), [(4500, 4501)]))
            self.assertEqual((result.stdout, result.returncode, result.stderr),
                             (record_line(1, 4000, 2048, b"reaches past the end of iso.dat (5000 bytes)") +
                              no_block_line(image, blocks) + b"iso.dat: 2 records checked, 1 failed\n", 1, b""))

    @posix_only("strace")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_what_takes_the_mapfile_s_place_during_the_check_stays(self):
        # A FIFO, or a file that is no mapfile (a copy that tee began
        # meanwhile), put at MAP while the mapfile is synced.
        def copy(path):
            with open(path, "wb") as f:
                f.write(self.IMAGE)

        for make, what in ((os.mkfifo, b"became a FIFO"), (copy, b"came to hold an image or other data of 20000 bytes")):
            with self.subTest(make.__name__):
                with scratch_folder(self.files(map=OLD_MAP)) as folder:
                    process = Popen(["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync", "-e",
                                                "inject=fsync:delay_exit=1500000", CHECK, "--mapfile=map"],
                                               cwd=folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" +
                                                        os.environ.get("ASAN_OPTIONS", "")))
                    self.assertIsNotNone(wait_until_held(process, held_in=on_file("map.")),
                                         "the check never synced its mapfile")
                    os.remove(folder.file("map"))
                    make(folder.file("map"))
                    stdout, stderr = process.communicate(timeout=30)
                    (kept,) = folder.names() - set(self.files()) - {"map"}
                    self.assertEqual((process.returncode, stderr),
                                     (2, b"quorvel-check: map " + what + b" during the check and was not replaced; "
                                      b"the mapfile is left in " + kept.encode() + b"\n"))
                    self.assertEqual(stat.S_ISFIFO(os.lstat(folder.file("map")).st_mode), make is os.mkfifo)
                    if make is copy:
                        self.assertEqual(folder.read("map"), self.IMAGE)
                    self.assertTrue(folder.read(kept).startswith(b"# Mapfile. Created by quorvel-check"))


@unittest.skipIf(shutil.which("ddrescue") is None, "needs GNU ddrescue (Debian's gddrescue)")
class ddrescue_round_trip(check_case):
    def test_ddrescue_reads_again_the_failing_blocks_and_nothing_else(self):
        rng = random.Random(41)
        good = rng.randbytes(1 << 20)
        # 2 KiB blocks with a 512-byte gap after each; every seventh gap
        # covered by a block that overlaps its neighbours.
        blocks = [(i * 2560, 2048) for i in range(409)] + [(i * 2560 + 1024, 2048) for i in range(0, 409, 7)]
        rng.shuffle(blocks)
        bad = bytearray(good)
        for at in [5, 2560 * 3 + 2047, 2560 * 7 + 1500, 2560 * 8 + 10, 2560 * 100 + 1100, 2560 * 200]:
            bad[at] ^= 0x01  # damage in blocks, some of them overlapping others
        # Marks in gaps that no block covers, beside damaged blocks too: no
        # rescue may write there.
        marks = [2560 * i + 2048 + 100 for i in (1, 3, 8, 99, 100, 150)]
        for at in marks:
            bad[at] = good[at] ^ 0xFF
        cut = 2560 * 300 + 1000  # inside a block: it and every block after it lie past the end
        del bad[cut:]
        with scratch_folder({"final.dat": expected_final(good, blocks), "good.iso": good, "bad.iso": bytes(bad)}) as folder:
            result = run_check(folder, "--mapfile=map", "final.dat", "bad.iso")
            self.assertEqual((result.returncode, result.stderr), (1, b""))
            self.assertIn(b"reach past the end of bad.iso", result.stdout)
            rescue = run(["ddrescue", "-q", "good.iso", "bad.iso", "map"], cwd=folder.path,
                                    capture_output=True, timeout=120)
            self.assertEqual(rescue.returncode, 0, rescue.stderr)
            self.assert_check(folder, ["final.dat", "bad.iso"], no_block_line(good, blocks, b"bad.iso") +
                              b"bad.iso: %d records of final.dat checked, all match\n" % len(blocks), 0)
            # Exactly the good copy, but for the marks, which stay: the copy
            # grew back to its size, and only failing blocks were read again.
            expected = bytearray(good)
            for at in marks:
                expected[at] = bad[at]
            self.assertEqual(folder.read("bad.iso"), bytes(expected))
            # The mapfile as ddrescue left it is one that a new check may
            # replace.
            self.assertNotIn(b"Created by quorvel-check", folder.read("map"))
            result = run_check(folder, "--mapfile=map", "final.dat", "bad.iso")
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertIn(b"Created by quorvel-check", folder.read("map"))


@unittest.skipUnless(FAULTY_READS, "needs the faulty-reads library, on POSIX systems")
class unreadable_blocks(check_case):
    """Blocks on bad sectors: their reads fail, as faulty_reads makes them."""

    # 2 KiB blocks end to end, read 64 KiB at a time: a failing read is tried
    # again block by block.
    BLOCKS = [(i * 2048, 2048) for i in range(512)]
    # Bad sectors in record 10, across records 100 to 102, and in 300.
    BAD = [(10 * 2048 + 5, 10 * 2048 + 6), (100 * 2048 + 2000, 102 * 2048 + 1), (300 * 2048, 301 * 2048)]
    UNREADABLE = [10, 100, 101, 102, 300]
    DIFFERING = [51, 103, 301]  # beside unreadable ones: a line of their own

    def test_unreadable_blocks_fail_as_records_and_the_check_goes_on(self):
        good = random.Random(43).randbytes(1 << 20)
        image = flip(good, *(index * 2048 + 100 for index in self.DIFFERING))
        eio = b"unreadable: Input/output error"
        with scratch_folder({"final.dat": expected_final(good, self.BLOCKS), "iso.dat": image}) as folder:
            env = faulty_reads(folder.file("iso.dat"), self.BAD)
            lines = (record_line(10, 10 * 2048, 2048, eio) + record_line(51, 51 * 2048, 2048, b"digest differs") +
                     b"Records 100 to 102: " + eio + b"\n" + record_line(103, 103 * 2048, 2048, b"digest differs") +
                     record_line(300, 300 * 2048, 2048, eio) + record_line(301, 301 * 2048, 2048, b"digest differs"))
            summary = b"iso.dat: 512 records checked, 8 failed (5 unreadable)\n"
            for jobs in ("1", "4"):
                with self.subTest(jobs=jobs):
                    result = run_check(folder, "-j", jobs, env=env)
                    self.assertEqual((result.stdout, result.returncode, result.stderr), (lines + summary, 1, b""))
            # Cold, a table out of order (its first two records swapped) is
            # read front to back: a read of many blocks that fails is tried
            # again block by block, and the same blocks fail, no more.
            swapped = [self.BLOCKS[1], self.BLOCKS[0]] + self.BLOCKS[2:]
            with open(folder.file("swapped.dat"), "wb") as f:
                f.write(expected_final(good, swapped))
            for jobs in ("1", "4"):
                if not TELLS_COLD or not evicted(folder.file("iso.dat")):
                    break
                result = run_check(folder, "-j", jobs, "--debug", "swapped.dat", "iso.dat", env=env)
                self.assertEqual((result.stdout, result.returncode),
                                 (lines + summary.replace(b"checked", b"of swapped.dat checked"), 1), jobs)
                self.assertIn(b"debug: read path: front to back", result.stderr)
            os.remove(folder.file("swapped.dat"))
            # --all lists the run of three one by one.
            result = run_check(folder, "--all", env=env)
            self.assertEqual(result.stdout.count(eio), 5, result.stdout)

            result = run_check(folder, "--json", "--mapfile=map", env=env)
            self.assertEqual((result.returncode, result.stderr), (1, b""))
            objects = [json.loads(line) for line in result.stdout.decode().splitlines()]
            failing = sorted(self.UNREADABLE + self.DIFFERING)
            self.assertEqual(objects[:-1], [
                dict({"image": "iso.dat", "record": i, "offset": i * 2048, "length": 2048},
                     **({"problem": "unreadable", "reason": "Input/output error"} if i in self.UNREADABLE
                        else {"problem": "digest differs"}))
                for i in failing])
            self.assertEqual((objects[-1]["failed"], objects[-1]["failures"]["unreadable"],
                              objects[-1]["failures"]["digest_differs"], objects[-1]["all_match"]), (8, 5, 3, False))
            self.assertEqual(folder.read("map"), mapfile_header(b"--json --mapfile=map", 512 * 2048) + mapfile_lines(
                (0, 10 * 2048, "+"), (10 * 2048, 2048, "?"), (11 * 2048, 40 * 2048, "+"), (51 * 2048, 2048, "?"),
                (52 * 2048, 48 * 2048, "+"), (100 * 2048, 4 * 2048, "?"), (104 * 2048, 196 * 2048, "+"),
                (300 * 2048, 2 * 2048, "?"), (302 * 2048, 210 * 2048, "+")))
            # Read again from the good copy, the image matches.
            with open(folder.file("good.iso"), "wb") as f:
                f.write(good)
            self.assertEqual(run_check(folder, "final.dat", "good.iso").returncode, 0)

    def test_a_long_check_saves_its_mapfile_as_it_goes_and_when_interrupted(self):
        # 128 blocks of 64 KiB in random order, each read taking 400 ms on
        # one thread: about 50 s, 17 blocks a batch. The first save comes
        # after 30 s; then an interrupt. Each mapfile vouches for the good
        # blocks of the records checked so far, in table order, and for
        # nothing else. Two checks side by side: one that counts the bytes
        # its blocks cover for its summary from the start, and one with -q,
        # which gathers those of the records before its first save then.
        if os.environ.get("QUORVEL_SANITIZED") == "thread":
            self.skipTest("ThreadSanitizer hands a signal to the program only once the call it cut short is over")
        rng = random.Random(47)
        good = rng.randbytes(128 << 16)
        blocks = [(i << 16, 65535) for i in rng.sample(range(128), 128)]
        damaged = flip(good, blocks[1][0] + 7)  # checked in the first batch, and failing
        with scratch_folder({"final.dat": expected_final(good, blocks), "iso.dat": damaged}) as folder:
            env = faulty_reads(folder.file("iso.dat"), slow_ms=400)
            runs = {name: Popen(command(CHECK, *quiet, "-j", "1", "--mapfile=" + name), cwd=folder.path,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                    for name, quiet in (("lines.map", []), ("quiet.map", ["-q"]))}
            saved = {}
            try:
                deadline = time.monotonic() + 45
                while len(saved) < len(runs) and time.monotonic() < deadline:
                    for name, process in runs.items():
                        self.assertIsNone(process.poll(), "the check ended before its first save")
                        if name not in saved and os.path.exists(folder.file(name)):
                            saved[name] = folder.read(name)
                    time.sleep(0.2)
                for process in runs.values():
                    process.send_signal(signal.SIGINT)
                ended = {name: process.communicate(timeout=30) for name, process in runs.items()}
            finally:
                for process in runs.values():
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
            for name, process in runs.items():
                with self.subTest(name):
                    self.assertEqual((ended[name][1], process.returncode),
                                     (b"quorvel-check: interrupted\n", -signal.SIGINT))
                    interrupted = folder.read(name)
                    checked_counts = []
                    for mapfile, moment in ((saved[name], b"saved while the check went on"),
                                            (interrupted, b"the check was interrupted")):
                        header, _, body = mapfile.partition(b"# current_pos  current_status  current_pass\n")
                        self.assertIn(b"\n# Cut short: " + moment + b". Non-tried:", header)
                        self.assertIn(b"\n# Covers the image's size, %d bytes.\n" % len(good), header)
                        # Some whole batches of records checked, the good
                        # blocks among them finished and every other byte
                        # non-tried.
                        finished = [(int(start, 16), int(size, 16)) for start, size, mark in
                                    re.findall(rb"^0x([0-9A-F]+)  0x([0-9A-F]+)  ([+?])$", body, re.M)
                                    if mark == b"+"]
                        counts = [k for k in range(2, len(blocks)) if finished == merged_blocks(
                            [block for index, block in enumerate(blocks[:k]) if index != 1])]
                        self.assertTrue(counts and counts[0] % 17 == 0, (mapfile, counts))
                        checked_counts.append(counts[0])
                    ddrescuelog_accepts(self, folder.file(name))
                    self.assertLessEqual(checked_counts[0], checked_counts[1])
                    self.assertLess(checked_counts[1], len(blocks))

    def test_the_progress_line_moves_while_reads_are_slow(self):
        # Each read takes 150 ms, as on a dying drive, and a batch holds 17
        # of the 24 blocks: the line must move with each block, not with
        # each batch, on the main thread alone and with workers.
        image = random.Random(44).randbytes((23 << 17) + 65535)
        blocks = [(i << 17, 65535) for i in range(24)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image}) as folder:
            env = faulty_reads(folder.file("iso.dat"), slow_ms=150)
            for jobs in ("1", "2"):
                with self.subTest(jobs=jobs):
                    result = run_check(folder, "--progress", "-j", jobs, env=env)
                    self.assertEqual((result.stdout, result.returncode),
                                     (no_block_line(image, blocks) + b"iso.dat: 24 records checked, all match\n", 0),
                                     result.stderr)
                    drawn = [part.split(b" of ")[0] for part in result.stderr.split(b"\r") if b"%" in part]
                    self.assertGreaterEqual(len(set(drawn)), 4, result.stderr)
                    self.assertRegex(result.stderr, rb"\rquorvel-check: 24 blocks, 1\.5 MiB in [0-9.]+ s\n$")

    def test_a_read_that_an_interrupt_cuts_short_is_no_unreadable_block(self):
        # Every read takes 5 s and an interrupt comes meanwhile: the check
        # ends by it at once, and no record is called unreadable.
        if os.environ.get("QUORVEL_SANITIZED") == "thread":
            self.skipTest("ThreadSanitizer hands a signal to the program only once the call it cut short is over")
        image = bytes(range(256)) * 256
        cases = [("one block", [(0, 65535)]), ("two batches of large blocks", [(0, 65535)] * 40)]
        for what, blocks in cases:
            with self.subTest(what):
                with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image}) as folder:
                    process = Popen(command(CHECK), cwd=folder.path, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE,
                                               env=faulty_reads(folder.file("iso.dat"), slow_ms=5000))
                    self.assertTrue(wait_until_open(process, "iso.dat"), "the check ended before the interrupt")
                    time.sleep(0.3)  # into its first slow read, as a rule
                    process.send_signal(signal.SIGINT)
                    sent = time.monotonic()
                    stdout, stderr = process.communicate(timeout=30)
                    self.assertLess(time.monotonic() - sent, 1.0)
                    self.assertEqual((stdout, stderr, process.returncode),
                                     (b"", b"quorvel-check: interrupted\n", -signal.SIGINT))


# A check that takes about 36 s on one thread, each of its 90 reads made to
# take 400 ms: its mapfile is saved once as it goes (after 30 s), then at
# its end. The block at 5 << 16 fails.
SLOW_GOOD = random.Random(48).randbytes(90 << 16)
SLOW_BLOCKS = [(i << 16, 65535) for i in range(90)]
SLOW_DAMAGED = flip(SLOW_GOOD, (5 << 16) + 9)
SLOW_MAP = mapfile_lines((0, 5 << 16, "+"), (5 << 16, 65535, "?"), ((5 << 16) + 65535, (85 << 16) - 65535, "+"))


def interrupted_ranges(checked):
    """The ranges of an interrupted slow check's mapfile, once its first
    checked blocks have been checked."""
    ranges, at = [], 0
    for offset, length in SLOW_BLOCKS[:checked]:
        if offset > at:
            ranges.append((at, offset - at, "?"))
        ranges.append((offset, length, "?" if offset == 5 << 16 else "+"))
        at = offset + length
    ranges.append((at, len(SLOW_GOOD) - at, "?"))
    merged = []
    for start, size, mark in ranges:
        if merged and merged[-1][2] == mark:
            merged[-1] = (merged[-1][0], merged[-1][1] + size, mark)
        else:
            merged.append((start, size, mark))
    return merged


def slow_check(folder, *args, tracer=()):
    env = faulty_reads(folder.file("iso.dat"), slow_ms=400)
    env["ASAN_OPTIONS"] = "detect_leaks=0:" + env["ASAN_OPTIONS"]  # a traced run's
    return Popen([*tracer, *command(CHECK, "-j", "1", *args)], cwd=folder.path, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, env=env)


def slow_files():
    return {"final.dat": expected_final(SLOW_GOOD, SLOW_BLOCKS), "iso.dat": SLOW_DAMAGED}


@unittest.skipUnless(FAULTY_READS, "needs the faulty-reads library, on POSIX systems")
class long_command_lines(check_case):
    def test_a_save_as_the_check_goes_is_replaced_by_the_last(self):
        # The command line's comment alone is longer than the 64 KiB a look
        # at a file's start would take: the save as it goes is still the
        # check's own mapfile, which the last save replaces.
        args = ["--no-progress"] * 15000 + ["--mapfile=map"]
        with scratch_folder(slow_files()) as folder:
            process = slow_check(folder, *args)
            saved = None
            deadline = time.monotonic() + 90
            while saved is None and process.poll() is None and time.monotonic() < deadline:
                if os.path.exists(folder.file("map")):
                    saved = folder.read("map")
                time.sleep(0.1)
            stdout, stderr = process.communicate(timeout=90)
            self.assertIsNotNone(saved, "the check ended before its first save")
            self.assertIn(b"\n# Cut short: saved while the check went on.", saved)
            self.assertEqual((process.returncode, stderr), (1, b""))
            self.assertEqual(folder.read("map"), mapfile_header(" ".join(["-j", "1"] + args).encode(), len(SLOW_GOOD)) +
                             SLOW_MAP)
            self.assertEqual(folder.names(), {"final.dat", "iso.dat", "map"})


@posix_only("strace")
@unittest.skipUnless(FAULTY_READS and shutil.which("strace"), "needs strace and the faulty-reads library")
class interrupted_saves(check_case):
    def test_an_interrupt_while_a_save_is_synced_ends_with_the_interrupt_s_save(self):
        # The first save's fsync is held 3 s, and Ctrl-C comes meanwhile:
        # that save gives way to the interrupted check's own, which is whole
        # and in place, with nothing left beside it.
        if os.environ.get("QUORVEL_SANITIZED") == "thread":
            self.skipTest("ThreadSanitizer hands a signal to the program only once the call it cut short is over")
        with scratch_folder(dict(slow_files(), **{"m.map": OLD_MAP})) as folder:
            process = slow_check(folder, "--mapfile=m.map", tracer=(
                "strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync", "-e",
                "inject=fsync:delay_enter=3000000:when=1"))
            try:
                traced = wait_until_held(process, held_in=on_file("m.map."), timeout=90)
                self.assertIsNotNone(traced, "the check never synced a save")
                os.kill(traced, signal.SIGINT)
                stdout, stderr = process.communicate(timeout=60)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
            self.assertEqual((stderr, process.returncode), (b"quorvel-check: interrupted\n", -signal.SIGINT))
            mapfile = folder.read("m.map")
            self.assertIn(b"\n# Cut short: the check was interrupted.", mapfile)
            # The good blocks of some whole batches finished, every other byte
            # non-tried.
            _, _, body = mapfile.partition(b"# current_pos  current_status  current_pass\n")
            checked = [k for k in range(6, len(SLOW_BLOCKS)) if body == mapfile_lines(*interrupted_ranges(k))]
            self.assertTrue(checked, mapfile)
            ddrescuelog_accepts(self, folder.file("m.map"))
            self.assertEqual(folder.names(), {"final.dat", "iso.dat", "m.map"})


@posix_only("mount namespaces")
@unittest.skipUnless(FAULTY_READS, "needs the faulty-reads library, on POSIX systems")
class full_file_systems(check_case):
    def test_a_save_that_fills_the_file_system_leaves_nothing_for_the_next(self):
        # The mapfile lies on a tmpfs of 256 KiB, mounted in a mount
        # namespace of the check's own. The save as it goes finds 16 KiB
        # free, for 50 KB of text; the file system is freed, and the last
        # save is whole. 4096 blocks of 512 bytes, every other one damaged,
        # read 64 KiB at a time, each read taking 1.25 s: about 40 s.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare, to mount a tmpfs")
        good = random.Random(49).randbytes(2 << 20)
        blocks = [(i * 512, 512) for i in range(4096)]
        damaged = flip(good, *(i * 512 for i in range(0, 4096, 2)))
        script = ('mount -t tmpfs -o size=256k quorvel-test disk && cd disk && "$0" "$@"; status=$?; '
                  'ls -A > ../listing; cp m.map ../m.map; exit $status')
        with scratch_folder({"final.dat": expected_final(good, blocks), "iso.dat": damaged}) as folder:
            os.mkdir(folder.file("disk"))
            args = ["-j", "1", "--mapfile=m.map", "../final.dat", "../iso.dat"]
            process = Popen(["unshare", "-m", "sh", "-c", script, *command(CHECK, *args)], cwd=folder.path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=faulty_reads(folder.file("iso.dat"), slow_ms=1250))
            try:
                disk = "/proc/%d/root%s" % (process.pid, folder.file("disk"))
                deadline = time.monotonic() + 30
                while not any(name.startswith("m.map.") for name in os.listdir(disk)):
                    self.assertLess(time.monotonic(), deadline, "the check never created its temporary file")
                    time.sleep(0.05)
                with open(os.path.join(disk, "filler"), "wb") as f:
                    f.write(bytes(240 << 10))
                failed = process.stderr.readline()
                os.remove(os.path.join(disk, "filler"))
                stdout, stderr = process.communicate(timeout=90)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
            self.assertEqual((failed, stderr, process.returncode),
                             (b"quorvel-check: could not write m.map: " + reason("full") + b"\n", b"", 1))
            self.assertEqual(folder.read("listing"), b"m.map\n")
            mapfile = folder.read("m.map")
            self.assertEqual(mapfile, mapfile_header(" ".join(args).encode(), len(good)) + mapfile_lines(
                *((i * 512, 512, "?" if i % 2 == 0 else "+") for i in range(4096))))
            ddrescuelog_accepts(self, folder.file("m.map"))


def run_on_stream(folder, image, *args, env=None):
    """A check with image (bytes) on its standard input, through a pipe."""
    return run(command(CHECK, *args), cwd=folder.path, input=image, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120, env=env)


def as_stream(output):
    """A check's output over iso.dat as the same check over standard input says it."""
    return output.replace(b"iso.dat", b"standard input")


class stream_images(check_case):
    """Images read once from their start to their end: standard input, FIFOs, pipes."""

    def tables(self, rng, image_size):
        ascending = [(i * 2048, 2048) for i in range(image_size // 2048 - 100)]
        ascending += [(100 * 2048 + 7, 4000)] * 3 + [(image_size - 65535, 65535), (image_size - 100, 100)]
        ascending.sort(key=lambda block: block[0])  # overlaps and repeats, a tail left over
        shuffled = random_blocks(rng, image_size, 3000) + [(0, 0), (image_size, 0)]
        return {"ascending": ascending, "any order": shuffled}

    def test_standard_input_checks_as_the_file_does(self):
        rng = random.Random(50)
        good = rng.randbytes(2 << 20)
        damaged = flip(good, 5000, 300000, 1500000)
        cases = [("the same", good), ("three bytes changed", damaged), ("cut short", damaged[:1 << 20]),
                 ("empty", b"")]
        for order, blocks in self.tables(rng, len(good)).items():
            for what, image in cases:
                with self.subTest(order=order, image=what):
                    with scratch_folder({"final.dat": expected_final(good, blocks), "iso.dat": image}) as folder:
                        for args in ([], ["-j", "1"], ["--json"], ["-q"]):
                            from_file = run_check(folder, *args, "final.dat", "iso.dat")
                            self.assertEqual(from_file.stderr, b"")
                            self.assertIn(from_file.returncode, (0, 1))
                            expected = from_file.stdout
                            if "--json" not in args:
                                expected = as_stream(expected)
                            else:
                                expected = expected.replace(b'"image":"iso.dat"', b'"image":"-"')
                            result = run_on_stream(folder, image, *args, "final.dat", "-")
                            self.assertEqual((result.stdout, result.returncode, result.stderr),
                                             (expected, from_file.returncode, b""), args)
                        # And so does a mapfile, the stream's length known once it has ended.
                        run_check(folder, "--mapfile=file.map", "final.dat", "iso.dat")
                        run_on_stream(folder, image, "--mapfile=stream.map", "final.dat", "-")
                        self.assertEqual(folder.read("stream.map").split(b"\n")[2:],
                                         folder.read("file.map").split(b"\n")[2:])

    @posix_only("FIFOs")
    def test_a_fifo_whose_writer_comes_before_or_after_the_check(self):
        rng = random.Random(51)
        good = rng.randbytes(1 << 20)
        for order, blocks in self.tables(rng, len(good)).items():
            for first in ("writer", "check"):
                with self.subTest(order=order, first=first):
                    with scratch_folder({"final.dat": expected_final(good, blocks), "good.iso": good}) as folder:
                        os.mkfifo(folder.file("iso.dat"))
                        writer = ["dd", "if=good.iso", "of=iso.dat", "bs=64k", "status=none"]
                        if first == "writer":
                            dd = Popen(writer, cwd=folder.path)
                            time.sleep(0.3)
                            result = run_check(folder)
                        else:
                            check = Popen(command(CHECK), cwd=folder.path, stdout=subprocess.PIPE,
                                                     stderr=subprocess.PIPE)
                            time.sleep(0.5)  # the check waits for a writer, not taking the FIFO as empty
                            self.assertIsNone(check.poll())
                            dd = Popen(writer, cwd=folder.path)
                            stdout, stderr = check.communicate(timeout=60)
                            result = subprocess.CompletedProcess(check.args, check.returncode, stdout, stderr)
                        self.assertEqual(dd.wait(timeout=60), 0)
                        self.assertEqual((result.stdout, result.returncode, result.stderr),
                                         (no_block_line(good, blocks) +
                                          b"iso.dat: %d records checked, all match\n" % len(blocks), 0, b""))

    @posix_only("a shell's pipes")
    def test_a_copy_written_with_tee_while_it_is_checked(self):
        # The dump-while-checking workflow, with Debian's dd and tee: the check
        # reads the pipe to its end, past its last block, so that tee writes
        # the whole copy.
        rng = random.Random(52)
        good = rng.randbytes(3 << 20)
        for order, blocks in self.tables(rng, len(good) - (1 << 20)).items():
            with self.subTest(order=order):
                with scratch_folder({"final.dat": expected_final(good, blocks), "good.iso": good}) as folder:
                    result = run(
                        ["sh", "-c", "dd if=good.iso bs=2M status=none | tee copy.iso | %s final.dat -" %
                         " ".join(command(CHECK))], cwd=folder.path, capture_output=True, timeout=120)
                    self.assertEqual((result.stdout, result.returncode, result.stderr),
                                     (no_block_line(good, blocks, b"standard input") +
                                      b"standard input: %d records of final.dat checked, all match\n" % len(blocks),
                                      0, b""))
                    self.assertEqual(folder.read("copy.iso"), good)

    def test_debug_tells_how_the_run_read_and_hashed(self):
        # On standard error, whatever -q says, and with nothing else changed.
        rng = random.Random(58)
        image = rng.randbytes(1 << 20)
        library = run(command(CHECK, "--version"), stdout=subprocess.PIPE).stdout.split(b"\n")[1]
        self.assertTrue(library.startswith(b"SHA-1: "), library)
        for order, blocks in self.tables(rng, len(image)).items():
            with scratch_folder({"final.dat": expected_final(image, blocks)}) as folder:
                for args, threads in ((["-q"], rb"(\d+ workers|the main thread alone), of \d+ usable CPUs"),
                                      (["-j", "1"], rb"the main thread alone, of 1 asked for")):
                    with self.subTest(order=order, args=args):
                        plain = run_on_stream(folder, image, *args, "final.dat", "-")
                        result = run_on_stream(folder, image, "--debug", *args, "final.dat", "-")
                        self.assertEqual((result.stdout, result.returncode), (plain.stdout, plain.returncode))
                        self.assertEqual(plain.returncode, 0, plain.stderr)
                        records = b"in table order" if order == "ascending" else \
                            b"sorted by their blocks' offsets, then handed over in table order"
                        expected = [b"SHA-1: " + re.escape(library[7:]),
                                    b"read path: stream, as the image can be read only once, from its start to its end",
                                    b"records: " + records, b"hashing threads: " + threads]
                        lines = result.stderr.split(b"\n")
                        self.assertEqual((len(lines), lines[-1]), (5, b""), result.stderr)
                        for line, pattern in zip(lines, expected):
                            self.assertRegex(line, b"^quorvel-check: debug: " + pattern + b"$")
        # quorvel says the same of its run, even when quiet.
        blocks = [(0, 2048)]
        with scratch_folder({"table.dat": table_of(blocks), "iso.dat": image}) as folder:
            result = run(command(QUORVEL, "-q", "--debug", "-j", "1"), cwd=folder.path,
                                    capture_output=True, timeout=120)
            self.assertEqual((result.stdout, result.returncode), (b"", 0), result.stderr)
            self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))
            self.assertRegex(result.stderr, rb"^quorvel: debug: SHA-1: .*\nquorvel: debug: read path: "
                             rb"(map|positioned reads)\b.*\nquorvel: debug: records: in table order\n"
                             rb"quorvel: debug: hashing threads: the main thread alone, of 1 asked for\n$")

    @posix_only("device nodes")
    def test_an_empty_device_is_a_stream_that_has_ended(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to make a device node")
        with scratch_folder({"final.dat": expected_final(bytes(300), [(100, 100), (0, 50), (300, 0)])}) as folder:
            os.mknod(folder.file("iso.dat"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # a null device
            result = run_check(folder, "--mapfile=map")
            self.assertEqual((result.stdout, result.returncode, result.stderr),
                             (b"Records 0 to 1: reach past the end of iso.dat (0 bytes)\n"
                              b"iso.dat: 3 records checked, 2 failed\n", 1, b""))
            # Every byte up to the last block's end is one the image lacks.
            self.assertEqual(folder.read("map"), mapfile_header(
                b"--mapfile=map", b"the image's 0 bytes and on to the end of the last block past them, at byte 200.") +
                mapfile_lines((0, 200, "?")))

    @posix_only("a shell's pipes")
    def test_the_progress_line_moves_while_the_stream_stalls(self):
        # Half the image, then nothing for two seconds, as from a drive that
        # retries a bad sector: the line is redrawn meanwhile, its bytes
        # standing and its speed falling.
        image = random.Random(54).randbytes(1 << 20)
        blocks = [(i * 2048, 2048) for i in range(512)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "good.iso": image}) as folder:
            result = run(
                ["sh", "-c", "(head -c 524288 good.iso; sleep 2; tail -c +524289 good.iso) | %s --progress "
                 "final.dat -" % " ".join(command(CHECK))], cwd=folder.path, capture_output=True, timeout=120)
            self.assertEqual((result.stdout, result.returncode),
                             (b"standard input: 512 records of final.dat checked, all match\n", 0), result.stderr)
            drawn = [part for part in result.stderr.split(b"\r") if part.startswith(b"512.0 KiB of 1.0 MiB")]
            self.assertGreaterEqual(len(set(drawn)), 3, result.stderr)
            self.assertRegex(result.stderr, rb"\rquorvel-check: 512 blocks, 1\.0 MiB in [0-9.]+ s\n$")

    def test_a_file_on_standard_input_is_read_from_its_offset(self):
        # As sha1sum - reads it: the image is what lies from the offset on,
        # for its blocks, its size (the mapfile's extent) and its digests.
        rng = random.Random(59)
        image = rng.randbytes(300000)
        for start in (0, 1000, 8192):
            tail = image[start:]
            blocks = [(0, 2048), (len(tail) - 100, 100), (rng.randrange(len(tail) - 4000), 4000)]
            with self.subTest(start=start):
                with scratch_folder({"final.dat": expected_final(tail, blocks), "iso.dat": image,
                                     "tail.iso": tail}) as folder:
                    from_file = run_check(folder, "--digests=sha1", "--mapfile=file.map", "final.dat", "tail.iso")
                    self.assertEqual((from_file.returncode, from_file.stderr), (0, b""))
                    self.assertTrue(from_file.stdout.endswith(b"SHA1 (tail.iso) = %s\n" %
                                                              hashlib.sha1(tail).hexdigest().encode()))
                    with open(folder.file("iso.dat"), "rb") as f:
                        f.seek(start)
                        result = run(command(CHECK, "--digests=sha1", "--mapfile=stdin.map", "final.dat", "-"),
                                     cwd=folder.path, stdin=f, capture_output=True, timeout=120)
                    self.assertEqual((result.stdout, result.returncode, result.stderr),
                                     (from_file.stdout.replace(b"tail.iso", b"standard input").replace(
                                         b"(standard input)", b"(-)"), 0, b""))
                    self.assertEqual(folder.read("stdin.map").split(b"\n")[2:], folder.read("file.map").split(b"\n")[2:])

    @posix_only("a shell's braces and Debian's dd")
    def test_what_dd_left_of_standard_input_is_the_image(self):
        image = random.Random(60).randbytes(200000)
        tail = image[1000:]
        with scratch_folder({"final.dat": expected_final(tail, [(0, 4096), (190000, 8999)]), "iso.dat": image}) as folder:
            result = run(["bash", "-c", '{ dd bs=1000 count=1 of=/dev/null status=none; "$0" --digests=sha1 final.dat -; }'
                          ' < iso.dat', CHECK], cwd=folder.path, capture_output=True, timeout=120)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertTrue(result.stdout.endswith(b"standard input: 2 records of final.dat checked, all match\n"
                                                   b"SHA1 (-) = %s\n" % hashlib.sha1(tail).hexdigest().encode()),
                            result.stdout)

    @posix_only("FIFOs and signals")
    def test_an_interrupt_while_the_stream_is_waited_for(self):
        # No writer yet, or one that writes a little and stalls. Nothing is
        # checked by then (the blocks make one batch), so the mapfile there
        # stays as it was.
        image = bytes(1 << 20)
        blocks = [(i * 4096, 4096) for i in range(256)]
        for writer in (None, "head -c 100000 good.iso; sleep 30"):
            with self.subTest(writer=writer):
                with scratch_folder({"final.dat": expected_final(image, blocks), "good.iso": image,
                                     "old.map": OLD_MAP}) as folder:
                    os.mkfifo(folder.file("iso.dat"))
                    check = Popen(command(CHECK, "--mapfile=old.map"), cwd=folder.path,
                                             stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
                    feeder = None
                    if writer is not None:
                        feeder = Popen(["sh", "-c", "(%s) > iso.dat" % writer], cwd=folder.path,
                                                  start_new_session=True)
                    self.assertTrue(wait_until_open(check, "iso.dat"), "the check ended before the interrupt")
                    time.sleep(0.3)  # into its wait for the stream, as a rule
                    self.assertIsNone(check.poll(), "the check ended before the interrupt")
                    check.send_signal(signal.SIGINT)
                    sent = time.monotonic()
                    stdout, stderr = check.communicate(timeout=30)
                    self.assertLess(time.monotonic() - sent, 1.0)
                    if feeder is not None:
                        os.killpg(feeder.pid, signal.SIGTERM)
                        feeder.wait(timeout=30)
                    self.assertEqual((stdout, stderr, check.returncode),
                                     (b"", b"quorvel-check: interrupted\n", -signal.SIGINT))
                    self.assertEqual(folder.read("old.map"), OLD_MAP)
                    self.assertEqual(sorted(folder.names()), ["final.dat", "good.iso", "iso.dat", "old.map"])

    @posix_only("strace")
    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_a_stream_whose_read_fails(self):
        # The third read of the FIFO fails: every block whose bytes it had
        # not read by then is unreadable, and the check goes on to its end.
        image = random.Random(53).randbytes(4 << 20)
        blocks = [(i * 4096, 4096) for i in range(1024)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "good.iso": image}) as folder:
            os.mkfifo(folder.file("iso.dat"))
            dd = Popen(["sh", "-c", "dd if=good.iso of=iso.dat bs=64k status=none 2>/dev/null"],
                                  cwd=folder.path)
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
            result = run(["strace", "-f", "-qq", "-o", os.devnull, "-P", "iso.dat", "-e", "trace=read",
                                     "-e", "inject=read:error=EIO:when=3", CHECK], cwd=folder.path,
                                    capture_output=True, env=env, timeout=120)
            dd.wait(timeout=60)
            self.assertEqual(result.returncode, 1, result.stderr)
            match = re.fullmatch(rb"Records ([0-9]+) to 1023: unreadable: Input/output error\n"
                                 rb"iso.dat: 1024 records checked, ([0-9]+) failed \(\2 unreadable\)\n", result.stdout)
            self.assertIsNotNone(match, result.stdout)
            self.assertEqual(int(match.group(2)), 1024 - int(match.group(1)))
            self.assertGreater(int(match.group(1)), 0)


class json_lines(check_case):
    """--json: an object for each failing record, then a summary object."""

    def run_json(self, folder, *args, status=1):
        result = run_check(folder, "--json", *args)
        self.assertEqual((result.returncode, result.stderr), (status, b""))
        self.assertTrue(result.stdout.endswith(b"\n"))
        return [json.loads(line) for line in result.stdout.decode("utf-8").split("\n")[:-1]]

    @staticmethod
    def summary(image="iso.dat", hash_table="final.dat", block_table=None, records=0, checked=None, failed=0,
                block_table_records=None, image_size=None, bytes_beyond_blocks=0, bytes_in_no_block=None,
                all_match=False, **failures):
        """bytes_in_no_block: those beyond every block where not given."""
        kinds = ["digest_differs", "not_a_hash_record", "entry_differs", "past_end", "unreadable", "partial_record"]
        counts = {kind: failures.get(kind, 0) for kind in kinds}
        return {"image": image, "hash_table": hash_table, "block_table": block_table, "records": records,
                "checked": records if checked is None else checked, "failed": failed, "failures": counts,
                "block_table_records": block_table_records, "image_size": image_size,
                "bytes_beyond_blocks": bytes_beyond_blocks,
                "bytes_in_no_block": bytes_beyond_blocks if bytes_in_no_block is None else bytes_in_no_block,
                "all_match": all_match, "digests": {}, "digests_unknown": None, "dat": None}

    @staticmethod
    def failure(record, offset, length, problem, **more):
        return {"image": "iso.dat", "record": record, "offset": offset, "length": length, "problem": problem, **more}

    def test_a_damaged_image_gives_an_object_for_every_failing_record(self):
        image = random.Random(42).randbytes(1 << 16)
        blocks = [(i * 1024, 1024) for i in range(64)]
        final = bytearray(expected_final(image, blocks))
        final[40 * 32 + 24] = 1  # not a hash record
        damaged = bytearray(image)
        scattered = list(range(0, 38, 2))[:25]
        for index in scattered:
            damaged[index * 1024 + 7] ^= 1
        damaged = damaged[:60 * 1024 + 5]  # the last four blocks reach past the end
        with scratch_folder({"final.dat": bytes(final), "iso.dat": bytes(damaged)}) as folder:
            objects = self.run_json(folder, "-j", "3")
            expected = [self.failure(i, i * 1024, 1024, "digest differs") for i in scattered]
            expected += [self.failure(40, 40 * 1024, 1024, "not a hash record")]
            expected += [self.failure(i, i * 1024, 1024, "past end") for i in range(60, 64)]
            # Record 40, no hash record, covers nothing.
            expected += [self.summary(records=64, failed=len(expected), image_size=len(damaged), bytes_in_no_block=1024,
                                      digest_differs=len(scattered), not_a_hash_record=1, past_end=4)]
            self.assertEqual(objects, expected)
            # Quiet wins.
            self.assert_check(folder, ["--json", "--quiet"], b"", 1)

    def test_matches_nothing_and_partial_records(self):
        image = bytes(range(256)) * 4
        cases = [
            ("all match", expected_final(image, [(0, 1000)]), 0,
             [self.summary(records=1, image_size=1024, bytes_beyond_blocks=24, all_match=True)]),
            ("no records", b"", 1, [self.summary(image_size=1024, bytes_beyond_blocks=1024)]),
            ("a partial record", expected_final(image, [(0, 1024)]) + b"12345", 1,
             [{"image": "iso.dat", "record": 1, "offset": None, "length": None, "problem": "partial record",
               "bytes": 5},
              self.summary(records=1, checked=2, failed=1, image_size=1024, partial_record=1)]),
        ]
        for what, final, status, expected in cases:
            with self.subTest(what):
                with scratch_folder({"final.dat": final, "iso.dat": image}) as folder:
                    self.assertEqual(self.run_json(folder, status=status), expected)

    def test_differences_from_the_block_table(self):
        image = bytes(30)
        blocks = [(0, 10), (10, 10), (20, 10)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image,
                             "table.dat": table_of([(0, 10), (10, 11), (20, 10), (0, 1)])}) as folder:
            self.assertEqual(self.run_json(folder, "--table", "table.dat", "final.dat"), [
                self.failure(1, 10, 10, "entry differs", expected={"offset": 10, "length": 11}),
                self.summary(block_table="table.dat", records=3, failed=1, block_table_records=4, image_size=30,
                             entry_differs=1)])

    @posix_only("file names that are not UTF-8")
    def test_names_are_escaped_and_bytes_that_are_not_utf8_replaced(self):
        name = b'disc "1"\\\n\t\xff\xc3\xa9.iso'
        image = bytes(10)
        with scratch_folder({"final.dat": expected_final(image, [(0, 10)])}) as folder:
            with open(os.path.join(folder.path.encode(), name), "wb") as f:
                f.write(image)
            result = run_check(folder, "--json", b"final.dat", name)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(result.stdout.count(b"\n"), 1)  # the control characters escaped
            self.assertEqual(json.loads(result.stdout)["image"], 'disc "1"\\\n\t\ufffd\u00e9.iso')

    def test_trouble_is_still_told_on_standard_error(self):
        with scratch_folder({"final.dat": b""}) as folder:
            # And in the JSON, so that a batch's collected lines miss no image.
            self.assert_check(folder, ["--json"],
                              b'{"image":"iso.dat","error":"could not open iso.dat: ' + reason("not found") + b'"}\n',
                              2, b"quorvel-check: could not open iso.dat: " + reason("not found") + b"\n")


if __name__ == "__main__":
    unittest.main()
