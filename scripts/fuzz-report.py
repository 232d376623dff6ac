#!/usr/bin/env python3
"""fuzz-report.py: one line per fuzzer from the fuzz build's CTest run, for
scripts/test.sh.

    fuzz-report.py JUNIT

JUNIT is the run's JUnit report (ctest --output-junit), made with the tests'
whole output kept (--test-output-size-passed/-failed). For each test: its
result and time; for a libFuzzer run the executions reached
(stat::number_of_executed_units) and their rate (over the seconds libFuzzer
ran, its "Done N runs in S second(s)"), and the final coverage (libFuzzer's last
"cov:" edges, "ft:" features and corpus size), so that a slowdown shows; for
a failed one the first line of its finding and where libFuzzer kept the
input. A fuzzer whose output has no executions is flagged. Exits 2 if the
report cannot be read.
"""
import re
import sys

import junit

EXECUTIONS = re.compile(r"stat::number_of_executed_units: (\d+)")
DONE = re.compile(r"Done \d+ runs in (\d+) second")
COVERAGE = re.compile(r"cov: (\d+) ft: (\d+) corp: (\d+)/")
FINDING = re.compile(r"fuzz mismatch: .*|==\d+==\s*ERROR: .*|runtime error: .*"
                     r"|ERROR: libFuzzer: .*|cannot fuzz: .*")
KEPT = re.compile(r"Test unit written to (\S+)")


def describe(case):
    name, output = case.get("name"), junit.output(case)
    result = {"failed": "FAILED"}.get(junit.result(case), junit.result(case))
    line = "%-20s %-7s %4.0f s" % (name, result, float(case.get("time") or 0))
    executions = EXECUTIONS.findall(output)
    coverage = COVERAGE.findall(output)
    done = DONE.findall(output)
    if executions:
        line += "  %9s executions" % format(int(executions[-1]), ",")
        if done and int(done[-1]) > 0:
            line += " (%s/s)" % format(int(executions[-1]) // int(done[-1]), ",")
    if coverage:
        cov, ft, corp = coverage[-1]
        line += "  coverage %s edges, %s features, corpus %s inputs" % (cov, ft, corp)
    details = []
    if result == "FAILED":
        finding = FINDING.search(output)
        details.append("finding: " + (finding.group(0).strip() if finding else
                                      "see the log"))
        for kept in KEPT.findall(output):
            details.append("the input is kept in " + kept)
    elif name.endswith("_fuzz") and not executions:
        details.append("no executions reported")
    return [line] + ["    " + d for d in details]


def main(args):
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    found = junit.cases(args[0], "fuzz-report.py")
    if found is None:
        return 2
    for case in found:
        print("\n".join(describe(case)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
