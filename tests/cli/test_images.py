#!/usr/bin/env python3
"""End-to-end tests of quorvel-check --images: images with no hash table,
judged against DATs or only digested, and the games their files make up.

Expected digests come from hashlib and zlib.

Usage: test_images.py [unittest options] PATH_TO_QUORVEL_CHECK
"""

import gzip
import json
import os
import random
import sys
import unittest

from fixtures import (FAULTY_READS, ON_WINDOWS, changed_while_read, command, cut_to, dat_text, e2e_case, faulty_reads,
                      grown_by, hex_digests, posix_only, reason, rewritten_at, rom_of, run, scratch_folder,
                      under_test)

CHECK = os.path.abspath(sys.argv.pop())
under_test(CHECK)
NOT_FOUND = reason("not found").decode()


def check(folder, *args, input=None, env=None):
    result = run(command(CHECK, *args), cwd=folder.path, input=input, capture_output=True, timeout=120, env=env)
    return result.stdout.decode(), result.returncode, result.stderr.decode()


class images_case(e2e_case):
    pass


rng = random.Random(33)
CUE = b'FILE "Disc (Track 1).bin" BINARY\n  TRACK 01 MODE1/2352\n'
TRACK1 = rng.randbytes(300000)
TRACK2 = rng.randbytes(70001)
OTHER = rng.randbytes(5000)
DISCS = dat_text("Test Discs", [
    ("Disc", [rom_of(CUE, "Disc.cue"), rom_of(TRACK1, "Disc (Track 1).bin", status="verified"),
              rom_of(TRACK2, "Disc (Track 2).bin", status="verified")]),
    ("Single", [rom_of(OTHER, "Single.iso")]),
])
FILES = {"discs.dat": DISCS, "Disc.cue": CUE, "track1.bin": TRACK1, "Disc (Track 2).bin": TRACK2,
         "other.iso": OTHER, "stranger.iso": rng.randbytes(4096)}


