"""The Parquet reader against hyparquet, an independent reader run under Node.

Every file of tests/data/parquet is dumped by both, normalised alike (floating
values by their float64 bit pattern, bytes and text as hex, integers in
decimal), and must agree column by column. Columns the reader does not
support must fail naming the column and the feature; the malformed files of
bad_data/ must fail; cut and byte-flipped files must give an error or the
right values, never a crash.
"""
import json
import pathlib
import random
import struct
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parents[2] / "tests" / "data" / "parquet"
GOOD = sorted(DATA.glob("*.parquet"))
BAD = sorted((DATA / "bad_data").glob("*.parquet"))

# (file, column path): the columns the reader refuses, and the feature named.
DBP = "encoding DELTA_BINARY_PACKED is unsupported"
DBA = "encoding DELTA_BYTE_ARRAY is unsupported"
REPEATED = "repeated column (list or map) is unsupported"
CUSTOMER_INTS = ["c_customer_sk", "c_current_cdemo_sk", "c_current_hdemo_sk", "c_current_addr_sk",
                 "c_first_shipto_date_sk", "c_first_sales_date_sk", "c_birth_day", "c_birth_month", "c_birth_year"]
CUSTOMER_TEXT = ["c_customer_id", "c_salutation", "c_first_name", "c_last_name", "c_preferred_cust_flag",
                 "c_birth_country", "c_email_address", "c_last_review_date"]
# (file, column): the columns the reader refuses, with the feature named.
# Every other column of these files reads.
UNSUPPORTED = {
    **{("delta_binary_packed.parquet", f"bitwidth{w}"): DBP for w in range(65)},
    ("delta_binary_packed.parquet", "int_value"): DBP,
    **{("delta_byte_array.parquet", c): DBA for c in CUSTOMER_TEXT + ["c_login"]},
    # The required-column file's names end in a colon.
    **{(f, c + tail): DBP for f, tail in (("delta_encoding_optional_column.parquet", ""),
                                          ("delta_encoding_required_column.parquet", ":")) for c in CUSTOMER_INTS},
    **{(f, c + tail): DBA for f, tail in (("delta_encoding_optional_column.parquet", ""),
                                          ("delta_encoding_required_column.parquet", ":")) for c in CUSTOMER_TEXT},
    ("delta_length_byte_array.parquet", "FRUIT"): "encoding DELTA_LENGTH_BYTE_ARRAY is unsupported",
    ("list_columns.parquet", "int64_list.list.item"): REPEATED,
    ("list_columns.parquet", "utf8_list.list.item"): REPEATED,
    ("nested_lists.snappy.parquet", "a.list.element.list.element.list.element"): REPEATED,
    ("large_string_map.brotli.parquet", "arr.key_value.key"): REPEATED,
    ("large_string_map.brotli.parquet", "arr.key_value.value"): REPEATED,
    ("datapage_v2.snappy.parquet", "e.list.element"): REPEATED,
    ("datapage_v2.snappy.parquet", "b"): DBP,
}

# Malformed by name only: by the format's rules these read. ARROW-GH-43605
# holds a one-entry dictionary and indices of bit width 0, which can only
# mean index 0 in every row; hyparquet reads the same values.
READABLE_BAD = {"ARROW-GH-43605.parquet"}

JULIAN_UNIX_EPOCH = 2440588  # Julian day number of 1970-01-01
PHYSICAL_INT96, PHYSICAL_FLBA = 3, 7
LOGICAL_DECIMAL, LOGICAL_FLOAT16 = 4, 13
CONVERTED_DECIMAL = 5


@pytest.fixture(scope="session")
def probe(build_dir):
    path = build_dir / "trelline" / "trelline_parquet_probe"
    if not path.exists():
        pytest.fail(f"Parquet probe not built: {path}")
    return path


def ours(probe, path, limit=None, timeout=60):
    args = [str(probe), str(path)] + ([str(limit)] if limit else [])
    run = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, f"{path.name}: exit {run.returncode}\n{run.stderr[-3000:]}"
    assert "runtime error" not in run.stderr and "Sanitizer" not in run.stderr, run.stderr[-3000:]
    return json.loads(run.stdout)


