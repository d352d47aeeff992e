#!/usr/bin/env python3
"""End-to-end tests of how both programs show a name that holds a control
character, a line separator or bytes that are not UTF-8: every line on
standard output and standard error stays the one line it is, whatever the
image, the table, the DAT, the zip's member or the DAT's game is called. The
digest lines keep the checksum tools' own form, which sha1sum -c reads back.

The names expected come from shown(), written here apart from the programs.

Usage: test_names.py [unittest options] PATH_TO_QUORVEL PATH_TO_QUORVEL_CHECK
"""

import hashlib
import os
import random
import shutil
import subprocess
import sys
import unittest
import zipfile

from fixtures import (ON_WINDOWS, command, e2e_case, posix_only, reason, run, scratch_folder, table_of,
                      under_test)

CHECK = os.path.abspath(sys.argv.pop())
QUORVEL = os.path.abspath(sys.argv.pop())
under_test(QUORVEL, CHECK)

VICTIM = random.Random(7).randbytes(3000)
FORGED = b"SHA1 (victim.iso) = %s" % hashlib.sha1(VICTIM).hexdigest().encode()

# Names that would forge a line, move the cursor or clear the screen, or are
# no UTF-8 at all. None holds a slash, which no file name can.
HOSTILE = [
    b"upload.iso\n" + FORGED + b"\nupload.iso",
    b"a\rb.iso",
    b"a\tb.iso",
    b"\x1b[2J.iso",
    b"a\x7fb.iso",
    "a\u0085b.iso".encode(),
    "\u009b2J.iso".encode(),
    "a\u2028b.iso".encode(),
    b"a\xffb.iso",
    b"caf\xc3.iso",
    b"back\\slash\\new.iso",
    b"\\\\two\\\\\n.iso",
]


def shown(name):
    """The name as a line shows it: controls, U+2028/U+2029 and bytes that are
    not UTF-8 escaped, a backslash doubled where an escape could follow."""
    pieces = []  # (text, escaped)
    at = 0
    while at < len(name):
        for length in (1, 2, 3, 4):
            try:
                character = name[at:at + length].decode("utf-8")
                break
            except UnicodeDecodeError:
                character = None
        if character is None:
            pieces.append(("\\x%02x" % name[at], True))
            at += 1
            continue
        at += len(character.encode())
        point = ord(character)
        if character in "\n\t\r":
            pieces.append(({"\n": "\\n", "\t": "\\t", "\r": "\\r"}[character], True))
        elif point < 0x20 or point == 0x7F:
            pieces.append(("\\x%02x" % point, True))
        elif 0x80 <= point <= 0x9F or point in (0x2028, 0x2029):
            pieces.append(("\\u%04x" % point, True))
        else:
            pieces.append((character, False))
    # A run of backslashes is doubled where an escape's letter or an escape
    # follows it.
    text = ""
    for i, (piece, escaped) in enumerate(pieces):
        if piece == "\\":
            after = next((p for p in pieces[i + 1:] if p[0] != "\\"), ("", False))
            if after[1] or after[0][:1] in ("n", "t", "r", "x", "u"):
                piece = "\\\\"
        text += piece
    return text.encode()


def assert_clean(test, *outputs):
    """Each output is UTF-8 whose only control is the newline that ends a line."""
    for output in outputs:
        text = output.decode("utf-8")  # strict: a stray byte fails
        for character in text:
            point = ord(character)
            test.assertFalse(character != "\n" and (point < 0x20 or 0x7F <= point <= 0x9F or
                                                    point in (0x2028, 0x2029)), output)
        test.assertNotIn(b"victim.iso", output.replace(b"(victim.iso)", b""))


def run_program(folder, program, *args):
    return run(command(program, *[os.fsdecode(a) if isinstance(a, bytes) else a for a in args]), cwd=folder.path,
               capture_output=True, timeout=120)


def write(folder, name, data):
    with open(os.path.join(os.fsencode(folder.path), name), "wb") as f:
        f.write(data)


class names_case(e2e_case):
    pass


