#!/usr/bin/env python3
"""The shell completions that the build writes, against the options that
each program lists in its own --help: the bash completion, loaded in plain
bash and called as bash calls it (COMP_WORDS, COMP_CWORD, then COMPREPLY),
must offer every option and nothing else, complete each option's value as
its kind wants and the operands as files; the zsh completion, sourced with
_arguments standing in, must describe the same options and operands.

Usage: test_completion.py [unittest options] BASH COMPLETIONS_FOLDER PROGRAM...
with zsh's path in QUORVEL_ZSH where it is installed.
"""

import os
import re
import subprocess
import sys
import unittest

from fixtures import scratch_folder

_flags = [word for word in sys.argv[1:] if word.startswith("-")]  # unittest's, before the operands
BASH, FOLDER, *PROGRAMS = sys.argv[1 + len(_flags):]
ZSH = os.environ.get("QUORVEL_ZSH", "")
FOLDER = os.path.abspath(FOLDER)
PROGRAMS = [os.path.abspath(path) for path in PROGRAMS]
del sys.argv[1 + len(_flags):]

# What each kind of value that --help names completes to.
VALUE_COMPLETES_FILES = {"FILE": True, "MAP": True, "N": False}
# The digests that --digests[=LIST] takes, which LIST completes to.
DIGESTS = ["crc32", "md5", "sha1", "sha256"]

# The files of the folder that the completions run in; "--table-notes" and
# "-" names are operands after "--", never options.
FILES = ["alpha.dat", "alpha.map", "beta", "--table-notes", "-dash"]
SUBFOLDER = "sub"


