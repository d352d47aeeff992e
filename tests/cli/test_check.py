#!/usr/bin/env python3
"""End-to-end tests of quorvel-check.

Hash tables come from hashlib (fixtures.expected_final), except in the round
trip, which checks what quorvel itself wrote.

Usage: test_check.py [unittest options] PATH_TO_QUORVEL PATH_TO_QUORVEL_CHECK
"""

import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

from fixtures import command, expected_final, posix_only, reason, scratch_folder, table_of, wait_until_held

CHECK = os.path.abspath(sys.argv.pop())
QUORVEL = os.path.abspath(sys.argv.pop())


def run_check(folder, *args, stdout=subprocess.PIPE):
    return subprocess.run(command(CHECK, *args), cwd=folder.path, stdout=stdout, stderr=subprocess.PIPE, timeout=120)


def record_line(index, offset, length, reason):
    return b"Record %d (offset 0x%08x, length 0x%04x): %s\n" % (index, offset, length, reason)


SHA1_LIBRARY = {"mbedtls": b"mbed TLS", "openssl": b"OpenSSL", "cng": b"Windows CNG"}


def beyond_line(image, blocks, name=b"iso.dat"):
    """The line for the bytes at the end of the image that no block reaches."""
    end = max([o + n for o, n in blocks if n > 0], default=0)
    return b"" if len(image) <= end else b"%d bytes at the end of %s lie beyond every block: not checked\n" % (
        len(image) - end, name)


def random_blocks(rng, image_size, count):
    blocks = []
    for _ in range(count):
        length = rng.choice([0, 1, 64, 2048, rng.randrange(65536), 65535])
        blocks.append((rng.randrange(image_size - length + 1), length))
    return blocks


class check_case(unittest.TestCase):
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
            subprocess.run(command(QUORVEL), cwd=folder.path, stdout=subprocess.DEVNULL, check=True)
            summary = b"iso.dat: %d records checked, all match\n" % len(blocks)
            self.assert_check(folder, [], summary, 0)
            for jobs in ("1", "3"):
                self.assert_check(folder, ["-j", jobs], summary, 0)
            # A hash table named on the command line is named in the summary too.
            os.rename(folder.file("iso.dat"), folder.file("disc 2.iso"))
            self.assert_check(folder, ["--table", "table.dat", "final.dat", "disc 2.iso"],
                              b"disc 2.iso: %d records of final.dat checked, all match\n" % len(blocks), 0)
            self.assert_check(folder, ["-q", "final.dat", "disc 2.iso"], b"", 0)


class checks_of_nothing(check_case):
    def test_a_hash_table_without_records_vouches_for_nothing(self):
        for quiet in ([], ["-q"]):
            with self.subTest(quiet=quiet):
                with scratch_folder({"final.dat": b"", "iso.dat": b"an image"}) as folder:
                    self.assert_check(folder, quiet, b"" if quiet else
                                      b"iso.dat: final.dat holds no records: nothing to check\n", 1)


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
            summary = beyond_line(image, blocks) + b"iso.dat: %d records checked, %d failed\n" % (len(blocks), len(covering))
            self.assert_check(folder, ["--all"], lines + summary, 1)
            self.assert_check(folder, ["--quiet"], b"", 1)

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
                    lines += beyond_line(iso, trusted)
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
            self.assert_check(folder, [], b"Records 0 to 8: not hash records\n" + beyond_line(image, [(0, 2048)]) +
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
            process = subprocess.Popen(["strace", "-f", "-qq", "-o", os.devnull, "-P", "iso.dat", "-e", "trace=mmap",
                                        "-e", "inject=mmap:delay_exit=2000000", CHECK], cwd=folder.path,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            self.assertIsNotNone(wait_until_held(process), "the check never mapped the image")
            os.truncate(folder.file("iso.dat"), (1 << 20) + 100)
            stdout, stderr = process.communicate(timeout=60)
            self.assertEqual((stdout, process.returncode),
                             (b"Records 256 to 1023: reach past the end of iso.dat (1048676 bytes)\n"
                              b"iso.dat: 1024 records checked, 768 failed\n", 1), stderr)
            self.assertNotIn(b"quorvel-check", stderr)

    def test_bytes_beyond_every_block_are_counted(self):
        image = bytes(range(256)) * 8
        blocks = [(0, 1000), (1500, 0), (500, 1000)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image}) as folder:
            self.assert_check(folder, [], b"548 bytes at the end of iso.dat lie beyond every block: not checked\n"
                                          b"iso.dat: 3 records checked, all match\n", 0)


class command_line(check_case):
    def test_help_and_version(self):
        with scratch_folder({}) as folder:
            for option in ("--help", "-h"):
                result = run_check(folder, option)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(b"Usage: quorvel-check [OPTION]... [HASH_TABLE [IMAGE]]\n"))
            result = run_check(folder, "--version")
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            lines = result.stdout.splitlines()
            self.assertEqual(lines[0], b"quorvel-check (quorvel) 1.0.0")
            self.assertTrue(lines[1].startswith(b"SHA-1: " + SHA1_LIBRARY[os.environ.get("QUORVEL_SHA1_BACKEND")]),
                            lines)

    def test_bad_usage(self):
        hint = b"\nTry 'quorvel-check --help' for more information.\n"
        cases = [
            (["--frobnicate"], b"unrecognized option '--frobnicate'"),
            (["-x"], b"unrecognized option '-x'"),
            (["--table"], b"option '--table' requires an argument"),
            (["a", "b", "c"], b"extra operand 'c'"),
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

    @posix_only("signals")
    def test_an_interrupted_check_ends_by_its_signal(self):
        # A million blocks of 64 KiB from a hole: far longer than the test waits.
        final = expected_final(bytes(0xFFFF), [(0, 0xFFFF)]) * 1_000_000
        with scratch_folder({"final.dat": final}) as folder:
            with open(folder.file("iso.dat"), "wb") as f:
                f.truncate(1 << 20)
            process = subprocess.Popen(command(CHECK), cwd=folder.path, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            time.sleep(0.5)
            self.assertIsNone(process.poll(), "the check ended before the interrupt")
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=30)
            self.assertEqual((stdout, stderr, process.returncode), (b"", b"quorvel-check: interrupted\n",
                                                                      -signal.SIGINT))

    @posix_only("/dev/full")
    def test_a_console_that_cannot_be_written(self):
        with scratch_folder({"final.dat": b"", "iso.dat": b""}) as folder:
            with open("/dev/full", "wb") as full:
                result = run_check(folder, stdout=full)
            self.assertEqual((result.returncode, result.stderr),
                             (2, b"quorvel-check: could not write to standard output: No space left on device\n"))


if __name__ == "__main__":
    unittest.main()
