"""Orbit JSON files against Python's own json module.

Python reads what the engine writes to the same bits and finds the layout
json.dumps(indent=2) would give, numbers aside; the engine reads what
json.dumps wrote: shuffled keys, unknown keys, rows as arrays, integers for
numbers, escapes of every kind.
"""
import json
import math
import random
import re
import struct
import subprocess

import pytest

KEYS = ["orbit_id", "object_id", "epoch_mjd_tdb", "elements", "representation", "frame", "origin",
        "covariance", "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]
TAIL = KEYS[8:]
NUMBER = re.compile(r"-?\d+(\.\d+)?([eE][-+]?\d+)?")


def probe(build_dir):
    path = build_dir / "trelline" / "trelline_orbits_json_probe"
    if not path.exists():
        pytest.fail(f"orbit JSON probe not built: {path}")
    return path


def bits(x: float) -> str:
    return struct.pack(">d", x).hex()


def hex_text(s: str) -> str:
    return s.encode("utf-8").hex()


def expected_line(row) -> str:
    """The probe's line for a row as Python decoded it."""
    parts = [hex_text(row["orbit_id"]),
             hex_text(row["object_id"]) if row.get("object_id") is not None else "-",
             row["representation"], row["frame"], str(row["origin"]), bits(float(row["epoch_mjd_tdb"]))]
    parts += [bits(float(e)) for e in row["elements"]]
    cov = row.get("covariance")
    parts += [bits(float(v)) for r in cov for v in r] if cov is not None else ["-"]
    parts += [bits(float(row.get(k, 0.0))) for k in TAIL]
    return "|".join(parts)


def test_python_reads_our_json_to_the_same_bits(build_dir, tmp_path):
    path = tmp_path / "ours.json"
    out = subprocess.run([str(probe(build_dir)), "write", str(path), "4405", "2000"],
                         capture_output=True, text=True, check=True)
    expected = out.stdout.splitlines()
    text = path.read_text(encoding="utf-8")
    rows = json.loads(text)
    assert isinstance(rows, list) and len(rows) == len(expected) == 2000
    for row, line in zip(rows, expected):
        keys = [k for k in KEYS if k != "covariance" or "covariance" in row]
        assert list(row) == keys
        assert isinstance(row["origin"], int)
        for k in ["epoch_mjd_tdb"] + TAIL:
            assert isinstance(row[k], float)
        assert expected_line(row) == line

    # The layout is json.dumps(indent=2)'s; only the spelling of numbers
    # differs (1e-6 for 1e-06, 0.00001 for 1e-05, 1e16 for 1e+16).
    python = json.dumps(rows, indent=2, ensure_ascii=False)
    ours_lines, python_lines = text.split("\n"), python.split("\n")
    assert len(ours_lines) == len(python_lines)
    assert not text.endswith("\n")
    for a, b in zip(ours_lines, python_lines):
        if a == b:
            continue
        ma, mb = NUMBER.search(a.split(": ")[-1]), NUMBER.search(b.split(": ")[-1])
        assert ma and mb, (a, b)
        ta, tb = ma.group(0), mb.group(0)
        assert a.replace(ta, "#", 1) == b.replace(tb, "#", 1), (a, b)
        assert bits(float(ta)) == bits(float(tb)), (a, b)
        # The file form: never a plus sign, always a point or an exponent.
        assert "+" not in ta and ("." in ta or "e" in ta), ta


def random_double(rng):
    pick = rng.randint(0, 4)
    if pick == 0:
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        return x if math.isfinite(x) else 0.5
    if pick == 1:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 300)
    if pick == 2:
        return rng.choice([0.0, -0.0, 1e-5, 5e-324, 1e16, 2.0 ** 53 + 2, 1.7976931348623157e308])
    if pick == 3:
        # An integer in the file: Python writes it without a point.
        return rng.choice([0, 7, -12, 2 ** 53 + 1, 2 ** 64 + 1, -(2 ** 63), 10 ** 30])
    return rng.uniform(0.0, 360.0)


def random_id(rng):
    parts = ["a", '"', "\\", "\n", "\t", "\x00", "\x1f", "\x7f", "/", "Ἀ", "é", "😀", " ", "\u2028"]
    return "".join(rng.choice(parts) for _ in range(rng.randint(0, 6)))


def test_we_read_what_python_wrote(build_dir, tmp_path):
    rng = random.Random(4406)
    rows, expected = [], []
    for k in range(1000):
        row = {
            "orbit_id": random_id(rng),
            "epoch_mjd_tdb": random_double(rng),
            "elements": [random_double(rng) for _ in range(6)],
            "representation": rng.choice(["cartesian", "KEPLERIAN", "Cometary", "spherical"]),
            "frame": rng.choice(["icrf", "ICRF", "ecliptic", "EclipticJ2000", "ecliptic_j2000"]),
            "origin": rng.choice([0, 10, 301, 2000433, -(2 ** 31), 2 ** 31 - 1]),
        }
        pick = rng.randint(0, 2)
        if pick == 1:
            row["object_id"] = random_id(rng)
        elif pick == 2:
            row["object_id"] = None
        pick = rng.randint(0, 2)
        if pick == 1:
            row["covariance"] = [[random_double(rng) for _ in range(6)] for _ in range(6)]
        elif pick == 2:
            row["covariance"] = None
        if rng.random() < 0.5:
            for key in ["a1", "a2", "a3"]:
                if rng.random() < 0.7:
                    row[key] = random_double(rng)
        if rng.random() < 0.5:
            for key in ["ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]:
                row[key] = random_double(rng)
        expected.append(dict(row))
        if rng.random() < 0.2:
            # A row as an array of its values in key order, cut after any
            # optional value except inside the g(r) group.
            values = [row.get(key, None if key in ("object_id", "covariance") else 0.0) for key in KEYS]
            cut = rng.choice([7, 8, 11, 16])
            rows.append(values[:cut])
            expected[-1] = dict(zip(KEYS[:cut], values[:cut]))
            continue
        row["note"] = {"nested": [1, None, {"x": "y"}], "text": random_id(rng)}
        items = list(row.items())
        rng.shuffle(items)
        rows.append(dict(items))
    path = tmp_path / "python.json"
    path.write_text(json.dumps(rows, indent=2, ensure_ascii=rng.random() < 0.5), encoding="utf-8")
    out = subprocess.run([str(probe(build_dir)), "read", str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout
    lines = out.stdout.splitlines()
    assert len(lines) == len(expected)
    for line, row in zip(lines, expected):
        assert line == expected_line(row)


@pytest.mark.parametrize("value, place", [(float("nan"), "NaN"), (float("inf"), "Infinity")])
def test_python_non_finite_numbers_are_refused(build_dir, tmp_path, value, place):
    row = {"orbit_id": "x", "epoch_mjd_tdb": value, "elements": [1, 2, 3, 4, 5, 6],
           "representation": "cartesian", "frame": "icrf", "origin": 10}
    text = json.dumps([row], indent=2)
    path = tmp_path / "nan.json"
    path.write_text(text)
    out = subprocess.run([str(probe(build_dir)), "read", str(path)], capture_output=True, text=True)
    assert out.returncode == 1
    line = text[:text.index(place)].count("\n") + 1
    column = text.index(place) - text.rindex("\n", 0, text.index(place))
    assert out.stdout == ("error: json parse: syntax error while parsing value - invalid literal "
                          f"at line {line} column {column}\n")
