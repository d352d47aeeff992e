#!/usr/bin/env python3
"""End-to-end tests of the whole image's digests (--digests, both programs)
and of the disc databases' DAT files (quorvel-check --dat).

Expected digests come from hashlib and zlib.

Usage: test_digests.py [unittest options] PATH_TO_QUORVEL PATH_TO_QUORVEL_CHECK
"""

import gzip
import hashlib
import io
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import unittest
import zipfile

from fixtures import (FAULTY_READS, ON_WINDOWS, SANITIZED, Popen, changed_while_read, command, cut_to, e2e_case, expected_final,
                      dat_text, faulty_reads, grown_by, hex_digests, posix_only, rewritten_at, rom_of,
                      run, scratch_folder, table_of, under_test, wait_until_open)

CHECK = os.path.abspath(sys.argv.pop())
QUORVEL = os.path.abspath(sys.argv.pop())
under_test(QUORVEL, CHECK)

KINDS = ["crc32", "md5", "sha1", "sha256"]
TAGS = {"crc32": b"CRC32", "md5": b"MD5", "sha1": b"SHA1", "sha256": b"SHA256"}
DEFAULT = ["crc32", "md5", "sha1"]


def digest_lines(data, kinds=DEFAULT, name=b"iso.dat"):
    values = hex_digests(data)
    return b"".join(b"%s (%s) = %s\n" % (TAGS[k], name, values[k].encode()) for k in KINDS if k in kinds)


def run_program(program, folder, *args, input=None, env=None, **kw):
    return run(command(program, *args), cwd=folder.path, input=input, capture_output=True, timeout=120, env=env,
               **kw)


class digests_case(e2e_case):
    pass


