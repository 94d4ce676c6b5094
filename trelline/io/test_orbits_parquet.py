"""Orbit Parquet files against independent readers and writers (hyparquet
and parquet-wasm under Node): they read our file's 101 columns with our
names, types, nullability and values bit for bit, and files that parquet-wasm
writes from the same table (snappy, dictionary, data pages v2), with the
columns in another order, an extra column, or the identifiers under another
name, read back to our own file's batch.
"""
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


def test_independent_readers_see_our_columns(written, node_tools):
    path, table = written
    seen = run(["node", node_tools / "check_written.mjs", path])
    assert seen["rows"] == 60
    fields = [{"name": c["name"], "type": c["type"], "nullable": c["nullable"]} for c in table]
    assert len(fields) == 101
    assert seen["wasm_fields"] == fields
    assert seen["arrow_schema"] == fields
    for c in table:
        for reader in ("hyparquet", "wasm"):
            assert seen[reader][c["name"]]["values"] == c["values"], (reader, c["name"])


def test_files_other_tools_write_read_to_our_batch(written, probe, node_tools, tmp_path):
    path, _ = written
    ours = run([probe, "read", path])
    assert "orbits" in ours, ours
    assert len(ours["orbits"]) == 60
    # The batch carries every group, so that each is compared below.
    for group in ("covariance", "extended", "non_grav", "srp", "photometry", "wide", "object_id"):
        assert any(o.get(group) is not None for o in ours["orbits"]), group
    subprocess.run(["node", str(node_tools / "write_orbit_variants.mjs"), str(path), str(tmp_path)], check=True,
                   timeout=300)
    for name in ("same", "shuffled", "inserted"):
        assert run([probe, "read", tmp_path / f"{name}.parquet"]) == ours, name
    without_objects = [dict(o, object_id=None) for o in ours["orbits"]]
    assert run([probe, "read", tmp_path / "renamed_id.parquet"]) == {"orbits": without_objects}