def ours_each(probe, paths, limit, timeout=300):
    """Reads every path in one probe process: one answer per path, in order."""
    args = [str(probe), "--each", str(limit)] + [str(p) for p in paths]
    run = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    # The probe names each file on stderr before reading it: the last name is
    # the file that was being read when it failed.
    last = run.stderr.splitlines()[-1:] if run.returncode else ""
    assert run.returncode == 0, f"exit {run.returncode} reading {last}\n{run.stderr[-3000:]}"
    assert "runtime error" not in run.stderr and "Sanitizer" not in run.stderr, run.stderr[-3000:]
    answers = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(answers) == len(paths)
    return answers


# The one file whose pages fail their checksum: the reader must refuse it, so
# hyparquet's reading of it is never compared.
CORRUPT = "datapage_v1-corrupt-checksum.parquet"


@pytest.fixture(scope="module")
def theirs(node_tools):
    """hyparquet's dump of every good file, {name: dump}, made by one Node
    process: starting Node and its modules took longer than reading most of
    the files. A file hyparquet cannot read has {"error": ...}."""
    paths = [p for p in GOOD if p.name != CORRUPT]
    run = subprocess.run(["node", str(node_tools / "dump_hyparquet.mjs"), *map(str, paths)], capture_output=True,
                         text=True, timeout=600)
    dumps = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(dumps) == len(paths), run.stderr
    return {p.name: d for p, d in zip(paths, dumps)}


def f64(x: float) -> str:
    return "f:" + struct.pack(">d", x).hex()


def as_independent(col, v):
    """Our physical value in the form hyparquet gives for the annotation."""
    if v is None:
        return None
    phys, logical, converted = col["physical"], col.get("logical"), col.get("converted")
    if phys == PHYSICAL_INT96 and logical is None and converted is None:
        raw = bytes.fromhex(v[2:])
        nanos, day = struct.unpack("<qi", raw)
        if not 0 <= nanos < 86400 * 10**9:
            return "int96-outside-a-day"  # no agreed meaning: hyparquet's arithmetic differs here
        return f"i:{(day - JULIAN_UNIX_EPOCH) * 86400 * 10**9 + nanos}"
    if logical == LOGICAL_FLOAT16 and phys == PHYSICAL_FLBA:
        x = struct.unpack("<e", bytes.fromhex(v[2:]))[0]
        # hyparquet widens every half-precision NaN to the one JavaScript NaN.
        return f64(float("nan")) if x != x else f64(x)
    if logical == LOGICAL_DECIMAL or converted == CONVERTED_DECIMAL:
        if v.startswith("x:"):
            unscaled = int.from_bytes(bytes.fromhex(v[2:]), "big", signed=True)
        else:
            unscaled = int(v[2:])
        return f64(unscaled / 10 ** col.get("scale", 0))
    return v


def expected_failure(name, path):
    return UNSUPPORTED.get((name, path))


@pytest.mark.parametrize("path", GOOD, ids=lambda p: p.name)
def test_reads_what_hyparquet_reads(theirs, probe, path):
    mine = ours(probe, path)
    if path.name == CORRUPT:
        errors = [c["error"] for c in mine["columns"] if "error" in c]
        assert errors, "a corrupt page must not read"
        for e in errors:
            assert e["kind"] == "Checksum" and e["message"] == "page CRC does not match its bytes"
            assert "page" in e
        return
    assert "error" not in mine, mine.get("error")
    ref = theirs[path.name]
    assert "error" not in ref, ref["error"]
    assert [c["path"] for c in mine["columns"]] == [c["path"] for c in ref["columns"]]
    for m, r in zip(mine["columns"], ref["columns"]):
        dotted = ".".join(m["path"])
        want_failure = expected_failure(path.name, dotted)
        if want_failure:
            assert "error" in m, f"{dotted} should be refused"
            assert m["error"]["kind"] == "Unsupported" and want_failure in m["error"]["message"]
            assert m["error"]["column"] == dotted
            continue
        assert "error" not in m, f"{dotted}: {m['error']}"
        got = [as_independent(m, v) for v in m["values"]]
        assert len(got) == len(r["values"]), dotted
        for i, (a, b) in enumerate(zip(got, r["values"])):
            if a == "int96-outside-a-day":
                continue
            assert a == b, f"{dotted} row {i}: ours {a}, hyparquet {b}"


@pytest.mark.parametrize("path", BAD, ids=lambda p: p.name)
def test_malformed_files_give_errors(probe, path):
    mine = ours(probe, path)
    failed = "error" in mine or any("error" in c for c in mine["columns"])
    assert failed != (path.name in READABLE_BAD), f"{path.name}: {mine.get('error')}"