class whole_image_digests(digests_case):
    def test_files_and_pipes_of_odd_sizes_and_damaged_copies_agree_with_hashlib(self):
        rng = random.Random(27)
        # The digests take the image in chunks of 4 MiB: sizes on either side.
        for size in (0, 1, 3 << 20, (4 << 20) + 3, (9 << 20) + 7):
            image = rng.randbytes(size)
            # Out of order, and covering little of the image: every byte is
            # digested all the same.
            blocks = [(size // 2, min(size // 2, 1000)), (0, min(size, 2048)), (size - min(size, 64), min(size, 64))]
            final = expected_final(image, blocks)
            damaged = bytearray(image)
            if size > 0:
                damaged[size - 1] ^= 1  # in the last block
            if size > 8192:
                damaged[4096] ^= 1  # in no block
            for copy, status in ((image, 0), (bytes(damaged), 1 if size > 0 else 0)):
                files = {"table.dat": table_of(blocks), "iso.dat": copy, "final.dat": final}
                with self.subTest(size=size, damaged=copy is not image), scratch_folder(files) as folder:
                    plain = run_program(CHECK, folder)
                    self.assertEqual(plain.returncode, status)
                    # On the main thread and on threads of their own, from the
                    # file and from a pipe.
                    every = "--digests=sha256,crc32,md5,sha1,md5"
                    for args, kinds, jobs in ((["--digests"], DEFAULT, "1"), (["--digests"], DEFAULT, "4"),
                                              ([every], KINDS, "4")):
                        result = run_program(CHECK, folder, "-j", jobs, *args)
                        self.assertEqual((result.stdout, result.returncode, result.stderr),
                                         (plain.stdout + digest_lines(copy, kinds), status, b""))
                    for jobs in ("1", "4"):
                        piped = run_program(CHECK, folder, "-j", jobs, every, "final.dat", "-", input=copy)
                        self.assertEqual((piped.stdout.splitlines()[-4:], piped.returncode),
                                         (digest_lines(copy, KINDS, b"-").splitlines(), status))
                    # quorvel prints them after its own output, on a line of
                    # their own, and writes the same hash table.
                    os.remove(folder.file("final.dat"))
                    built = run_program(QUORVEL, folder)
                    self.assertEqual(built.returncode, 0)
                    for jobs in ("1", "4"):
                        result = run_program(QUORVEL, folder, "-j", jobs, "--digests")
                        self.assertEqual((result.stdout, result.returncode, result.stderr),
                                         (built.stdout + b"\n" + digest_lines(copy), 0, b""))
                        self.assertEqual(folder.read("final.dat"), expected_final(copy, blocks))
                    result = run_program(QUORVEL, folder, "--digests=sha256", "final.dat", "-", input=copy)
                    self.assertEqual(result.stdout.split(b"Open ISO")[-1], b"\n" + digest_lines(copy, ["sha256"], b"-"))

    def test_debug_tells_how_the_image_was_read_and_digested(self):
        image = random.Random(8).randbytes(1 << 20)
        blocks = [(4096, 2048), (0, 2048)]
        with scratch_folder({"final.dat": expected_final(image, blocks), "iso.dat": image}) as folder:
            for args, path, threads in (
                    (["--digests"], b"front to back, as the whole image is digested, so it is read once from its "
                     b"start to its end", b"crc32,md5,sha1, on 3 threads of their own"),
                    (["--digests=sha256", "-j", "1"], b"front to back, as the whole image is digested, so it is "
                     b"read once from its start to its end", b"sha256, on the main thread"),
                    (["--digests=md5", "final.dat", "-"], b"stream, as the image can be read only once, from its "
                     b"start to its end", b"md5, on a thread of its own")):
                with self.subTest(args=args):
                    result = run_program(CHECK, folder, "--debug", *args, input=image if "-" in args else None)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(b"quorvel-check: debug: read path: " + path + b"\n", result.stderr)
                    self.assertRegex(result.stderr, b"quorvel-check: debug: whole-image digests: " + threads + b"\n$")

    @posix_only("md5sum, sha1sum and sha256sum, and names with a newline")
    def test_the_checksum_tools_accept_the_lines(self):
        image = random.Random(3).randbytes(70000)
        blocks = [(0, 4096)]
        for name in ("iso.dat", "disc \\1\n(EU).iso"):
            with self.subTest(name=name), scratch_folder({name: image, "final.dat": expected_final(image, blocks)}) \
                    as folder:
                result = run_program(CHECK, folder, "--digests=md5,sha1,sha256", "final.dat", name)
                self.assertEqual(result.returncode, 0)
                lines = re.findall(rb"^\\?(?:MD5|SHA1|SHA256) \(.*\) = [0-9a-f]+\n", result.stdout, re.M)
                self.assertEqual(len(lines), 3, result.stdout)
                for tool, line in zip(("md5sum", "sha1sum", "sha256sum"), lines):
                    with open(folder.file("sums"), "wb") as f:
                        f.write(line)
                    told = subprocess.run([tool, "--check", "--strict", "sums"], cwd=folder.path, capture_output=True)
                    self.assertEqual(told.returncode, 0, (tool, line, told.stdout, told.stderr))
                    self.assertTrue(told.stdout.endswith(b": OK\n"), told.stdout)
                with open(folder.file(name), "r+b") as f:
                    f.write(b"\xff")
                told = subprocess.run(["md5sum", "--check", "--strict", "--quiet", "sums"], cwd=folder.path,
                                      capture_output=True)
                self.assertEqual(told.returncode, 1)

    def test_names_in_any_case_and_sha_with_a_hyphen(self):
        image = random.Random(9).randbytes(5000)
        with scratch_folder({"iso.dat": image, "table.dat": table_of([(0, 10)])}) as folder:
            for program in (QUORVEL, CHECK):
                with self.subTest(program=os.path.basename(program)):
                    result = run_program(program, folder, "--digests=SHA-256,Md5,sha-1,SHA1")
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertTrue(result.stdout.endswith(digest_lines(image, ["md5", "sha1", "sha256"])),
                                    result.stdout)

    def test_a_list_of_unknown_digests_is_bad_usage(self):
        image = bytes(100)
        names = b"give crc32, md5, sha1 or sha256, comma-separated"
        cases = [
            ("md4", b"invalid digest 'md4' in --digests: " + names),
            ("sha1 ", b"invalid digest 'sha1 ' in --digests: " + names),
            ("SHA1,sha-2", b"invalid digest 'sha-2' in --digests: " + names),
            ("", b"no digest named after --digests=: " + names + b", or --digests alone for crc32,md5,sha1"),
            ("md5,,sha1", b"empty digest name in --digests=md5,,sha1: " + names),
        ]
        for value, message in cases:
            for program, name in ((QUORVEL, b"quorvel"), (CHECK, b"quorvel-check")):
                with self.subTest(value=value, program=name), \
                        scratch_folder({"iso.dat": image, "table.dat": table_of([(0, 10)])}) as folder:
                    result = run_program(program, folder, "--digests=" + value)
                    self.assertEqual((result.stdout, result.returncode), (b"", 2))
                    self.assertEqual(result.stderr, b"%s: %s\nTry '%s --help' for more information.\n"
                                     % (name, message, name))
                    self.assertEqual(folder.names(), {"iso.dat", "table.dat"})


@unittest.skipUnless(FAULTY_READS, "needs the faulty_reads library")
class unreadable_sectors(digests_case):
    """No digest past a read that failed: the line says it is unknown."""

    BLOCKS = [(i * 2048, 2048) for i in range(256)]  # the first 512 KiB
    NO_BLOCK = b"512.0 KiB of 1.0 MiB of iso.dat lies in no block: not checked\n"

    def test_no_digest_is_printed_past_unreadable_sectors(self):
        image = random.Random(5).randbytes(1 << 20)
        unknown = re.compile(rb"^(CRC32|MD5|SHA1) \(iso\.dat\) unknown: a read from byte (\d+) failed: "
                             rb"Input/output error$")
        cases = [
            # Where no block lies: the blocks all match, the digests are unknown.
            ("outside every block", (800 << 10, (800 << 10) + 1), self.NO_BLOCK + b"iso.dat: 256 records checked, all match\n"),
            ("in a block", (100 * 2048 + 7, 100 * 2048 + 8), b"Record 100 (offset 0x00032000, length 0x0800): "
             b"unreadable: Input/output error\n" + self.NO_BLOCK + b"iso.dat: 256 records checked, 1 failed (1 unreadable)\n"),
        ]
        for what, bad, summary in cases:
            files = {"table.dat": table_of(self.BLOCKS), "final.dat": expected_final(image, self.BLOCKS),
                     "iso.dat": image}
            with self.subTest(what), scratch_folder(files) as folder:
                env = faulty_reads(folder.file("iso.dat"), [bad])
                for jobs in ("1", "4"):
                    result = run_program(CHECK, folder, "-j", jobs, "--digests", env=env)
                    self.assertEqual((result.returncode, result.stderr), (1, b""))
                    lines = result.stdout.splitlines(keepends=True)
                    self.assertTrue(result.stdout.startswith(summary), result.stdout)
                    told = [unknown.match(line.rstrip(b"\n")) for line in lines[-3:]]
                    self.assertTrue(all(told), lines)
                    self.assertEqual([m.group(1) for m in told], [b"CRC32", b"MD5", b"SHA1"])
                    self.assertTrue(all(int(m.group(2)) <= bad[0] for m in told))
                    self.assertNotIn(b" = ", result.stdout)
                summary_object = json.loads(run_program(CHECK, folder, "--json", "--digests=sha1", env=env)
                                            .stdout.splitlines()[-1])
                self.assertEqual(summary_object["digests"], {"sha1": None})
                self.assertRegex(summary_object["digests_unknown"], r"^a read from byte \d+ failed: ")
                if what == "outside every block":
                    # quorvel writes the hash table, says the digests are
                    # unknown, and exits 3: replaced, but not all told.
                    os.remove(folder.file("final.dat"))
                    result = run_program(QUORVEL, folder, "--digests=md5", env=env)
                    self.assertEqual(result.returncode, 3)
                    self.assertRegex(result.stdout, rb"Open ISO\nMD5 \(iso\.dat\) unknown: a read from byte \d+ "
                                     rb"failed: Input/output error\n$")
                    self.assertEqual(folder.read("final.dat"), expected_final(image, self.BLOCKS))


@unittest.skipIf(ON_WINDOWS or not FAULTY_READS, "needs reads made slow (LD_PRELOAD)")
class images_that_change_while_read(digests_case):
    """A file cut short, grown or rewritten while it is read: no digest of
    bytes it no longer holds, and one size for the summary and the verdict,
    its size now."""

    IMAGE = random.Random(19).randbytes(8 << 20)
    BLOCKS = [(0, 4096)]
    CHANGES = [("cut short", cut_to(2 << 20), 2 << 20), ("grown", grown_by(bytes(1 << 20)), 9 << 20),
               ("rewritten in place", rewritten_at(1000, b"changed"), 8 << 20)]

    def files(self):
        image = self.IMAGE
        return {"table.dat": table_of(self.BLOCKS), "final.dat": expected_final(image, self.BLOCKS), "iso.dat": image,
                "good.dat": dat_text("Good", [("Disc", [rom_of(image, "Disc.iso")])])}

    def test_no_digest_of_a_file_that_changed_and_the_run_fails(self):
        unknown = b"unknown: iso.dat changed while it was read\n"
        for what, change, size_now in self.CHANGES:
            verdict = (b"iso.dat: no verdict from the DAT: its digests are unknown\n" if size_now == len(self.IMAGE)
                       else b"iso.dat: no entry of the DAT has its size, %d bytes\n" % size_now)
            no_block = b"%d bytes of %d bytes of iso.dat lies in no block: not checked\n" % (size_now - 4096, size_now)
            for args in (["--digests=md5,sha1"], ["--digests=md5,sha1", "--dat=good.dat"]):
                with self.subTest(what, args=args), scratch_folder(self.files()) as folder:
                    status, stdout, stderr = changed_while_read(command(CHECK, *args), folder, "iso.dat", change)
                    self.assertEqual((status, stderr), (1, b""), stdout)
                    expected = (no_block + b"iso.dat: 1 record checked, all match\n"
                                + b"MD5 (iso.dat) " + unknown + b"SHA1 (iso.dat) " + unknown)
                    if "--dat=good.dat" in args:
                        expected += verdict
                    self.assertEqual(stdout, expected)
            with self.subTest(what, program="quorvel"), scratch_folder(self.files()) as folder:
                os.remove(folder.file("final.dat"))
                status, stdout, stderr = changed_while_read(command(QUORVEL, "--digests=sha256"), folder, "iso.dat",
                                                            change)
                # The hash table is written, the digests not all told.
                self.assertEqual((status, stderr), (3, b""), stdout)
                self.assertTrue(stdout.endswith(b"Open ISO\nSHA256 (iso.dat) " + unknown), stdout)
                self.assertEqual(folder.read("final.dat"), expected_final(self.IMAGE, self.BLOCKS))

    def test_the_json_says_why_and_gives_the_size_now(self):
        with scratch_folder(self.files()) as folder:
            status, stdout, _ = changed_while_read(command(CHECK, "--json", "--digests=crc32", "--dat=good.dat"),
                                                   folder, "iso.dat", cut_to(3 << 20))
            summary = json.loads(stdout.splitlines()[-1])
            self.assertEqual((status, summary["image_size"], summary["digests"], summary["digests_unknown"]),
                             (1, 3 << 20, {k: None for k in DEFAULT}, "iso.dat changed while it was read"))

    def test_a_file_left_alone_through_a_slow_read_keeps_its_digests(self):
        with scratch_folder(self.files()) as folder:
            status, stdout, stderr = changed_while_read(command(CHECK, "--digests=sha1", "--dat=good.dat"), folder,
                                                        "iso.dat", lambda path: None)
            self.assertEqual((status, stderr), (0, b""), stdout)
            self.assertIn(b"SHA1 (iso.dat) = %s\n" % hashlib.sha1(self.IMAGE).hexdigest().encode(), stdout)
            self.assertTrue(stdout.endswith(b'iso.dat: matches "Disc", file "Disc.iso", in Good\n'), stdout)


@posix_only("a limit on the process's memory (RLIMIT_AS)")
class memory_limits(digests_case):
    def test_a_run_that_works_under_a_limit_works_under_every_larger_one(self):
        if SANITIZED:
            self.skipTest("the sanitizers' shadow memory needs more than the limit allows")
        import resource
        image = random.Random(23).randbytes(6 << 20)
        blocks = [(i << 16, 4096) for i in range(96)]
        files = {"table.dat": table_of(blocks), "final.dat": expected_final(image, blocks), "iso.dat": image}
        with scratch_folder(files) as folder:
            def run_under(limit_kib, program, *args):
                limit = limit_kib << 10
                return run(command(program, *args), cwd=folder.path, capture_output=True, timeout=120,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
            lowest = next((kib for kib in range(40000, 200001, 10000)
                           if run_under(kib, CHECK, "-q", "-j", "8", "--digests=sha256").returncode == 0), None)
            self.assertIsNotNone(lowest, "no limit up to 200000 KiB let the check run")
            for kib in range(lowest, 200001, 2500):
                with self.subTest(kib=kib):
                    checked = run_under(kib, CHECK, "-j", "8", "--digests=sha256,md5")
                    self.assertEqual((checked.returncode, checked.stderr), (0, b""))
                    self.assertTrue(checked.stdout.endswith(digest_lines(image, ["md5", "sha256"])), checked.stdout)
                    os.remove(folder.file("final.dat"))
                    built = run_under(kib, QUORVEL, "-j", "8", "--digests=sha1")
                    self.assertEqual((built.returncode, built.stderr), (0, b""), built.stdout)
                    self.assertEqual(folder.read("final.dat"), expected_final(image, blocks))




def zipped(member, data, *others):
    """A zip of member's data, and of (name, data) pairs of others after it."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in ((member, data), *others):
            archive.writestr(name, content)
    return out.getvalue()


class dat_verdicts(digests_case):
    IMAGE = random.Random(11).randbytes(50000)
    BLOCKS = [(i * 4096, 4096) for i in range(12)]

    def other(self, flip_at=0):
        data = bytearray(self.IMAGE)
        data[flip_at] ^= 1
        return bytes(data)

    def test_the_verdict_of_plain_and_zipped_dats(self):
        image = self.IMAGE
        good = dat_text("Test Discs &amp; More", [
            ("Disc &amp; Co (Disc 1)", [rom_of(b"FILE \"x.bin\" BINARY\n", "Disc &amp; Co (Disc 1).cue"),
                                        rom_of(image, "Disc &amp; Co (Disc 1).bin", status="verified")])])
        upper = dat_text("Upper", [("Upper Disc", [rom_of(image, "Upper.iso", ("crc", "md5", "sha1", "sha256"),
                                                          upper=True)])])
        crc_only = dat_text("CRC only", [("Short Disc", [rom_of(image, "Short.iso", ("crc",))])])
        # Of the same size, with digests of another image; one of them with
        # the same CRC-32 would be a forgery: the MD5 still differs.
        differ = dat_text("Others", [("Other Disc", [rom_of(self.other(), "Other.iso")]),
                                     ("Forged Disc", [dict(rom_of(self.other(9), "Forged.iso"),
                                                           crc=hex_digests(image)["crc32"])])])
        smaller = dat_text("Smaller", [("Small Disc", [rom_of(image[:-1], "Small.iso")])])
        larger = dat_text("Larger", [("Large Disc", [rom_of(image + b"\0", "Large.iso")])])
        # Known as a bad dump, and as a disc that was not dumped.
        bad = dat_text("Bad", [("Bad Disc", [rom_of(image, "Bad.iso", status="baddump")]),
                               ("Lost Disc", [rom_of(image, "Lost.iso", status="nodump")])])
        # A CRC-32 alone and no size, as some DATs give: matched on the
        # digest alone, and counted apart where it differs.
        sizeless = dat_text("Sizeless", [("Sizeless Disc", [{"name": "Sizeless.iso",
                                                             "crc": hex_digests(image)["crc32"]}])])
        sizeless_other = dat_text("Sizeless", [("Other Disc", [{"name": "Other.iso", "crc": "00000000"}]),
                                               ("Small Disc", [rom_of(image[:-1], "Small.iso")])])
        files = {"final.dat": expected_final(image, self.BLOCKS), "iso.dat": image, "good.dat": good,
                 "sizeless.dat": sizeless, "sizeless-other.dat": sizeless_other,
                 "upper.dat": upper, "crc.dat": crc_only, "differ.dat": differ, "smaller.dat": smaller,
                 "larger.dat": larger, "bad.dat": bad, "copy.dat": good, "good.zip": zipped("good.dat", good),
                 "good.dat.gz": gzip.compress(good), "good.zip.dat": zipped("readme.txt", b"Discs.\n",
                                                                             ("list.txt", good))}
        summary = (b"848 bytes of 48.8 KiB of iso.dat lies in no block: not checked\n"
                   b"iso.dat: 12 records checked, all match\n")
        matched = b'iso.dat: matches "Disc & Co (Disc 1)", file "Disc & Co (Disc 1).bin", in Test Discs & More ' \
                  b'(status: verified)\n'
        cases = [
            (["--dat=good.dat"], matched, 0),
            (["--dat=good.zip"], matched, 0),
            (["--dat", "upper.dat"], b'iso.dat: matches "Upper Disc", file "Upper.iso", in Upper\n', 0),
            (["--dat=crc.dat"], b'iso.dat: matches "Short Disc", file "Short.iso", in CRC only\n', 0),
            (["--dat=differ.dat"], b"iso.dat: 2 entries have its size, 50000 bytes, but none has its digests\n", 1),
            (["--dat=sizeless.dat"], b'iso.dat: matches "Sizeless Disc", file "Sizeless.iso", in Sizeless\n', 0),
            (["--dat=sizeless-other.dat"], b"iso.dat: no entry has its size, 50000 bytes, and 1 gives none, but "
                                           b"none has its digests\n", 1),
            (["--dat=sizeless-other.dat", "--dat=differ.dat"], b"iso.dat: 2 entries have its size, 50000 bytes, "
                                                               b"and 1 gives none, but none has its digests\n", 1),
            (["--dat=smaller.dat"], b"iso.dat: no entry of the DAT has its size, 50000 bytes\n", 1),
            (["--dat=smaller.dat", "--dat=differ.dat", "--dat=upper.dat"],
             b'iso.dat: matches "Upper Disc", file "Upper.iso", in Upper\n', 0),
            (["--dat=good.dat", "--dat=upper.dat"], matched[:-1] + b", and 1 more entry\n", 0),
            (["--dat=smaller.dat", "--dat=larger.dat"],
             b"iso.dat: no entry of 2 DATs has its size, 50000 bytes\n", 1),
            # A DAT given twice, by its name or as a copy, counts once.
            (["--dat=smaller.dat", "--dat=./smaller.dat"],
             b"iso.dat: no entry of the DAT has its size, 50000 bytes\n", 1),
            (["--dat=good.dat", "--dat=copy.dat", "--dat=good.dat"], matched, 0),
            # Gzipped, and a zip of another name whose DAT is told by content.
            (["--dat=good.dat.gz"], matched, 0),
            (["--dat=good.zip.dat"], matched, 0),
            # Matched only by a bad dump: not vouched for; a nodump entry
            # never matches.
            (["--dat=bad.dat"], b'iso.dat: is a bad dump: matches "Bad Disc", file "Bad.iso", in Bad '
                                b'(status: baddump)\n', 1),
            (["--dat=bad.dat", "--dat=good.dat"], matched[:-1] + b", and 1 more entry\n", 0),
            # --digests prints what the DAT needed computed anyway.
            (["--dat=crc.dat", "--digests=sha1"],
             digest_lines(image, ["sha1"]) + b'iso.dat: matches "Short Disc", file "Short.iso", in CRC only\n', 0),
        ]
        with scratch_folder(files) as folder:
            if ON_WINDOWS:
                # Windows' build reads no zip, and says what to do instead.
                result = run_program(CHECK, folder, "--dat=good.zip")
                self.assertEqual((result.stdout, result.returncode, result.stderr), (b"", 2, (
                    b"quorvel-check: good.zip: the DAT is zipped, and this build reads no zip: unzip it first and "
                    b"give the .dat\n")))
                cases = [case for case in cases if not any(re.search(r"\.(zip|gz)", arg) for arg in case[0])]
            for args, verdict, status in cases:
                with self.subTest(args=args):
                    result = run_program(CHECK, folder, *args)
                    self.assertEqual((result.stdout, result.returncode, result.stderr),
                                     (summary + verdict, status, b""))
            # From a pipe, whose size is known only at its end.
            result = run_program(CHECK, folder, "--dat=smaller.dat", "--dat=good.dat", "final.dat", "-", input=image)
            self.assertEqual((result.stdout.splitlines()[-1], result.returncode),
                             (matched.replace(b"iso.dat", b"standard input")[:-1], 0))
            # An image that matches, with blocks that don't: exit status 1.
            with open(folder.file("final.dat"), "r+b") as f:
                f.seek(12)
                f.write(b"\0")
            result = run_program(CHECK, folder, "--dat=good.dat")
            self.assertEqual((result.stdout.splitlines()[-1], result.returncode), (matched[:-1], 1))
            # The JSON summary carries the digests and the verdict.
            result = run_program(CHECK, folder, "--json", "--digests=md5", "--dat=good.dat", "--dat=smaller.dat")
            objects = [json.loads(line) for line in result.stdout.splitlines()]
            self.assertEqual(objects[0]["image"], "iso.dat")
            self.assertEqual(objects[0]["problem"], "digest differs")
            summary_object = objects[-1]
            self.assertEqual(summary_object["failures"]["digest_differs"], 1)
            self.assertEqual(summary_object["digests"], {k: hex_digests(image)[k] for k in ("crc32", "md5", "sha1")})
            self.assertIsNone(summary_object["digests_unknown"])
            self.assertEqual(summary_object["dat"], {
                "verdict": "matched", "size": 50000, "entries_of_size": 1, "entries_without_size": 0, "matches": [
                    {"dat": "good.dat", "dat_name": "Test Discs & More", "game": "Disc & Co (Disc 1)",
                     "file": "Disc & Co (Disc 1).bin", "status": "verified"}]})
            self.assertTrue(all(re.fullmatch(r"[a-z_]+", key) for key in summary_object["failures"]))
            result = run_program(CHECK, folder, "--json", "--dat=bad.dat")
            self.assertEqual(json.loads(result.stdout.splitlines()[-1])["dat"], {
                "verdict": "matched_bad_dump", "size": 50000, "entries_of_size": 2, "entries_without_size": 0,
                "matches": [
                    {"dat": "bad.dat", "dat_name": "Bad", "game": "Bad Disc", "file": "Bad.iso",
                     "status": "baddump"}]})

    def test_a_hostile_or_broken_dat_fails_before_the_image_is_read(self):
        image = self.IMAGE
        secret = b"the contents of a file no DAT may read"
        laughs = ('<!DOCTYPE datafile [<!ENTITY a "aaaaaaaaaa">' + "".join(
            '<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(8)) + ']>\n')
        good = dat_text("Good", [("Disc", [rom_of(image, "Disc.iso")])])
        damaged_zip = bytearray(zipped("good.dat", good))
        damaged_zip[60:80] = bytes(20)
        cases = {
            "external.dat": dat_text("&secret;", [], '<!DOCTYPE datafile [<!ENTITY secret SYSTEM "secret.txt">]>\n'),
            "laughs.dat": dat_text("&i;", [], laughs),
            "truncated.dat": good[:len(good) * 2 // 3],
            "damaged.zip": bytes(damaged_zip),
            "not-xml.dat": b"\x00\x01 this is no DAT\n",
            # Far past any name: refused as soon as its bound is passed.
            "huge.dat": dat_text("Huge", [("Disc", [{"name": "x" * (16 << 20), "size": "1"}])]),
            "deep.dat": b"<datafile>" + b"<x>" * 1000000,
            "two.zip": zipped("a.dat", good, ("b.dat", good)),
            "softwarelist.dat": b'<?xml version="1.0"?>\n<softwarelist name="discs">\n',
            "archive.dat": b"7z\xbc\xaf\x27\x1c\x00\x04" + bytes(100),
        }
        files = {"final.dat": expected_final(image, self.BLOCKS), "secret.txt": secret, **cases}
        with scratch_folder(files) as folder:
            image_name = "iso.dat"
            if not ON_WINDOWS:
                # A FIFO that nothing writes: the check may never wait for it.
                os.mkfifo(folder.file(image_name))
            else:
                with open(folder.file(image_name), "wb") as f:
                    f.write(image)
            for name in cases:
                with self.subTest(name):
                    result = run_program(CHECK, folder, "--dat=" + name, "final.dat", image_name)
                    self.assertEqual((result.stdout, result.returncode), (b"", 2))
                    self.assertRegex(result.stderr, rb"^quorvel-check: %s[ :][^\n]+\n$" % re.escape(name.encode()))
                    self.assertNotIn(secret, result.stderr)
            # Where it broke, by line, and why.
            self.assertRegex(run_program(CHECK, folder, "--dat=truncated.dat").stderr,
                             rb"^quorvel-check: truncated\.dat: line \d+: ")
            for name, says in (("huge.dat", b"huge.dat: line 7: more than 64 KiB in one tag, comment or text, far "
                                            b"longer than any DAT's names and digests\n"),
                               ("deep.dat", b"deep.dat: line 1: the elements nest more than 64 deep, far deeper "
                                            b"than a DAT's\n"),
                               ("softwarelist.dat", b"softwarelist.dat: line 2: the document is a MAME software "
                                                    b"list (<softwarelist>), which is not read: only DATs of "
                                                    b"games and machines are\n"),
                               ("archive.dat", b"archive.dat: the file is a 7z archive, which is not read: unpack "
                                               b"the DAT from it and give that\n")):
                with self.subTest(name):
                    self.assertEqual(run_program(CHECK, folder, "--dat=" + name).stderr, b"quorvel-check: " + says)
            if not ON_WINDOWS:
                self.assertEqual(run_program(CHECK, folder, "--dat=two.zip").stderr,
                                 b"quorvel-check: two.zip: the zip holds two DATs (a.dat and b.dat); a zipped DAT "
                                 b"is the one DAT of its zip\n")
        # A DOCTYPE that names a web address is not fetched: the check reads
        # no file but those it was given.
        web = dat_text("Web", [("Disc", [rom_of(image, "Disc.iso")])],
                       '<!DOCTYPE datafile PUBLIC "-//Test//DTD Datafile//EN" "http://192.0.2.1/datafile.dtd">\n')
        with scratch_folder({"final.dat": expected_final(image, self.BLOCKS), "iso.dat": image, "web.dat": web}) \
                as folder:
            result = run_program(CHECK, folder, "--dat=web.dat")
            self.assertEqual((result.stdout.splitlines()[-1], result.returncode, result.stderr),
                             (b'iso.dat: matches "Disc", file "Disc.iso", in Web', 0, b""))
            # A name can't print a line of its own: its newline is shown as
            # an escape (XmlLite, on Windows, hands it over as a space).
            with open(folder.file("forged.dat"), "wb") as f:
                f.write(dat_text("Forged", [("Disc&#10;iso.dat: all good&#9;", [rom_of(image, "Disc.iso")])]))
            result = run_program(CHECK, folder, "--dat=forged.dat")
            lines = result.stdout.splitlines()
            self.assertEqual((lines[-2], result.returncode), (b"iso.dat: 12 records checked, all match", 0))
            newline, tab = (rb"(\\n| )", rb"(\\t| )") if ON_WINDOWS else (rb"\\n", rb"\\t")
            self.assertRegex(lines[-1], rb'^iso\.dat: matches "Disc' + newline + rb'iso\.dat: all good' + tab +
                             rb'", file "Disc\.iso", in Forged$')

    def test_a_dat_in_a_format_not_read_is_refused_by_name(self):
        # Told by what the file holds, whatever its name says.
        cases = [
            ("discs.xml", b"Name,Size,CRC\nDisc,50000,00000000\n",
             b"the file is neither an XML DAT nor a clrmamepro DAT"),
            ("discs.zip", b"BZh91AY&SY" + bytes(20), b"the file is compressed with bzip2, which is not read: "
                                                     b"decompress it and give the DAT"),
        ]
        for name, data, says in cases:
            with self.subTest(name), scratch_folder({"final.dat": expected_final(self.IMAGE, self.BLOCKS),
                                                     "iso.dat": self.IMAGE, name: data}) as folder:
                result = run_program(CHECK, folder, "--dat=" + name)
                self.assertEqual((result.stdout, result.returncode, result.stderr),
                                 (b"", 2, b"quorvel-check: %s: %s\n" % (name.encode(), says)))

    @posix_only("pipes and FIFOs")
    def test_a_dat_from_a_pipe_or_a_fifo_is_read_as_a_stream(self):
        image = self.IMAGE
        good = dat_text("Good", [("Disc", [rom_of(image, "Disc.iso")])])
        verdict = b'iso.dat: matches "Disc", file "Disc.iso", in Good'
        files = {"final.dat": expected_final(image, self.BLOCKS), "iso.dat": image, "good.dat": good}
        with scratch_folder(files) as folder:
            # Plain, zipped and gzipped, through a pipe such as <(cat good.dat) gives.
            for kind, data in (("plain", good), ("zipped", zipped("good.dat", good)), ("gzipped", gzip.compress(good))):
                with self.subTest(kind):
                    read_end, write_end = os.pipe()
                    writer = threading.Thread(target=lambda: (os.write(write_end, data), os.close(write_end)))
                    writer.start()
                    try:
                        result = run_program(CHECK, folder, "--dat=/dev/fd/%d" % read_end, pass_fds=(read_end,))
                    finally:
                        os.close(read_end)
                        writer.join()
                    self.assertEqual((result.stdout.splitlines()[-1], result.returncode, result.stderr),
                                     (verdict, 0, b""))
            # A FIFO whose writer comes after the check has started.
            os.mkfifo(folder.file("fifo.dat"))
            process = Popen(command(CHECK, "--dat=fifo.dat"), cwd=folder.path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
            self.assertTrue(wait_until_open(process, "fifo.dat"), "the check ended before its DAT was written")
            run(["dd", "if=good.dat", "of=fifo.dat", "status=none"], cwd=folder.path, timeout=60, check=True)
            stdout, stderr = process.communicate(timeout=60)
            self.assertEqual((stdout.splitlines()[-1], process.returncode, stderr), (verdict, 0, b""))
            # One that no writer opens: an interrupt ends the wait, and the
            # check ends by its signal.
            process = Popen(command(CHECK, "--dat=fifo.dat"), cwd=folder.path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
            self.assertTrue(wait_until_open(process, "fifo.dat"), "the check ended before the interrupt")
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=30)
            self.assertEqual((stdout, stderr, process.returncode), (b"", b"quorvel-check: interrupted\n", -signal.SIGINT))


if __name__ == "__main__":
    unittest.main()
