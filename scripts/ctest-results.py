#!/usr/bin/env python3
"""Reads the JUnit file of one ctest run (ctest --output-junit) and prints
one line per test: its result, a tab, the mark of a refused start (or "-"),
a tab, and the test's name. Results:
  passed   the test ran, ended well, and its output shows that it passed
           (Google Test's "[  PASSED  ]" line): a program that ended well
           without running its test passed nothing
  failed   it failed, timed out, or could not be run at all
  skipped  it skipped itself (GTEST_SKIP) or is disabled
Marks, found only on failed tests:
  refused-start  a line of its output begins with the mark that the tests'
                 own process starts write when the system refused a start
                 (tests/support/refused_start.h)
  no-output      it wrote nothing at all: its program never ran (every test
                 program writes a line before its first test)
A file that cannot be read as such a JUnit file ends this with exit code 1.
  scripts/ctest-results.py JUNIT-FILE
"""
import sys
import xml.etree.ElementTree as ElementTree

# Must stay the text of kRefusedStartMark in tests/support/refused_start.h.
REFUSED_START_MARK = "corventide-test: start refused by the system"


def mark_of(output):
    if output.strip() == "":
        return "no-output"
    for line in output.splitlines():
        if line.startswith(REFUSED_START_MARK):
            return "refused-start"
    return "-"


def shows_a_pass(output):
    return any(line.startswith("[  PASSED  ] ") for line in output.splitlines())


def result_of(case):
    status = case.get("status")
    if status == "run":
        # Under Wine a program that never ran its test has ended with 0.
        return "passed" if shows_a_pass(case.findtext("system-out") or "") else "failed"
    if status == "disabled":
        return "skipped"
    if status == "notrun":
        skipped = case.find("skipped")
        # ctest names a test that skipped itself this way; any other reason
        # not to run (a missing program, say) is a failure.
        if skipped is not None and skipped.get("message") == "SKIP_REGULAR_EXPRESSION_MATCHED":
            return "skipped"
        return "failed"
    return "failed"


def main():
    if len(sys.argv) != 2:
        print("usage: ctest-results.py JUNIT-FILE", file=sys.stderr)
        return 2
    try:
        suite = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"ctest-results.py: cannot read {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    if suite.tag != "testsuite":
        print(f"ctest-results.py: {sys.argv[1]} holds no testsuite", file=sys.stderr)
        return 1
    for case in suite.iter("testcase"):
        name = case.get("name", "")
        result = result_of(case)
        mark = mark_of(case.findtext("system-out") or "") if result == "failed" else "-"
        print(f"{result}\t{mark}\t{name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
