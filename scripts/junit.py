"""junit: reading a CTest run's JUnit report (ctest --output-junit), for the
report scripts of scripts/test.sh (junit-summary.py, fuzz-report.py,
model-summary.py)."""
import sys
import xml.etree.ElementTree as ElementTree


def cases(path, program):
    """The report's test cases, or None after saying on stderr, as PROGRAM,
    why the report at PATH cannot be read."""
    try:
        return list(ElementTree.parse(path).getroot().iter("testcase"))
    except (OSError, ElementTree.ParseError) as err:
        print("%s: %s: %s" % (program, path, err), file=sys.stderr)
        return None


def result(case):
    """'skipped', 'failed' or 'passed': how CTest reported the case."""
    if case.find("skipped") is not None:
        return "skipped"
    # <error>: pytest's failure outside the test's own body (a fixture).
    if case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
        return "failed"
    return "passed"


def output(case):
    """The case's output as CTest kept it."""
    return case.findtext("system-out") or ""