class verdicts(images_case):
    def test_a_whole_game_and_a_partial_one(self):
        matched = {
            "Disc.cue": 'Disc.cue: matches "Disc", file "Disc.cue", in Test Discs\n',
            # Under another name than the DAT's: the verdict names the DAT's.
            "track1.bin": 'track1.bin: matches "Disc", file "Disc (Track 1).bin", in Test Discs (status: verified)\n',
            "Disc (Track 2).bin": 'Disc (Track 2).bin: matches "Disc", file "Disc (Track 2).bin", in Test Discs '
                                  '(status: verified)\n',
        }
        with scratch_folder(FILES) as folder:
            out = check(folder, "--dat=discs.dat", "--images", "Disc.cue", "track1.bin", "Disc (Track 2).bin")
            self.assertEqual(out, ("".join(matched.values()) +
                                   'game "Disc" in Test Discs: complete, all 3 files match (status: verified)\n',
                                   0, ""))
            out = check(folder, "--images", "--dat=discs.dat", "track1.bin", "other.iso")
            self.assertEqual(out, (matched["track1.bin"] +
                                   'other.iso: matches "Single", file "Single.iso", in Test Discs\n'
                                   'game "Disc" in Test Discs: 1 of 3 files match; not found: "Disc.cue", '
                                   '"Disc (Track 2).bin"\n'
                                   'game "Single" in Test Discs: complete, its one file matches\n', 0, ""))

    def test_images_that_match_nothing_or_cannot_be_opened(self):
        with scratch_folder(FILES) as folder:
            # Every image has its turn, in operand order; the missing one is
            # told on standard error and makes it trouble.
            out = check(folder, "--images", "--dat=discs.dat", "stranger.iso", "gone.iso", "other.iso")
            self.assertEqual(out, ("stranger.iso: no entry of the DAT has its size, 4096 bytes\n"
                                   'other.iso: matches "Single", file "Single.iso", in Test Discs\n'
                                   'game "Single" in Test Discs: complete, its one file matches\n', 2,
                                   "quorvel-check: could not open gone.iso: " + NOT_FOUND + "\n"))
            self.assertEqual(check(folder, "--images", "--dat=discs.dat", "stranger.iso", "other.iso")[1], 1)
            # Of the size of an entry, with other digests.
            with open(folder.file("same-size.iso"), "wb") as f:
                f.write(bytes(len(OTHER)))
            self.assertEqual(check(folder, "--images", "--dat=discs.dat", "same-size.iso"), (
                "same-size.iso: 1 entry has its size, 5000 bytes, but none has its digests\n", 1, ""))

    @posix_only("a folder opened as an image, and as standard input")
    def test_a_folder_is_refused_by_the_name_every_line_gives_it(self):
        with scratch_folder(FILES) as folder:
            os.mkdir(folder.file("discs"))
            md5 = "MD5 (other.iso) = %s\n" % hex_digests(OTHER)["md5"]
            self.assertEqual(check(folder, "--images", "--digests=md5", "discs", "other.iso"),
                             (md5, 2, "quorvel-check: discs is a folder, not an image\n"))
            for json_lines in (False, True):
                with self.subTest(json=json_lines):
                    descriptor = os.open(folder.path, os.O_RDONLY)
                    try:
                        result = run(command(CHECK, "--images", "--digests=md5", *(["--json"] if json_lines else []),
                                             "-", "other.iso"),
                                     cwd=folder.path, stdin=descriptor, capture_output=True, timeout=120)
                    finally:
                        os.close(descriptor)
                    told = "standard input is a folder, not an image"
                    self.assertEqual((result.returncode, result.stderr.decode()), (2, "quorvel-check: %s\n" % told))
                    stdout = result.stdout.decode()
                    if json_lines:
                        self.assertEqual(json.loads(stdout.splitlines()[0]), {"image": "-", "error": told})
                    else:
                        self.assertEqual(stdout, md5)

    def test_json_has_an_object_for_each_image_and_game(self):
        with scratch_folder(FILES) as folder:
            stdout, status, _ = check(folder, "--images", "--json", "--dat=discs.dat", "--digests=sha256",
                                      "other.iso", "gone.iso", "track1.bin")
            objects = [json.loads(line) for line in stdout.splitlines()]
            self.assertEqual(status, 2)
            self.assertEqual([o.get("image", o.get("game")) for o in objects],
                             ["other.iso", "gone.iso", "track1.bin", "Single", "Disc"])
            first = objects[0]
            self.assertEqual(set(first), {"image", "image_size", "digests", "digests_unknown", "dat"})
            self.assertEqual((first["image_size"], first["digests"], first["digests_unknown"]),
                             (5000, {k: hex_digests(OTHER)[k] for k in ("crc32", "md5", "sha1", "sha256")}, None))
            self.assertEqual(first["dat"]["verdict"], "matched")
            self.assertEqual(objects[1], {"image": "gone.iso",
                                          "error": "could not open gone.iso: " + NOT_FOUND})
            self.assertEqual(objects[4], {"game": "Disc", "dat": "discs.dat", "dat_name": "Test Discs", "files": 3,
                                          "found": 1, "complete": False, "statuses": ["verified"],
                                          "not_found": ["Disc.cue", "Disc (Track 2).bin"]})
            self.assertTrue(objects[3]["complete"])
            # Of no entry's size, with no digest asked for: nothing digested, and nothing unknown.
            stdout, status, _ = check(folder, "--images", "--json", "--dat=discs.dat", "stranger.iso")
            answer = json.loads(stdout)
            self.assertEqual((status, answer["image_size"], answer["digests"], answer["digests_unknown"],
                              answer["dat"]["verdict"]), (1, 4096, {}, None, "no_entry_of_size"))


