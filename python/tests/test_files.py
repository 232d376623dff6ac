"""Files and byte ranges: encrypt_file against `openssl enc` and ctr_file,
ranges whose union (each in a process of its own) is one run, and bad
ranges."""

import os
import shutil
import subprocess
import sys

import pytest
from conftest import ctr_ref

import ornith

KEY = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
IV = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")


@pytest.fixture
def plain(tmp_path, rng):
    p = tmp_path / "plain"
    p.write_bytes(rng.randbytes(100_003))
    return p


def openssl_ctr(src, dst):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command")
    subprocess.run(["openssl", "enc", "-aes-256-ctr", "-K", KEY.hex(), "-iv", IV.hex(), "-in", str(src),
                    "-out", str(dst)], check=True)
    return dst.read_bytes()


def test_encrypt_file_is_openssl_enc(tmp_path, plain):
    out = tmp_path / "out"
    assert ornith.encrypt_file(KEY, IV, plain, out) == 100_003
    assert out.read_bytes() == openssl_ctr(plain, tmp_path / "ref")
    back = tmp_path / "back"
    ornith.encrypt_file(ornith.Key(KEY), IV, out, back)
    assert back.read_bytes() == plain.read_bytes()


def test_encrypt_file_is_ctr_file(tmp_path, plain):
    tool = os.environ.get("ORNITH_CTR_FILE")
    if not tool:
        pytest.skip("ORNITH_CTR_FILE names no ctr_file to compare with (scripts/test.sh sets it)")
    ref = tmp_path / "ref"
    subprocess.run([tool, "-K", KEY.hex(), "-iv", IV.hex(), "-in", str(plain), "-out", str(ref)], check=True)
    ornith.encrypt_file(KEY, IV, plain, tmp_path / "out")
    assert (tmp_path / "out").read_bytes() == ref.read_bytes()


def test_ranges_match_ctr_file_range_mode(tmp_path, plain):
    """Where ctr_file has its range mode (--offset, --length), its ranges and
    ours write the same bytes."""
    tool = os.environ.get("ORNITH_CTR_FILE")
    if not tool:
        pytest.skip("ORNITH_CTR_FILE names no ctr_file to compare with (scripts/test.sh sets it)")
    if "--offset" not in subprocess.run([tool, "--help"], capture_output=True, text=True).stdout:
        pytest.skip("this ctr_file has no range mode (--offset, --length)")
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for f in (ours, theirs):
        f.write_bytes(bytes(100_003))
    for offset, length in [(0, 17), (17, 50_000), (50_017, 49_986)]:
        ornith.encrypt_file_range(KEY, IV, plain, ours, offset, length)
        subprocess.run([tool, "-K", KEY.hex(), "-iv", IV.hex(), "-in", str(plain), "-out", str(theirs),
                        "--offset", str(offset), "--length", str(length)], check=True)
    assert ours.read_bytes() == theirs.read_bytes() == ctr_ref(KEY, IV, plain.read_bytes())


@pytest.mark.parametrize("args,words", [
    (["--offset", "5"], "go together"), (["-K", "zz"], "not hex"), (["--offset", "0", "--length", "10**9"], "invalid"),
    (["--offset", "100000", "--length", "10"], "past src"), (["-K", "00"], "16, 24 or 32 bytes"),
])
def test_command_line_errors(tmp_path, plain, args, words):
    base = {"-K": KEY.hex(), "-iv": IV.hex(), "-in": str(plain), "-out": str(tmp_path / "out")}
    for flag, value in zip(args[::2], args[1::2]):
        base[flag] = value
    (tmp_path / "out").write_bytes(b"")
    r = subprocess.run([sys.executable, "-m", "ornith", *[x for kv in base.items() for x in kv]],
                       capture_output=True, text=True)
    assert r.returncode != 0 and words in r.stderr, r.stderr


