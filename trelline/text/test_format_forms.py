"""The message kit's number forms against Python's float formatting.

Python's repr is the shortest decimal that reads back to the same double, and
switches to exponent notation exactly where the general form does (below 1e-4,
from 1e16 on); format(x, '.Nf') rounds the double's exact value. Both are an
independent implementation of the same rules.
"""
import random
import struct
import subprocess
from decimal import Decimal

import pytest


def plain(x: float) -> str:
    """Shortest round-trip digits written without exponent or a bare '.0'."""
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    s = format(Decimal(repr(x)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def general(x: float) -> str:
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    r = repr(x)
    if "e" in r:
        mant, exp = r.split("e")
        sign = "-" if exp.startswith("-") else ""
        return f"{mant}e{sign}{int(exp.lstrip('+-'))}"
    return r


def fixed(x: float, n: int) -> str:
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    return format(x, f".{n}f")


def fixed_exponent(x: float, n: int) -> str:
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    mant, exp = format(x, f".{n}e").split("e")
    sign = "-" if exp.startswith("-") else ""
    return f"{mant}e{sign}{int(exp.lstrip('+-'))}"


def file_form(x: float) -> str:
    """The file form laid out from repr's shortest digits: plain notation for
    decimal exponents E (value = 0.d x 10^E) with -5 < E <= 16, else d.ddd e E-1."""
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    if x == 0.0:
        return "-0.0" if str(x).startswith("-") else "0.0"
    sign, digits, exp = Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while digits[-1] == 0:
        digits.pop()
        exp += 1
    while digits[0] == 0:
        digits.pop(0)
    d = "".join(map(str, digits))
    n = len(d)
    big_e = n + exp
    out = "-" if sign else ""
    if -5 < big_e <= 16:
        if n <= big_e:
            return out + d + "0" * (big_e - n) + ".0"
        if big_e > 0:
            return out + d[:big_e] + "." + d[big_e:]
        return out + "0." + "0" * (-big_e) + d
    mant = d[0] + ("." + d[1:] if n > 1 else "")
    return out + f"{mant}e{big_e - 1}"


def sample_doubles():
    rng = random.Random(20261214)
    values = [0.0, -0.0, 1.0, 2.0, 0.1, 0.5, 1e-4, 9.999999999999999e-05, 1e-5, 1e-7,
              1e16, 9999999999999998.0, 2.5e16, 30000.0, 36933.5, 64.1839, 0.125, 2.5,
              0.35, 1.005, 123456789.125, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, float("nan"), float("inf"), float("-inf"),
              149597870.7, 0.9174820620691818, 0.39777715593191365]
    # Random bit patterns cover every exponent; random "nice" decimals cover
    # the ties and near-ties of the rounded forms.
    for _ in range(3000):
        bits = rng.getrandbits(64)
        values.append(struct.unpack("<d", bits.to_bytes(8, "little"))[0])
    for _ in range(2000):
        values.append(rng.randint(-10**6, 10**6) / rng.choice([1, 2, 4, 8, 16, 1000, 3]))
    for _ in range(1000):
        values.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 20))
    return values


def test_number_forms_match_python(build_dir):
    probe = build_dir / "trelline" / "trelline_format_probe"
    if not probe.exists():
        pytest.fail(f"format probe not built: {probe}")
    values = sample_doubles()
    stdin = "".join(repr(v) + "\n" for v in values)
    out = subprocess.run([str(probe)], input=stdin, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert len(lines) == len(values)
    mismatches = []
    for v, line in zip(values, lines):
        expected = "|".join([plain(v), general(v), fixed(v, 1), fixed(v, 3), fixed(v, 10),
                             fixed_exponent(v, 3), fixed_exponent(v, 6), file_form(v)])
        if line != expected:
            mismatches.append((repr(v), line[:120], expected[:120]))
    assert not mismatches[:5], f"{len(mismatches)} mismatches, first: {mismatches[:5]}"


def test_file_form_matches_python_on_random_bit_patterns(build_dir):
    probe = build_dir / "trelline" / "trelline_format_probe"
    if not probe.exists():
        pytest.fail(f"format probe not built: {probe}")
    rng = random.Random(20261215)
    values = [1e-5, 1.234e-5, 9.999999999999999e-06, 1e-6, 1.5e-7, 1e15, 1e16, 1.5e16, 5e-324,
              9007199254740992.0, 9007199254740993.0, -0.0, 0.0]
    for _ in range(100_000):
        values.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
    stdin = "".join(repr(v) + "\n" for v in values)
    out = subprocess.run([str(probe)], input=stdin, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert len(lines) == len(values)
    mismatches = []
    for v, line in zip(values, lines):
        got = line.rsplit("|", 1)[1]
        if got != file_form(v):
            mismatches.append((repr(v), got, file_form(v)))
        # Python's float() reads the file form back to the same bits.
        elif v == v and struct.pack("<d", float(got)) != struct.pack("<d", v):
            mismatches.append((repr(v), got, "does not read back"))
    assert not mismatches[:5], f"{len(mismatches)} mismatches, first: {mismatches[:5]}"