@posix_only("a file name can't hold a control character on Windows")
class file_names(names_case):
    def test_quorvel_names_the_image_in_its_error_lines(self):
        for name in HOSTILE:
            with self.subTest(name=name), scratch_folder({"table.dat": table_of([(0, 2048), (4000, 200)])}) as folder:
                write(folder, name, bytes(4096))
                result = run_program(folder, QUORVEL, "final.dat", name)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"\nERROR: Record 1 (offset 0x00000fa0, length 0x00c8) reaches past the end of %s\n"
                              % shown(name), result.stdout)
                assert_clean(self, result.stdout, result.stderr)
                result = run_program(folder, QUORVEL, "final.dat", name + b"x")
                self.assertIn(b"ERROR: Please check your %s file! It can't be opened: %s\n"
                              % (shown(name + b"x"), reason("not found")), result.stdout)
                assert_clean(self, result.stdout, result.stderr)

    def test_quorvel_check_names_the_image_in_every_line(self):
        image = random.Random(3).randbytes(8192)
        for name in HOSTILE:
            with self.subTest(name=name), scratch_folder({"table.dat": table_of([(0, 2048), (6000, 100)])}) as folder:
                write(folder, name, image)
                run_program(folder, QUORVEL, "final.dat", name)
                os.truncate(os.path.join(os.fsencode(folder.path), name), 4096)
                result = run_program(folder, CHECK, "final.dat", name)
                self.assertEqual((result.returncode, result.stderr), (1, b""))
                self.assertEqual(result.stdout,
                                 b"Record 1 (offset 0x00001770, length 0x0064): reaches past the end of %s "
                                 b"(4096 bytes)\n"
                                 b"2.0 KiB of 4.0 KiB of %s lies in no block: not checked\n"
                                 b"%s: 2 records of final.dat checked, 1 failed\n" % ((shown(name),) * 3))
                # Its problems on standard error, and the names of the tables.
                os.rename(folder.file("final.dat"), os.path.join(os.fsencode(folder.path), name + b".dat"))
                result = run_program(folder, CHECK, name + b".dat", name + b"x")
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertEqual(result.stderr, b"quorvel-check: could not open %s: %s\n"
                                 % (shown(name + b"x"), reason("not found")))
                result = run_program(folder, CHECK, name, name)
                self.assertIn(b"quorvel-check: %s is not a hash table" % shown(name), result.stderr)
                assert_clean(self, result.stdout, result.stderr)

    def test_images_and_refused_mapfiles_are_named_escaped(self):
        image = b"\0\1\2\3\4\5\6\7"
        for name in HOSTILE:
            with self.subTest(name=name), scratch_folder({"table.dat": table_of([(0, 8)])}) as folder:
                write(folder, name, image)
                result = run_program(folder, CHECK, "--images", "--digests=md5", name, name + b"x")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, b"quorvel-check: could not open %s: %s\n"
                                 % (shown(name + b"x"), reason("not found")))
                assert_clean(self, result.stderr)
                # The digest line is the checksum tools' own.
                tagged = name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n")
                self.assertEqual(result.stdout, b"%sMD5 (%s) = %s\n" % (
                    b"\\" if tagged != name else b"", tagged, hashlib.md5(image).hexdigest().encode()))
                run_program(folder, QUORVEL, "final.dat", name)
                result = run_program(folder, CHECK, "--mapfile", name, "final.dat", "table.dat")
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertEqual(result.stderr, b"quorvel-check: refusing to replace %s: it is not a GNU ddrescue "
                                 b"mapfile but an image or other data of 8 bytes; -f, --force replaces it\n"
                                 % shown(name))

    @unittest.skipIf(shutil.which("sha1sum") is None or shutil.which("md5sum") is None, "no sha1sum, md5sum")
    def test_sha1sum_reads_only_the_lines_that_the_check_meant(self):
        name = HOSTILE[0]
        image = random.Random(4).randbytes(8192)
        with scratch_folder({"table.dat": table_of([(0, 2048), (6000, 100)]), "victim.iso": VICTIM}) as folder:
            write(folder, name, image)
            run_program(folder, QUORVEL, "final.dat", name)
            for tool, digest in (("sha1sum", "sha1"), ("md5sum", "md5")):
                for extra in ([], ["--images"]):
                    with self.subTest(tool=tool, extra=extra):
                        arguments = [*extra, "--digests=" + digest] + ([] if extra else ["final.dat"]) + [name]
                        result = run_program(folder, CHECK, *arguments)
                        write(folder, b"sums.txt", result.stdout)
                        verified = run([tool, "-c", "sums.txt"], cwd=folder.path, capture_output=True)
                        self.assertEqual(verified.stdout, b"\\%s: OK\n" % name.replace(b"\n", b"\\n"))
                        self.assertNotIn(b"victim", verified.stderr)


