"""Orbit Parquet files against independent readers and writers (hyparquet
and parquet-wasm under Node): they read our file's 101 columns with our
names, types, nullability and values bit for bit, and files that parquet-wasm
writes from the same table (snappy, dictionary, data pages v2), with the
columns in another order, an extra column, or the identifiers under another
name, read back to our own file's batch.
"""
import ctypes as C
import json
import subprocess

import pytest


@pytest.fixture(scope="session")
def probe(build_dir):
    path = build_dir / "trelline" / "trelline_orbits_parquet_probe"
    if not path.exists():
        pytest.fail(f"orbit Parquet probe not built: {path}")
    return path


def run(args, **kw):
    res = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kw)
    assert res.returncode == 0, res.stdout + res.stderr
    return json.loads(res.stdout)


@pytest.fixture(scope="module")
def written(probe, tmp_path_factory):
    path = tmp_path_factory.mktemp("orbits") / "orbits.parquet"
    table = run([probe, "write", path])
    return path, table


def test_independent_readers_see_our_columns(written, parquet_checker):
    path, table = written
    seen = parquet_checker.seen(path)
    assert seen["rows"] == 60
    fields = [{"name": c["name"], "type": c["type"], "nullable": c["nullable"]} for c in table]
    assert len(fields) == 101
    assert seen["wasm_fields"] == fields
    assert seen["arrow_schema"] == fields
    for c in table:
        for reader in ("hyparquet", "wasm"):
            assert seen[reader][c["name"]]["values"] == c["values"], (reader, c["name"])


@pytest.fixture(scope="module")
def variants(written, node_tools, tmp_path_factory):
    path, _ = written
    out = tmp_path_factory.mktemp("variants")
    subprocess.run(["node", str(node_tools / "write_orbit_variants.mjs"), str(path), str(out)], check=True,
                   timeout=300)
    return out


def test_files_other_tools_write_read_to_our_batch(written, variants, probe):
    path, _ = written
    tmp_path = variants
    ours = run([probe, "read", path])
    assert "orbits" in ours, ours
    assert len(ours["orbits"]) == 60
    # The batch carries every group, so that each is compared below.
    for group in ("covariance", "extended", "non_grav", "srp", "photometry", "wide", "object_id"):
        assert any(o.get(group) is not None for o in ours["orbits"]), group
    for name in ("same", "shuffled", "inserted"):
        assert run([probe, "read", tmp_path / f"{name}.parquet"]) == ours, name
    without_objects = [dict(o, object_id=None) for o in ours["orbits"]]
    assert run([probe, "read", tmp_path / "renamed_id.parquet"]) == {"orbits": without_objects}
    # A layout column of another type is a fault of the read, not an error.
    assert run([probe, "read", tmp_path / "int64_t.parquet"]) == {"fault": "t column must be Float64"}


class Batch(C.Structure):
    _fields_ = [("orbits", C.c_void_p), ("orbit_ids", C.c_void_p), ("object_ids", C.c_void_p),
                ("count", C.c_size_t)]


def test_the_export_reports_a_layout_fault_as_a_panic(variants, libtarsel_path):
    lib = C.CDLL(str(libtarsel_path))
    lib.tarsel_orbits_read_parquet.restype = C.c_int32
    lib.tarsel_orbits_read_parquet.argtypes = [C.c_char_p, C.POINTER(Batch)]
    lib.tarsel_last_error.restype = C.c_char_p
    lib.tarsel_orbits_batch_free.argtypes = [C.POINTER(Batch)]
    out = Batch()
    assert lib.tarsel_orbits_read_parquet(str(variants / "int64_t.parquet").encode(), C.byref(out)) == -99
    assert lib.tarsel_last_error() == b"panic in I/O"
    assert (out.orbits, out.count) == (None, 0)
    # The file itself reads; its observatory origin has no C record form.
    assert lib.tarsel_orbits_read_parquet(str(variants / "same.parquet").encode(), C.byref(out)) == -2
    assert lib.tarsel_last_error().startswith(b"orbit 3: ")
    assert (out.orbits, out.count) == (None, 0)
