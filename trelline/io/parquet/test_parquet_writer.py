"""Parquet files of our writer read by independent readers (hyparquet and
parquet-wasm, from npm), which must give our values bit for bit, our types
and nullability; the footer's Arrow schema message, read by apache-arrow,
must list the same fields.

The Node packages are pinned by the lockfile beside the scripts and installed
with `npm ci` on first use.
"""
import hashlib
import json
import math
import struct
import subprocess

import pytest


ARROW_TYPES = {"float64": "Float64", "utf8": "Utf8", "uint8": "Uint8", "int32": "Int32", "boolean": "Bool"}


@pytest.fixture(scope="session")
def probe(build_dir):
    path = build_dir / "trelline" / "trelline_parquet_write_probe"
    if not path.exists():
        pytest.fail(f"Parquet write probe not built: {path}")
    return path


def f64_bits(x: float) -> str:
    return struct.pack(">d", x).hex()


def normalised(kind, v):
    """The checker's normal form of one value."""
    if v is None:
        return None
    if kind == "float64":
        return "f:" + v
    if kind == "utf8":
        return "x:" + v
    if kind == "boolean":
        return "b:1" if v else "b:0"
    return f"i:{v}"


def pattern_value(kind, r):
    """The probe's generated value of row r (see parquet_write_probe.cpp)."""
    if kind == "float64":
        return f64_bits(r * 0.25 - 1000)
    if kind == "int32":
        return (r * 7919 - 2**30 + 2**31) % 2**32 - 2**31
    if kind == "uint8":
        return r % 256
    if kind == "boolean":
        return r % 3 == 0
    return str(r).encode().hex()


