"""Lists the test classes of an end-to-end module, one name a line, in the
order the module binds them: each is a ctest test of its own
(tests/CMakeLists.txt). They are found as unittest finds them when the
module runs, by importing it, so that every class it would run is listed
however it is written (two bases, a decorator, a class made by a function,
a comment on its line): TestCase classes with at least one test, by the
name the module binds them to, which is what `MODULE CLASS` runs.

Usage: e2e_classes.py MODULE [PROGRAM...]

The module is imported as its run imports it, with the programs as its
operands. They are only named, not run: the configure step that lists the
classes comes before the build.
"""

import importlib
import os
import sys
import unittest


def test_classes(path, programs):
    sys.argv = [path, *programs]
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    name = os.path.splitext(os.path.basename(path))[0]
    module = importlib.import_module(name)
    if hasattr(module, "load_tests"):
        # Its tests would be whatever that function gives: not a class each.
        raise SystemExit("%s: a module with load_tests() is not one test a class" % path)
    loader = unittest.TestLoader()
    return [name for name, value in vars(module).items()
            if isinstance(value, type) and issubclass(value, unittest.TestCase) and loader.getTestCaseNames(value)]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    classes = test_classes(sys.argv[1], sys.argv[2:])
    if not classes:
        raise SystemExit("%s holds no test class" % sys.argv[1])
    for name in classes:
        print(name)