class dat_names(names_case):
    """Names from a DAT: its own, its games', its files'; and a zip's member."""

    def test_the_verdict_and_the_game_lines_escape_the_dats_names(self):
        image = b"the image's bytes"
        # XML can hold the separators, the C1 controls and, as references,
        # a newline, a tab and a carriage return; no other C0 control.
        names = ["g&#10;quorvel-check: forged", "a&#13;b&#9;c", "x\u0085y\u009b2J", "p\u2028q\u2029", "back\\n",
                 "\\\\.\\x"]
        real = ["g\nquorvel-check: forged", "a\rb\tc", "x\u0085y\u009b2J", "p\u2028q\u2029", "back\\n", "\\\\.\\x"]
        sha1 = hashlib.sha1(image).hexdigest()
        for index, (game, meant) in enumerate(zip(names, real)):
            if ON_WINDOWS and "&#" in game:
                continue  # XmlLite normalises a reference in an attribute to a space
            dat = ('<?xml version="1.0"?>\n<datafile><header><name>%s</name></header>\n'
                   '<game name="%s"><rom name="%s.bin" size="%d" sha1="%s"/></game></datafile>\n'
                   % (game, game, game, len(image), sha1)).encode()
            with self.subTest(game=meant), scratch_folder({"names.dat": dat, "image.bin": image}) as folder:
                result = run_program(folder, CHECK, "--images", "--dat=names.dat", "image.bin")
                shown_game = shown(meant.encode())
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout,
                                 b'image.bin: matches "%s", file "%s.bin", in %s\n'
                                 b'game "%s" in %s: complete, its one file matches\n'
                                 % (shown_game, shown_game, shown_game, shown_game, shown_game))
                assert_clean(self, result.stdout)

    @unittest.skipIf(ON_WINDOWS, "the Windows build reads no zip")
    def test_a_dats_failure_escapes_the_zips_member(self):
        # ASCII: libarchive, in the C locale, drops a name flagged as UTF-8.
        member = "a\nquorvel-check: fake.dat\x1b[2J\r"
        with scratch_folder({"image.bin": b"x"}) as folder:
            with zipfile.ZipFile(folder.file("discs.zip"), "w") as z:
                z.writestr(member, "junk (")
            result = run_program(folder, CHECK, "--images", "--dat=discs.zip", "image.bin")
            self.assertEqual((result.returncode, result.stdout), (2, b""))
            self.assertEqual(result.stderr, b"quorvel-check: discs.zip (%s in the zip): the file is neither an XML "
                             b"DAT nor a clrmamepro DAT\n" % shown(member.encode()))
            assert_clean(self, result.stderr)

    def test_a_dats_failure_escapes_what_the_dat_held(self):
        token = "\u2028\u0085\\x"
        with scratch_folder({"image.bin": b"x", "bad.dat": ('clrmamepro ( name "n" )\n"%s" (' % token).encode()}) \
                as folder:
            result = run_program(folder, CHECK, "--images", "--dat=bad.dat", "image.bin")
            self.assertEqual((result.returncode, result.stdout), (2, b""))
            self.assertEqual(result.stderr, b'quorvel-check: bad.dat: line 2: a quoted string, "\\u2028\\u0085\\\\x", '
                             b"where a block's name should be\n")
            assert_clean(self, result.stderr)

if __name__ == "__main__":
    unittest.main()
