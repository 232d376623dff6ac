#!/usr/bin/env python3
"""The OpenSSL version embedded in a built libornith.so.0.1 (its libcrypto.a
linked in whole), and the version of the system's libssl3 package.

usage: openssl_versions.py LIB...
Prints, for each LIB, 'LIB: embedded OpenSSL X, system libssl3 Y'.
"""
import ctypes
import os
import re
import subprocess
import sys

OPENSSL_VERSION_STRING = 6  # OpenSSL_version(): the version alone, "3.0.22"


def embedded(lib):
    """embedded returns the version of the OpenSSL inside the shared object
    |lib|, as its own OpenSSL_version reports it. Raises OSError if the
    object cannot be loaded."""
    version = ctypes.CDLL(os.path.abspath(lib)).OpenSSL_version
    version.restype = ctypes.c_char_p
    version.argtypes = [ctypes.c_int]
    return version(OPENSSL_VERSION_STRING).decode()


def headers(include_dir):
    """headers returns the version that the OpenSSL 3 headers in
    |include_dir| declare (OPENSSL_VERSION_STR). Raises OSError if there
    are none, ValueError if they declare no such version."""
    with open(os.path.join(include_dir, "openssl", "opensslv.h")) as f:
        found = re.search(r'^# *define +OPENSSL_VERSION_STR +"([0-9.]+)"', f.read(), re.M)
    if not found:
        raise ValueError("%s/openssl/opensslv.h declares no OPENSSL_VERSION_STR" % include_dir)
    return found.group(1)


def package_version(package):
    """package_version returns the installed Debian version of |package|
    ("3.0.22-1~deb12u2"), or None where it is not installed or there is no
    dpkg."""
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", package],
                             capture_output=True, text=True)
    except OSError:
        return None
    status, _, version = out.stdout.partition("\t")
    return version if out.returncode == 0 and status.endswith(" installed") else None


def upstream(version):
    """upstream returns the upstream part of a Debian version: "3.0.22" of
    "3.0.22-1~deb12u2"."""
    return version.split(":")[-1].rsplit("-", 1)[0]


def owner(path):
    """owner returns the Debian package that installed |path|
    ("libssl-dev"), or None."""
    try:
        out = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    except OSError:
        return None
    return out.stdout.split(":")[0] if out.returncode == 0 else None


def main():
    system = package_version("libssl3") or "not installed"
    for lib in sys.argv[1:]:
        try:
            mine = embedded(lib)
        except OSError as err:
            mine = "unknown (%s)" % err
        print("%s: embedded OpenSSL %s, system libssl3 %s" % (lib, mine, system))
    return 0


if __name__ == "__main__":
    sys.exit(main())