FUZZ_FILES = ["alltypes_dictionary.parquet", "datapage_v1-snappy-compressed-checksum.parquet", "datapage_v2.snappy.parquet", "nulls.snappy.parquet",
              "byte_stream_split.zstd.parquet", "rle-dict-snappy-checksum.parquet"]
# A decoded-size limit far below the fuzzed files' claims keeps a flipped
# count from asking for gigabytes; the files themselves decode to kilobytes.
FUZZ_LIMIT = 64 << 20


def same_or_error(good, got):
    if "error" in got:
        return True
    for g, c in zip(good["columns"], got["columns"]):
        if "error" in c or "error" in g:
            continue
        # A change may land in bytes no value depends on (padding, statistics).
        if c.get("values") != g.get("values"):
            return False
    return True


@pytest.mark.parametrize("name", FUZZ_FILES)
def test_cut_files_never_crash(probe, tmp_path, name):
    data = (DATA / name).read_bytes()
    rng = random.Random(name)
    paths = []
    for k in range(200):
        cut = rng.randrange(0, len(data))
        path = tmp_path / f"cut{k}.parquet"
        path.write_bytes(data[:cut])
        paths.append(path)
    ours_each(probe, paths, FUZZ_LIMIT)


@pytest.mark.parametrize("name", FUZZ_FILES)
def test_flipped_bytes_give_an_error_or_the_values(probe, tmp_path, name):
    data = (DATA / name).read_bytes()
    good = ours(probe, DATA / name, FUZZ_LIMIT)
    footer_len = struct.unpack("<I", data[-8:-4])[0]
    footer = range(len(data) - 8 - footer_len, len(data) - 8)
    first_pages = range(4, min(len(data) - 8 - footer_len, 4 + 2048))
    guarded = "checksum" in name
    rng = random.Random(name + "flip")
    paths, places = [], []
    for k in range(200):
        where = rng.choice(footer) if k % 2 else rng.choice(first_pages)
        flipped = bytearray(data)
        flipped[where] ^= rng.randrange(1, 256)
        path = tmp_path / f"flip{k}.parquet"
        path.write_bytes(bytes(flipped))
        paths.append(path)
        places.append(where)
    for k, (where, got) in enumerate(zip(places, ours_each(probe, paths, FUZZ_LIMIT))):
        # A changed value byte in a page without a CRC is undetectable by any
        # reader, and so is a changed annotation in the footer; where a CRC
        # guards the pages, a change there must give an error or the values.
        if guarded and k % 2 == 0:
            assert same_or_error(good, got), f"byte {where} changed, values differ without an error"


@pytest.fixture(scope="session")
def peer_files(node_tools, tmp_path_factory):
    out = tmp_path_factory.mktemp("peers")
    subprocess.run(["node", str(node_tools / "write_peers.mjs"), str(out)], check=True, timeout=300)
    return out, json.loads((out / "expected.json").read_text())


def test_reads_what_other_writers_write(probe, peer_files):
    # parquet-wasm writes every codec, with and without dictionaries, in data
    # pages v1 and v2 with page statistics; hyparquet-writer its own layout.
    out, manifest = peer_files
    expected = manifest["expected"]
    want_types = {"x": "Float64", "n": "Int32", "s": "Utf8", "b": "Boolean", "u": "UInt8"}
    for name in manifest["files"]:
        mine = ours(probe, out / name)
        assert "error" not in mine, (name, mine.get("error"))
        for col in mine["columns"]:
            key = col["path"][0]
            # Without a dictionary, parquet-wasm's v2 pages store integers
            # and text in the DELTA encodings, which this reader refuses.
            refused = {"n": DBP, "u": DBP, "s": DBA} if name.endswith("_plain_v2.parquet") else {}
            if key in refused:
                assert col.get("error", {}).get("message") == refused[key], (name, key)
                continue
            assert "error" not in col, (name, key, col["error"])
            if not name.startswith("hyparquet"):
                assert col["type"] == want_types[key], (name, key)
            for i, (a, b) in enumerate(zip(col["values"], expected[key])):
                assert a == b, f"{name} {key} row {i}: ours {a}, written {b}"
            assert len(col["values"]) == len(expected[key]), (name, key)
