"""Orbit CSV files against Python's own csv module and float().

Python reads what the engine writes to the same bits, and the engine reads
what Python writes: shuffled columns, an extra column, a byte-order mark,
CRLF line ends and identifiers holding commas, quotes and line breaks.
"""
import csv
import io
import math
import random
import struct
import subprocess

import pytest

ELEMENTS = ["x", "y", "z", "vx", "vy", "vz"]
COV = [f"cov_{i}{j}" for i in range(6) for j in range(i + 1)]


def probe(build_dir):
    path = build_dir / "trelline" / "trelline_orbits_csv_probe"
    if not path.exists():
        pytest.fail(f"orbit CSV probe not built: {path}")
    return path


def bits(x: float) -> str:
    return struct.pack(">d", x).hex()


def same_bits(a: str, b: str) -> bool:
    """Equal bit patterns, or both NaN."""
    fa = struct.unpack(">d", bytes.fromhex(a))[0]
    fb = struct.unpack(">d", bytes.fromhex(b))[0]
    return a == b or (math.isnan(fa) and math.isnan(fb))


def test_python_reads_our_csv_to_the_same_bits(build_dir, tmp_path):
    path = tmp_path / "ours.csv"
    out = subprocess.run([str(probe(build_dir)), "write", str(path), "4401", "3000"],
                         capture_output=True, text=True, check=True)
    expected = [line.split("|") for line in out.stdout.splitlines()]
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header, data = rows[0], rows[1:]
    assert len(header) == 82
    assert header[:13] == ["orbit_id", "object_id", "t", "time_scale"] + ELEMENTS + ["frame", "origin", "cov_dim"]
    assert len(data) == len(expected)
    col = {name: k for k, name in enumerate(header)}
    for row, exp in zip(data, expected):
        assert len(row) == 82
        assert row[col["orbit_id"]].encode().hex() == exp[0]
        assert (row[col["object_id"]].encode().hex() if row[col["object_id"]] else "-") == exp[1]
        assert row[col["time_scale"]] == exp[2]
        assert row[col["frame"]] == exp[3]
        assert row[col["origin"]] == exp[4]
        numbers = [row[col["t"]]] + [row[col[e]] for e in ELEMENTS] + [row[col[c]] for c in COV]
        for cell, want in zip(numbers, exp[5:]):
            if want == "-":
                assert cell == ""
                continue
            assert same_bits(bits(float(cell)), want), (cell, want)
            # No exponent plus signs, no bare integers: the file form.
            assert "+" not in cell
            if cell not in ("NaN", "inf", "-inf"):
                assert "." in cell or "e" in cell


def random_id(rng):
    parts = ["a", ",", '"', "\n", "\r\n", " ", "Ἀ", "7"]
    return "".join(rng.choice(parts) for _ in range(rng.randint(0, 6)))


def random_double(rng):
    pick = rng.randint(0, 3)
    if pick == 0:
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    if pick == 1:
        return float(rng.randint(-2**53, 2**53))
    if pick == 2:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 300)
    return rng.choice([0.0, -0.0, 1e-5, 5e-324, float("inf"), float("-inf")])


def test_we_read_what_python_wrote(build_dir, tmp_path):
    rng = random.Random(4402)
    columns = ["note", "orbit_id", "t", "time_scale", "frame", "origin", "object_id"] + ELEMENTS + COV
    rng.shuffle(columns)
    rows, expected = [], []
    for k in range(500):
        values = {
            "note": random_id(rng),
            "orbit_id": random_id(rng),
            "t": random_double(rng),
            "time_scale": rng.choice(["TDB", "UTC"]),
            "frame": rng.choice(["ICRF", "EclipticJ2000", "ITRF93", "Galactic"]),
            "origin": rng.choice(["Sun", "Asteroid(-1)", "Asteroid(2147483647)", "sun", "Moon"]),
            "object_id": rng.choice(["", random_id(rng) + "x"]),
        }
        for e in ELEMENTS:
            values[e] = random_double(rng)
        with_cov = k % 2 == 0
        for c in COV:
            values[c] = random_double(rng) if with_cov else ""
        # Python's repr is the shortest round-trip text; inf and nan read too.
        rows.append([repr(values[c]) if isinstance(values[c], float) else values[c] for c in columns])
        expected.append(values)
    buffer = io.StringIO(newline="")
    writer = csv.writer(buffer, lineterminator="\r\n")
    writer.writerow(columns)
    writer.writerows(rows)
    path = tmp_path / "python.csv"
    path.write_bytes(b"\xef\xbb\xbf" + buffer.getvalue().encode("utf-8"))
    out = subprocess.run([str(probe(build_dir)), "read", str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout
    lines = out.stdout.splitlines()
    assert len(lines) == len(expected)
    for line, values in zip(lines, expected):
        got = line.split("|")
        assert got[0] == values["orbit_id"].encode().hex()
        assert got[1] == (values["object_id"].encode().hex() if values["object_id"] else "-")
        assert got[2:5] == [values["time_scale"], values["frame"], values["origin"]]
        numbers = [values["t"]] + [values[e] for e in ELEMENTS] + [values[c] for c in COV]
        for want, have in zip(numbers, got[5:]):
            if want == "":
                assert have == "-"
            else:
                assert same_bits(bits(want), have), (want, have)
