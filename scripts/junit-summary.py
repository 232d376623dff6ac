#!/usr/bin/env python3
"""junit-summary.py: what a CTest run's JUnit report (ctest --output-junit),
or pytest's (--junitxml), says, for scripts/test.sh.

    junit-summary.py [--output] JUNIT

Prints why tests were skipped, one line per reason with its count ("skipped
3 test(s): no CUDA device ..."); with --output first the output of every
test; and last the counts as "PASSED FAILED SKIPPED". A skip's reason is the
line after GoogleTest's "...: Skipped" line, else the test's first line of
output. Exits 2 if the report cannot be read.
"""
import collections
import sys

import junit


def reason(output):
    lines = [l.strip() for l in output.splitlines()]
    for k, line in enumerate(lines[:-1]):
        if line.endswith(": Skipped") and lines[k + 1]:
            return lines[k + 1]
    return next((l for l in lines if l), "no reason given")


def main(args):
    show_output = args[:1] == ["--output"]
    path = args[-1]
    found = junit.cases(path, "junit-summary.py")
    if found is None:
        return 2
    passed = failed = 0
    reasons = collections.Counter()
    for case in found:
        output = junit.output(case)
        if show_output:
            print(output.rstrip())
        outcome = junit.result(case)
        if outcome == "skipped":
            # pytest gives the reason as the <skipped> element's message.
            reasons[case.find("skipped").get("message") or reason(output)] += 1
        elif outcome == "failed":
            failed += 1
        else:
            passed += 1
    for text, n in sorted(reasons.items()):
        print("skipped %d test(s): %s" % (n, text))
    print("%d %d %d" % (passed, failed, sum(reasons.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