def clrmamepro(name, games):
    """A clrmamepro text DAT: games of (name, [(file, data, with_size)])."""
    text = 'clrmamepro (\n\tname "%s"\n\tversion 20240101\n)\n' % name
    for game, files in games:
        text += '\ngame (\n\tname "%s"\n\tdescription "%s"\n' % (game, game)
        for file, data, with_size in files:
            values = hex_digests(data)
            size = " size %d" % len(data) if with_size else ""
            text += '\trom ( name "%s"%s crc %s md5 %s sha1 %s )\n' % (
                file, size, values["crc32"].upper(), values["md5"], values["sha1"])
        text += ")\n"
    return text.encode()


class dat_formats_and_rules(images_case):
    def test_each_format_matches_the_same_images(self):
        machines = DISCS.replace(b"<game ", b"<machine ").replace(b"</game>", b"</machine>")
        text = clrmamepro("Test Discs", [("Disc", [("Disc.cue", CUE, True), ("Disc (Track 1).bin", TRACK1, False),
                                                   ("Disc (Track 2).bin", TRACK2, True)])])
        dats = {"machines.dat": machines, "discs.txt": text, "discs.dat.gz": gzip.compress(text)}
        with scratch_folder({**FILES, **dats}) as folder:
            for name in dats:
                if name.endswith(".gz") and ON_WINDOWS:
                    continue  # Windows' build reads no archive
                with self.subTest(name):
                    stdout, status, stderr = check(folder, "--images", "--dat=" + name, "Disc.cue", "track1.bin",
                                                   "Disc (Track 2).bin")
                    self.assertEqual((status, stderr), (0, ""))
                    self.assertEqual(stdout.splitlines()[-1],
                                     'game "Disc" in Test Discs: complete, all 3 files match' +
                                     (" (status: verified)" if name == "machines.dat" else ""))

    def test_an_entry_matches_only_on_the_digests_it_gives_and_never_a_bad_or_missing_dump(self):
        size = len(OTHER)
        values = hex_digests(OTHER)
        rules = dat_text("Rules", [
            ("Nothing", [{"name": "nodump.bin", "size": str(size), "status": "nodump"},
                         {"name": "empty.bin", "size": str(size), "crc": "", "md5": "", "sha1": ""}]),
        ])
        bad = dat_text("Bad", [("Bad Disc", [rom_of(OTHER, "Bad.iso", status="baddump")])])
        both = dat_text("Both", [("Bad Disc", [rom_of(OTHER, "Bad.iso", status="baddump")]),
                            ("Good Disc", [rom_of(OTHER, "Good.iso", status="verified")])])
        sizeless = dat_text("Sizeless", [("Disc", [{"name": "crc.bin", "crc": values["crc32"]}])])
        with scratch_folder({**FILES, "rules.dat": rules, "bad.dat": bad, "both.dat": both,
                             "sizeless.dat": sizeless}) as folder:
            self.assertEqual(check(folder, "--images", "--dat=rules.dat", "other.iso"), (
                "other.iso: 2 entries have its size, %d bytes, but none has its digests\n" % size, 1, ""))
            self.assertEqual(check(folder, "--images", "--dat=bad.dat", "other.iso"), (
                'other.iso: is a bad dump: matches "Bad Disc", file "Bad.iso", in Bad (status: baddump)\n'
                'game "Bad Disc" in Bad: complete, its one file matches (status: baddump)\n', 1, ""))
            stdout, status, _ = check(folder, "--images", "--json", "--dat=bad.dat", "other.iso")
            self.assertEqual((json.loads(stdout.splitlines()[0])["dat"]["verdict"], status), ("matched_bad_dump", 1))
            self.assertEqual(check(folder, "--images", "--dat=both.dat", "other.iso")[:2], (
                'other.iso: matches "Good Disc", file "Good.iso", in Both (status: verified), and 1 more entry\n'
                'game "Bad Disc" in Both: complete, its one file matches (status: baddump)\n'
                'game "Good Disc" in Both: complete, its one file matches (status: verified)\n', 0))
            self.assertEqual(check(folder, "--images", "--dat=sizeless.dat", "other.iso"), (
                'other.iso: matches "Disc", file "crc.bin", in Sizeless\n'
                'game "Disc" in Sizeless: complete, its one file matches\n', 0, ""))
            self.assertEqual(check(folder, "--images", "--dat=sizeless.dat", "stranger.iso")[1], 1)


