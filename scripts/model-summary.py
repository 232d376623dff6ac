#!/usr/bin/env python3
"""model-summary.py: the model stage's results by configuration, for the
summary of scripts/test.sh, from the stage's CTest JUnit report.

    model-summary.py JUNIT

Prints one line per configuration: the cases that passed (the library's
API cases are exact against OpenSSL when they pass; Defects.* are the
model's mends), then those that failed or were skipped. Exits 2 if the
report cannot be read.
"""
import collections
import sys

import junit


def main(path):
    found = junit.cases(path, "model-summary.py")
    if found is None:
        return 2
    configs = collections.OrderedDict()
    for case in found:
        parts = case.get("name", "").split(".", 2)
        if len(parts) != 3:
            continue  # not a simulated case (model.same_image)
        result = {"passed": "exact", "failed": "FAILED"}.get(junit.result(case), "skipped")
        configs.setdefault(parts[1], collections.defaultdict(list))[result].append(parts[2])
    for config, results in configs.items():
        text = "; ".join("%s %s" % (r, " ".join(sorted(names)))
                         for r, names in sorted(results.items()))
        print("  model %s: %s" % (config, text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