def test_command_line_whole_file(tmp_path, plain):
    (tmp_path / "iv").write_text(IV.hex() + "\n")
    subprocess.run([sys.executable, "-m", "ornith", "-K", KEY.hex(), "-iv", f"file:{tmp_path / 'iv'}", "-in",
                    str(plain), "-out", str(tmp_path / "out")], check=True)
    assert (tmp_path / "out").read_bytes() == ctr_ref(KEY, IV, plain.read_bytes())


def test_in_place_and_over_a_longer_file(tmp_path, plain):
    want = ctr_ref(KEY, IV, plain.read_bytes())
    longer = tmp_path / "longer"
    longer.write_bytes(bytes(200_000))
    ornith.encrypt_file(KEY, IV, plain, longer)
    assert longer.read_bytes() == want
    ornith.encrypt_file(KEY, IV, plain, plain)
    assert plain.read_bytes() == want
    ornith.encrypt_file_range(KEY, IV, plain, plain, 5, 50_000)
    assert plain.read_bytes()[5:50_005] == ctr_ref(KEY, IV, want[5:50_005], 5)


@pytest.mark.parametrize("iv", [bytes(15), bytes(17), b""])
def test_bad_iv_even_for_an_empty_file(tmp_path, iv):
    (tmp_path / "empty").write_bytes(b"")
    with pytest.raises(ValueError, match="16 bytes"):
        ornith.encrypt_file(KEY, iv, tmp_path / "empty", tmp_path / "out")


def test_empty_file(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    assert ornith.encrypt_file(KEY, IV, tmp_path / "empty", tmp_path / "out") == 0
    assert (tmp_path / "out").read_bytes() == b""




@pytest.mark.parametrize("cuts", [[0, 16, 100_003], [0, 7, 40_000, 40_001, 99_999, 100_003], [0, 33_333, 66_666,
                                                                                                 100_003]])
def test_ranges_in_separate_processes_make_one_run(tmp_path, plain, cuts):
    """Shards, some cut inside a block, each encrypted by a process of its
    own (python -m ornith, the key from the environment), in reverse order,
    into one output made with the input's size."""
    out = tmp_path / "out"
    out.write_bytes(b"")
    os.truncate(out, plain.stat().st_size)
    env = {**os.environ, "SHARD_KEY": KEY.hex()}
    procs = [subprocess.Popen([sys.executable, "-m", "ornith", "-K", "env:SHARD_KEY", "-iv", IV.hex(), "-in",
                               str(plain), "-out", str(out), "--offset", str(a), "--length", str(b - a)], env=env)
             for a, b in reversed(list(zip(cuts, cuts[1:])))]
    assert [p.wait() for p in procs] == [0] * len(procs)
    assert out.read_bytes() == ctr_ref(KEY, IV, plain.read_bytes())


def test_a_range_leaves_the_rest_of_the_output_alone(tmp_path, plain):
    out = tmp_path / "out"
    out.write_bytes(b"\xaa" * 100_003)
    ornith.encrypt_file_range(KEY, IV, plain, out, 17, 1000)
    got, ref = out.read_bytes(), ctr_ref(KEY, IV, plain.read_bytes())
    assert got[:17] == b"\xaa" * 17 and got[17:1017] == ref[17:1017] and got[1017:] == b"\xaa" * (100_003 - 1017)


@pytest.mark.parametrize("offset,length,exc,words", [
    (-1, 5, ValueError, "negative"), (0, -1, ValueError, "negative"),
    (100_000, 4, ValueError, "past src's 100003 bytes"), (100_004, 0, ValueError, "past src"),
])
def test_bad_ranges(tmp_path, plain, offset, length, exc, words):
    out = tmp_path / "out"
    out.write_bytes(b"")
    with pytest.raises(exc) as e:
        ornith.encrypt_file_range(KEY, IV, plain, out, offset, length)
    assert words in str(e.value)


def test_range_needs_an_existing_output(tmp_path, plain):
    with pytest.raises(FileNotFoundError):
        ornith.encrypt_file_range(KEY, IV, plain, tmp_path / "missing", 0, 16)
    assert not (tmp_path / "missing").exists()