class digests_alone(images_case):
    def test_digests_of_files_and_standard_input(self):
        with scratch_folder(FILES) as folder:
            expected = "".join("%s (%s) = %s\n" % (tag, name, hex_digests(data)[kind])
                               for name, data in (("other.iso", OTHER), ("-", TRACK2))
                               for kind, tag in (("md5", "MD5"), ("sha256", "SHA256")))
            for jobs in ("1", "4"):
                with self.subTest(jobs=jobs):
                    self.assertEqual(check(folder, "-j", jobs, "--images", "--digests=sha256,md5", "other.iso", "-",
                                           input=TRACK2), (expected, 0, ""))

    @posix_only("a pipe as standard input, read to its end")
    def test_standard_input_judged_from_a_pipe(self):
        with scratch_folder(FILES) as folder:
            self.assertEqual(check(folder, "--images", "--dat=discs.dat", "-", input=OTHER), (
                'standard input: matches "Single", file "Single.iso", in Test Discs\n'
                'game "Single" in Test Discs: complete, its one file matches\n', 0, ""))


class unreadable_images(images_case):
    @unittest.skipIf(ON_WINDOWS or not FAULTY_READS, "needs reads made to fail (LD_PRELOAD)")
    def test_an_unreadable_sector_leaves_no_verdict_and_the_next_image_its_turn(self):
        with scratch_folder(FILES) as folder:
            env = faulty_reads(folder.file("track1.bin"), [(200000, 200001)])
            for jobs in ("1", "4"):
                with self.subTest(jobs=jobs):
                    stdout, status, stderr = check(folder, "-j", jobs, "--images", "--dat=discs.dat",
                                                   "--digests=md5", "track1.bin", "other.iso", env=env)
                    lines = stdout.splitlines()
                    self.assertEqual((status, stderr, len(lines)), (1, "", 5), stdout)
                    self.assertRegex(lines[0], r"^MD5 \(track1\.bin\) unknown: a read from byte \d+ failed: "
                                               r"Input/output error$")
                    self.assertEqual(lines[1:], [
                        "track1.bin: no verdict from the DAT: its digests are unknown",
                        "MD5 (other.iso) = " + hex_digests(OTHER)["md5"],
                        'other.iso: matches "Single", file "Single.iso", in Test Discs',
                        'game "Single" in Test Discs: complete, its one file matches'])


    @unittest.skipIf(ON_WINDOWS or not FAULTY_READS, "needs reads made slow (LD_PRELOAD)")
    def test_an_image_that_changes_while_it_is_read_has_no_digests_and_fails(self):
        image = random.Random(41).randbytes(8 << 20)
        files = {"big.iso": image, "other.iso": OTHER,
                 "discs.dat": dat_text("Big", [("Big", [rom_of(image, "Big.iso")]), ("Single", [rom_of(OTHER, "Single.iso")])])}
        unknown = "unknown: big.iso changed while it was read"
        for what, change in (("cut short", cut_to(1 << 20)), ("grown", grown_by(b"more")),
                             ("rewritten in place", rewritten_at(0, b"changed"))):
            with self.subTest(what), scratch_folder(files) as folder:
                status, stdout, stderr = changed_while_read(
                    command(CHECK, "--images", "--dat=discs.dat", "--digests=sha1", "big.iso", "other.iso"), folder,
                    "big.iso", change)
                self.assertEqual((status, stderr), (1, b""), stdout)
                lines = stdout.decode().splitlines()
                self.assertEqual(lines[0], "SHA1 (big.iso) " + unknown)
                self.assertIn(lines[1], ["big.iso: no verdict from the DAT: its digests are unknown",
                                         "big.iso: no entry of the DAT has its size, %d bytes"
                                         % os.path.getsize(folder.file("big.iso"))])
                self.assertEqual(lines[2:4], ["SHA1 (other.iso) = " + hex_digests(OTHER)["sha1"],
                                              'other.iso: matches "Single", file "Single.iso", in Big'])
            with self.subTest(what, json=True), scratch_folder(files) as folder:
                status, stdout, _ = changed_while_read(command(CHECK, "--images", "--json", "--digests=md5", "big.iso"),
                                                       folder, "big.iso", change)
                answer = json.loads(stdout.splitlines()[0])
                self.assertEqual((status, answer["image_size"], answer["digests"], answer["digests_unknown"]),
                                 (1, os.path.getsize(folder.file("big.iso")), {"md5": None}, unknown[9:]))


