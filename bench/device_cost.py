#!/usr/bin/env python3
"""device_cost.py: the device cost report of a built libornith (no GPU
needed). Runs the report of the package ornith_cost (tools/), whose main
module says what it counts and how to call it."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from ornith_cost.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