def help_of(program):
    """The options of --help, as (letter or None, long name, value name or
    None), and the operands' names in the usage line. A value that may be
    left out ("--name[=VALUE]") is given only after "=": no word completes
    as it."""
    text = subprocess.run([program, "--help"], stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode()
    options = [(letter or None, name, value or None)
               for letter, name, value in re.findall(r"^  (?:-(\w), |    )--([\w-]+)(?: ([A-Z_]+)|\[=[A-Z_]+\])?(?:  |$)",
                                                     text, re.M)]
    usage = re.match(r"Usage: \S+ \[OPTION\]\.\.\. (.*)$", text, re.M)
    return options, re.findall(r"[A-Z_]+", usage.group(1)) if usage else []


def optional_values_of(program):
    """The options of --help whose value may be left out, by long name,
    with the value's name."""
    text = subprocess.run([program, "--help"], stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode()
    return dict(re.findall(r"^  (?:-\w, |    )--([\w-]+)\[=([A-Z_]+)\](?:  |$)", text, re.M))


class completion_case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = []
        cls.optional = {}
        for program in PROGRAMS:
            name = os.path.basename(program)
            options, operands = help_of(program)
            cls.programs.append((name, options, operands))
            cls.optional[name] = optional_values_of(program)

    def setUp(self):
        self.folder = scratch_folder({name: b"" for name in FILES})
        self.folder.__enter__()
        os.mkdir(self.folder.file(SUBFOLDER))
        self.addCleanup(self.folder.__exit__)

    def bash(self, name, script, *args):
        """Runs script in plain bash with name's completion loaded; gives its
        standard output."""
        result = subprocess.run(
            [BASH, "--norc", "--noprofile", "-c", 'source "$0" && ' + script,
             os.path.join(FOLDER, "bash", name), *args],
            cwd=self.folder.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
        self.assertEqual(result.stderr, b"", script)
        self.assertEqual(result.returncode, 0, script)
        return result.stdout.decode()

    def complete(self, name, *words):
        """COMPREPLY of name's completion for the words (the last one being
        completed), as bash hands them over."""
        function = self.completion_function(name)
        output = self.bash(name, 'COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); ' + function +
                           '; for reply in "${COMPREPLY[@]}"; do printf "%s\\0" "$reply"; done', name, *words)
        return sorted(output.split("\0")[:-1])

    def completion_function(self, name):
        registered = self.bash(name, 'complete -p "$1"', name)
        found = re.search(r"-F (\S+)", registered)
        self.assertIsNotNone(found, registered)
        return found.group(1)

    def files_starting(self, prefix, before=""):
        return sorted(before + f for f in FILES + [SUBFOLDER] if f.startswith(prefix))

    def test_help_lists_options(self):
        # The comparisons below are only as good as the parse of --help.
        for name, options, operands in self.programs:
            with self.subTest(name):
                longs = [o[1] for o in options]
                self.assertIn("help", longs)
                self.assertIn("version", longs)
                self.assertIn("jobs", longs)
                self.assertGreaterEqual(len(options), 8)
                self.assertEqual(operands, ["HASH_TABLE", "IMAGE"])

    def test_double_dash_offers_every_long_option(self):
        for name, options, _ in self.programs:
            with self.subTest(name):
                self.assertEqual(self.complete(name, "--"), sorted("--" + o[1] for o in options))

    def test_dash_offers_every_option(self):
        for name, options, _ in self.programs:
            with self.subTest(name):
                expected = ["--" + o[1] for o in options] + ["-" + o[0] for o in options if o[0]]
                self.assertEqual(self.complete(name, "-"), sorted(expected))

    def test_each_start_of_a_name_offers_the_names_it_starts(self):
        for name, options, _ in self.programs:
            longs = ["--" + o[1] for o in options]
            starts = {word[:length] for word in longs for length in range(3, len(word) + 1)}
            for start in sorted(starts):
                with self.subTest(name, start=start):
                    self.assertEqual(self.complete(name, "--quiet", start),
                                     sorted(w for w in longs if w.startswith(start)))

    def value_spellings(self, options, letter, long_name, prefix):
        """Each way of typing the option and then the start of its value,
        as bash's words (split at "=", as bash's word breaks do, and whole),
        with the text that each reply must begin with."""
        shortest = next(length for length in range(1, len(long_name) + 1)
                        if [o[1] for o in options if o[1].startswith(long_name[:length])] == [long_name])
        spellings = [
            ((f"--{long_name}", prefix), ""),
            ((f"--{long_name[:shortest]}", prefix), ""),
            ((f"--{long_name}", "=", prefix) if prefix else (f"--{long_name}", "="), ""),
            ((f"--{long_name}={prefix}",), f"--{long_name}="),
            (("-j", "2", f"--{long_name}", prefix), ""),
            (("--", "x", f"--{long_name}", prefix), None),  # after "--" it is an operand: files
        ]
        if letter:
            flag = next(o[0] for o in options if o[0] and not o[2])
            spellings += [((f"-{letter}", prefix), ""), ((f"-{flag}{letter}", prefix), "")]
            if prefix:  # "-t" alone is the option, not the start of its value
                spellings += [((f"-{letter}{prefix}",), f"-{letter}"),
                              ((f"-{flag}{letter}{prefix}",), f"-{flag}{letter}")]
        return spellings

    def test_values_complete_by_their_kind(self):
        for name, options, _ in self.programs:
            for letter, long_name, value in options:
                if value is None:
                    continue
                self.assertIn(value, VALUE_COMPLETES_FILES, f"{name} --{long_name}: what completes {value}?")
                for prefix in ("", "al"):
                    for words, before in self.value_spellings(options, letter, long_name, prefix):
                        with self.subTest(name, words=words):
                            got = self.complete(name, *words)
                            if before is None:
                                # The option's name is the operand's start here.
                                self.assertEqual(got, self.files_starting(prefix))
                            elif VALUE_COMPLETES_FILES[value]:
                                self.assertEqual(got, self.files_starting(prefix, before))
                            else:
                                self.assertEqual(got, [])

    def test_a_list_of_digests_completes_their_names(self):
        # After "=" and after each comma, the names not yet in the list, in
        # whatever case it gives them; the next word is never the list.
        for name, options, _ in self.programs:
            self.assertEqual(self.optional[name], {"digests": "LIST"})
            start = next(f"--{'digests'[:length]}" for length in range(1, 8)
                         if [o[1] for o in options if o[1].startswith("digests"[:length])] == ["digests"])
            cases = [
                (("--digests=",), ["--digests=" + d for d in DIGESTS]),
                (("--digests", "="), DIGESTS),
                ((start, "="), DIGESTS),
                ((f"{start}=",), [f"{start}={d}" for d in DIGESTS]),
                (("--digests", "=", "s"), ["sha1", "sha256"]),
                (("--digests=S",), ["--digests=sha1", "--digests=sha256"]),
                (("--digests", "=", "crc32,"), ["crc32,md5", "crc32,sha1", "crc32,sha256"]),
                (("--digests=md5,SHA1,",), ["--digests=md5,SHA1,crc32", "--digests=md5,SHA1,sha256"]),
                (("-j", "2", "--digests", "=", "sha1,c"), ["sha1,crc32"]),
                (("--digests", "=", "crc32,md5,sha1,sha256,"), []),
                (("--digests", "=", "md4"), []),
                (("--digests", "=", "md5,x"), []),
                (("--digests", "sha"), []),  # an operand: no file starts so
                (("--", "x", "--digests="), []),
            ]
            for words, expected in cases:
                with self.subTest(name, words=words):
                    self.assertEqual(self.complete(name, *words), sorted(expected))

    def test_a_value_once_given_leaves_operands(self):
        for name, options, _ in self.programs:
            for letter, long_name, value in options:
                spellings = [(f"--{long_name}",)] + ([(f"-{letter}",)] if letter else [])
                if value is not None:
                    spellings = [s + ("x",) for s in spellings] + [(f"--{long_name}=x",)]
                for words in spellings:
                    with self.subTest(name, words=words):
                        self.assertEqual(self.complete(name, *words, ""), self.files_starting(""))
                        self.assertEqual(self.complete(name, *words, "al"), self.files_starting("al"))

    def test_operands_are_files(self):
        for name, _, _ in self.programs:
            cases = [
                (("",), self.files_starting("")),
                (("al",), self.files_starting("al")),
                (("alpha.dat", ""), self.files_starting("")),
                (("--", "-"), self.files_starting("-")),
                (("--", "--ta"), ["--table-notes"]),
                (("--", "--quiet", "--ta"), ["--table-notes"]),
                (("nothing-like-it",), []),
            ]
            for words, expected in cases:
                with self.subTest(name, words=words):
                    self.assertEqual(self.complete(name, *words), expected)

    def test_unknown_words_offer_nothing(self):
        for name, _, _ in self.programs:
            for words in (("--no-such",), ("--no-such=",), ("--no-such", "=", "al"), ("-Z",)):
                with self.subTest(name, words=words):
                    self.assertEqual(self.complete(name, *words), [])

    @unittest.skipUnless(ZSH, "zsh is not installed")
    def test_zsh_describes_every_option_and_operand(self):
        for name, options, operands in self.programs:
            with self.subTest(name):
                path = os.path.join(FOLDER, "zsh", "_" + name)
                with open(path, encoding="utf-8") as f:
                    self.assertEqual(f.readline(), f"#compdef {name}\n")
                subprocess.run([ZSH, "-n", path], check=True, timeout=30)
                # The file is the body of its completion function: run with an
                # _arguments that prints what it is given.
                result = subprocess.run(
                    [ZSH, "-f", "-c", '_arguments() { print -rl -- "$@" }; source "$1"', "zsh", path],
                    stdout=subprocess.PIPE, check=True, timeout=30)
                given = result.stdout.decode().splitlines()
                self.assertEqual(given[:2], ["-s", "-S"])
                described = {}
                for described_word in given[2:]:
                    found = re.fullmatch(r"(?:\(([^)]*)\))?(-\w|--[\w-]+?)(\+|=-?|-)?\[[^]]*\](?:(::?)([^:]*):(.*))?",
                                         described_word)
                    if found:
                        described[found.group(2)] = (found.group(3) or "", found.group(4), found.group(5),
                                                     found.group(6), found.group(1))
                expected = {}
                for letter, long_name, value in options:
                    # A value that may be left out is given in the option's own word alone.
                    optional = self.optional[name].get(long_name)
                    value = value or optional
                    action = None if value is None else \
                        "_values -s , digest " + " ".join(DIGESTS) if value == "LIST" else \
                        "_files" if VALUE_COMPLETES_FILES[value] else " "
                    spellings = [f"--{long_name}"] + ([f"-{letter}"] if letter else [])
                    for spelling in spellings:
                        taker = "" if value is None else ("=" if spelling.startswith("--") else "") + \
                            ("-" if optional else "" if spelling.startswith("--") else "+")
                        colons = None if value is None else "::" if optional else ":"
                        expected[spelling] = (taker, colons, value, action, " ".join(reversed(spellings)))
                self.assertEqual(described, expected)
                positional = [word for word in given[2:] if re.match(r"\d+:", word)]
                self.assertEqual(positional, [f"{i + 1}:{operand}:_files" for i, operand in enumerate(operands)])
                self.assertEqual(len(given), 2 + len(described) + len(positional))


if __name__ == "__main__":
    unittest.main()