class command_lines(images_case):
    def test_what_images_alone_cannot_take(self):
        cases = [
            (["--images", "other.iso"], "--images needs --dat=FILE or --digests"),
            (["--images", "--dat=discs.dat"], "--images needs at least one IMAGE"),
            (["--images", "--digests", "-", "other.iso", "-"], "standard input ('-') can be read only once"),
            (["--images", "--digests", "--mapfile=m.map", "other.iso"],
             "--mapfile checks a hash table's records: not with --images"),
            (["--images", "--digests", "-t", "table.dat", "other.iso"],
             "--table checks a hash table's records: not with --images"),
        ]
        with scratch_folder(FILES) as folder:
            for args, message in cases:
                with self.subTest(args=args):
                    self.assertEqual(check(folder, *args), (
                        "", 2, "quorvel-check: %s\nTry 'quorvel-check --help' for more information.\n" % message))
            self.assertFalse(os.path.exists(folder.file("m.map")))

    def test_a_broken_dat_is_told_before_any_image_is_read(self):
        with scratch_folder({**FILES, "broken.dat": DISCS[:-20]}) as folder:
            if not ON_WINDOWS:
                os.mkfifo(folder.file("never-written"))
            image = "never-written" if not ON_WINDOWS else "other.iso"
            stdout, status, stderr = check(folder, "--images", "--json", "--dat=broken.dat", image)
            self.assertEqual(status, 2)
            self.assertRegex(stderr, r"^quorvel-check: broken\.dat: line \d+: ")
            self.assertEqual(json.loads(stdout), {"image": image, "error": stderr[len("quorvel-check: "):-1]})

    def test_an_image_given_as_a_hash_table_is_pointed_to_images(self):
        hint = ("quorvel-check: to check an image with no hash table: quorvel-check --images [--dat=FILE] "
                "[--digests] IMAGE...\n")
        with scratch_folder(FILES) as folder:
            self.assertEqual(check(folder, "--dat=discs.dat", "track1.bin"), (
                "", 2, "quorvel-check: could not open iso.dat: " + NOT_FOUND + "\n" + hint))
            self.assertEqual(check(folder, "--digests", "track1.bin", "track1.bin"), (
                "", 2, "quorvel-check: track1.bin is not a hash table: none of its first 512 records has the "
                "layout of one\n" + hint))
            # Without a DAT or digests asked for, no such guess.
            self.assertEqual(check(folder, "track1.bin", "track1.bin")[2].count("\n"), 1)

    def test_a_check_with_a_hash_table_that_ends_in_trouble_still_answers_in_json(self):
        with scratch_folder(FILES) as folder:
            self.assertEqual(check(folder, "--json", "missing.hash", "other.iso"), (
                '{"image":"other.iso","error":"could not open missing.hash: %s"}\n' % NOT_FOUND, 2,
                "quorvel-check: could not open missing.hash: " + NOT_FOUND + "\n"))


if __name__ == "__main__":
    unittest.main()
