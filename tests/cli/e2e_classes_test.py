"""The listing of an end-to-end module's test classes (e2e_classes.py), which
the configure step registers one test each: every class that the module's
own run would run is listed, however it is written, and a module that can't
be listed fails the configure rather than registering nothing."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

LISTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e_classes.py")

# Each way a class may be written, and what is no test class. The module
# takes its programs from the end of its command line, as the real ones do.
MODULE = '''
    import sys
    import unittest

    SECOND = sys.argv.pop()
    FIRST = sys.argv.pop()
    assert (FIRST, SECOND) == ("prog-a", "prog-b"), sys.argv


    class base(unittest.TestCase):
        """A base of the module's cases, with no test of its own."""


    class plain(base):
        def test_one(self):
            pass


    class from_a_mixin:
        def test_mixed_in(self):
            pass


    class two_bases(from_a_mixin, base):
        pass


    class commented(base):  # a comment on its line
        def test_one(self):
            pass


    @unittest.skipIf(True, "skipped when run, listed all the same")
    class decorated(base):
        def test_one(self):
            pass


    class \\
            split(base):
        def test_one(self):
            pass


    def case_of(mixin):
        return type("made", (mixin, base), {})


    made_by_a_function = case_of(from_a_mixin)


    class not_a_case:
        def test_not_run(self):
            pass


    if __name__ == "__main__":
        unittest.main()
'''


def listed(source, *programs):
    with tempfile.TemporaryDirectory(prefix="quorvel-test-") as folder:
        path = os.path.join(folder, "test_module.py")
        with open(path, "w") as f:
            f.write(textwrap.dedent(source))
        return subprocess.run([sys.executable, LISTER, path, *programs], capture_output=True, text=True, timeout=60)


class listing(unittest.TestCase):
    def test_every_class_the_module_runs_is_listed_however_written(self):
        result = listed(MODULE, "prog-a", "prog-b")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines(),
                         ["plain", "two_bases", "commented", "decorated", "split", "made_by_a_function"])

    def test_a_module_that_cannot_be_listed_fails(self):
        cases = [("a module that fails to import", "import no_such_module_here\n", "No module named"),
                 ("no test class", "import unittest\n\nclass base(unittest.TestCase):\n    pass\n",
                  "holds no test class"),
                 ("tests of its own making", "def load_tests(loader, tests, pattern):\n    return tests\n",
                  "load_tests")]
        for what, source, message in cases:
            with self.subTest(what):
                result = listed(source)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