def write_and_check(probe, parquet_checker, tmp_path, table):
    table_path = tmp_path / "table.json"
    table_path.write_text(json.dumps(table))
    out = tmp_path / "out.parquet"
    res = subprocess.run([str(probe), str(table_path), str(out)], capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    seen = parquet_checker.seen(out)
    if any(c.get("rows", 0) > LIMIT for c in table["columns"]):
        # Reading a million rows leaves the checker holding over 600 MB; the
        # next file is read by a new one.
        parquet_checker.close()
    return seen


LIMIT = 50_000  # columns up to this many rows are also compared value by value


def record_digest(kind, vals):
    """check_written.mjs's digest of a column, from raw values (None for a
    null): one record per row, a flag byte and the value in a fixed form."""
    h = hashlib.sha256()
    fixed = {"float64": (">Q", 8), "int32": ("<i", 4), "uint8": ("<i", 4), "boolean": ("<B", 1)}
    out = bytearray()
    for v in vals:
        if kind == "utf8":
            b = b"" if v is None else bytes.fromhex(v)
            out += struct.pack("<BI", v is not None, len(b)) + b
        elif v is None:
            out += b"\0" * (1 + fixed[kind][1])
        else:
            x = int(v, 16) if kind == "float64" else int(v)
            out += struct.pack("<B", 1) + struct.pack(fixed[kind][0], x)
    h.update(out)
    return h.hexdigest()


def pattern_digest(kind, rows, nullable):
    """record_digest of the probe's generated column, built with numpy."""
    import numpy as np
    r = np.arange(rows, dtype=np.int64)
    present = ~((r % 7 == 3) & nullable)
    if kind == "utf8":
        return record_digest(kind, [str(i).encode().hex() if p else None for i, p in zip(range(rows), present)])
    if kind == "float64":
        v, form = r * 0.25 - 1000, ">f8"
    elif kind == "int32":
        v, form = (r * 7919 - 2**30 + 2**31) % 2**32 - 2**31, "<i4"
    elif kind == "uint8":
        v, form = r % 256, "<i4"
    else:
        v, form = (r % 3 == 0), "u1"
    rec = np.zeros(rows, dtype=[("flag", "u1"), ("v", form)])
    rec["flag"] = present
    rec["v"] = np.where(present, v, 0)
    return hashlib.sha256(rec.tobytes()).hexdigest()


def expected_columns(table):
    """Each column's normalised values (None when it is too long to list) and
    its digest."""
    cols = {}
    for c in table["columns"]:
        if "rows" in c:
            digest = pattern_digest(c["type"], c["rows"], bool(c.get("nullable")))
            vals = None
            if c["rows"] <= LIMIT:
                vals = [None if c.get("nullable") and r % 7 == 3 else pattern_value(c["type"], r)
                        for r in range(c["rows"])]
                assert record_digest(c["type"], vals) == digest
        else:
            vals = c["values"]
            digest = record_digest(c["type"], vals)
        cols[c["name"]] = (None if vals is None else [normalised(c["type"], v) for v in vals], digest)
    return cols


def assert_read_back(seen, table, rows, row_groups):
    assert seen["rows"] == rows
    assert seen["created_by"] == "tarsel"
    assert seen["row_groups"] == row_groups
    fields = [{"name": c["name"], "type": ARROW_TYPES[c["type"]], "nullable": bool(c.get("nullable"))}
              for c in table["columns"]]
    assert seen["wasm_fields"] == fields
    assert seen["arrow_schema"] == fields
    for name, (values, digest) in expected_columns(table).items():
        for reader in ("hyparquet", "wasm"):
            got = seen[reader][name]
            assert (got.get("values") is None) == (values is None), (reader, name)
            if values is not None:
                assert got["values"] == values, (reader, name)
            assert got["digest"] == digest, (reader, name)


SPECIAL_DOUBLES = [0.0, -0.0, 1.0, -1.5, math.inf, -math.inf, 5e-324, -2.2250738585072014e-308,
                   1.7976931348623157e308, 0.1]
NAN = "7ff8000000000000"  # the one NaN pattern every JavaScript engine keeps
TEXTS = ["", "a", "é", "日本語", "🚀 rocket", "x" * 300, "tab\there", "nul\0byte"]


def columns_of_every_kind(nullable):
    doubles = [f64_bits(x) for x in SPECIAL_DOUBLES] + [NAN]
    texts = [t.encode().hex() for t in TEXTS]
    ints = [0, 1, -1, 2**31 - 1, -(2**31), 7919]
    u8s = [0, 1, 127, 128, 255]
    bools = [True, False, True, True, False, False, False, False, False, True]
    n = 11
    def fill(vals, null_every):
        out = [vals[i % len(vals)] for i in range(n)]
        if nullable:
            out = [None if i % null_every == 1 else v for i, v in enumerate(out)]
        return out
    suffix = "_opt" if nullable else "_req"
    return [
        {"name": "f" + suffix, "type": "float64", "nullable": nullable, "values": fill(doubles, 4)},
        {"name": "s" + suffix, "type": "utf8", "nullable": nullable, "values": fill(texts, 3)},
        {"name": "u" + suffix, "type": "uint8", "nullable": nullable, "values": fill(u8s, 5)},
        {"name": "i" + suffix, "type": "int32", "nullable": nullable, "values": fill(ints, 2)},
        {"name": "b" + suffix, "type": "boolean", "nullable": nullable, "values": fill(bools, 6)},
    ]


def test_every_type_required_and_optional(probe, parquet_checker, tmp_path):
    table = {"columns": columns_of_every_kind(False) + columns_of_every_kind(True)}
    seen = write_and_check(probe, parquet_checker, tmp_path, table)
    assert_read_back(seen, table, 11, [11])


def test_all_null_and_no_null_optional_columns(probe, parquet_checker, tmp_path):
    cols = []
    for kind, v in [("float64", f64_bits(2.5)), ("utf8", "6869"), ("uint8", 9), ("int32", -9), ("boolean", True)]:
        cols.append({"name": kind + "_all_null", "type": kind, "nullable": True, "values": [None] * 7})
        cols.append({"name": kind + "_no_null", "type": kind, "nullable": True, "values": [v] * 7})
    table = {"columns": cols}
    assert_read_back(write_and_check(probe, parquet_checker, tmp_path, table), table, 7, [7])


# Row counts around the page (20,000) and row-group (1,048,576) limits.
@pytest.mark.parametrize("rows,row_groups", [(0, []), (1, [1]), (20_001, [20_001]),
                                             (1_048_577, [1_048_576, 1])])
def test_row_counts_across_pages_and_row_groups(probe, parquet_checker, tmp_path, rows, row_groups):
    cols = []
    for kind in ARROW_TYPES:
        for nullable in (False, True):
            cols.append({"name": f"{kind}_{int(nullable)}", "type": kind, "nullable": nullable, "rows": rows})
    table = {"columns": cols}
    assert_read_back(write_and_check(probe, parquet_checker, tmp_path, table), table, rows, row_groups)


def test_refused_table_reports_the_column(probe, tmp_path):
    table = {"columns": [{"name": "t", "type": "utf8", "values": ["ff"]}]}
    table_path = tmp_path / "table.json"
    table_path.write_text(json.dumps(table))
    res = subprocess.run([str(probe), str(table_path), str(tmp_path / "x.parquet")], capture_output=True, text=True)
    assert res.returncode == 1
    assert res.stdout.strip() == ('Value { message: "row 0 is not UTF-8", offset: None, row_group: None, '
                                  'column: Some("t"), page: None }')
    assert not (tmp_path / "x.parquet").exists()
