"""Result tables written through the C interface and read back by
independent readers: Python's csv and json modules, and hyparquet and
parquet-wasm (Node) for Parquet. The same rows in the three formats must
give the same columns and values, doubles bit for bit."""
import csv
import ctypes as C
import decimal
import json
import math
import random
import re
import struct

import numpy as np
import pytest

import tarsel_ctypes as T

NAN = float("nan")
INF = float("inf")

EPHEMERIS_DOUBLES = ["epoch_mjd_tdb", "ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle",
                     "elongation", "heliocentric_distance", "mag", "mag_sigma", "zenith_angle", "azimuth",
                     "hour_angle", "lunar_elongation", "position_angle", "sky_rate"]
EPHEMERIS_COLUMNS = ["orbit_id", "obs_code", "epoch_mjd_tdb", "ra_deg", "dec_deg", "rho_au", "vrho_au_day",
                     "vra_deg_day", "vdec_deg_day", "light_time_days", "phase_angle_deg", "elongation_deg",
                     "heliocentric_distance_au", "mag", "mag_sigma", "zenith_angle_deg", "azimuth_deg",
                     "hour_angle_deg", "lunar_elongation_deg", "position_angle_deg", "sky_rate_deg_day"]
EVENT_COLUMNS = [
    ("orbit_id", "text"), ("event_type", "text"), ("body", "text"), ("body_naif_id", "int32"),
    *[(n, "double") for n in ("epoch_mjd_tdb", "distance_au", "distance_km", "relative_velocity_au_day",
                              "two_body_energy", "jacobi_constant", "jacobi_constant_sigma", "jacobi_constant_l1",
                              "jacobi_constant_l2")],
    ("n_periapses", "int32"),
    *[(n, "double") for n in ("impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km",
                              "shadow_fraction", "illumination", "relative_x", "relative_y", "relative_z",
                              "relative_vx", "relative_vy", "relative_vz", "effective_radius_au",
                              "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order",
                              "nonlinearity", "ip_agm", "ip_mc")],
    ("previous_kind", "int32"), ("resolved_kind", "int32"),
    ("kappa", "double"), ("threshold_below", "double"), ("threshold_above", "double")]
FIT_COLUMNS = [(name, {C.c_char_p: "text", C.c_uint8: "boolean", C.c_int32: "int32", C.c_uint64: "int32",
                       C.c_double: "double"}[ctype]) for name, ctype in T.TarselFitSummaryRow._fields_]

STATUS_NAMES = ["accepted", "chi_squared", "sigma_clip", "cooks_distance", "adaptive", "unsupported_observatory",
                "cmc2003", "radar_observations_unsupported", "occultation_observations_unsupported", "outside_arc",
                "non_finite_chi2", "missing_jacobian", "spacecraft_kernel_missing", "observer_construction_failed",
                "never_absorbed", "per_observation_site_required"]
_RES_FIELDS = dict(T.TarselResidualRow._fields_)
RESIDUAL_COLUMNS = [("object_id", "text"), ("obs_id", "text"), ("obs_code", "text"), ("ast_cat", "text")] + [
    (name, "double" if ctype is C.c_double else "int32" if ctype is C.c_int32 else "boolean")
    for name, ctype in T.TarselResidualRow._fields_[4:-1]]
RESIDUAL_COLUMNS[14] = ("rejection_reason", "text")
RESIDUAL_COLUMNS.append(("radar_kind", "text"))

ARROW = {"text": "Utf8", "int32": "Int32", "double": "Float64", "boolean": "Bool"}


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def bits(x):
    return struct.pack(">d", x).hex()


def same(a, b):
    return bits(a) == bits(b) or (math.isnan(a) and math.isnan(b))


def text_of(raw):
    """What a written text cell must hold: invalid UTF-8 replaced, NULL empty."""
    return "" if raw is None else raw.decode("utf-8", "replace")


def code_of(raw):
    return raw.split(b"\0")[0].decode("utf-8", "replace")


# --- building rows -----------------------------------------------------------------

def ephemeris_rows(row_fields):
    """row_fields: (orbit_id bytes or None, obs_code bytes, 19 doubles)."""
    arr = (T.TarselEphemerisRow * max(1, len(row_fields)))()
    keep = []
    for r, (oid, code, values) in zip(arr, row_fields):
        if oid is not None:
            buf = C.create_string_buffer(oid)
            keep.append(buf)
            r.orbit_id = C.cast(buf, C.c_void_p)
        r.obs_code = code
        for name, v in zip(EPHEMERIS_DOUBLES, values):
            setattr(r, name, v)
    return arr, keep


def ephemeris_expected(row_fields):
    return [[text_of(oid), code_of(code), *values] for oid, code, values in row_fields]


def event_rows(row_fields):
    arr = (T.TarselEventRow * max(1, len(row_fields)))()
    for r, fields in zip(arr, row_fields):
        for k, v in fields.items():
            setattr(r, k, v)
    return arr


def event_expected(fields):
    out = []
    for name, kind in EVENT_COLUMNS:
        v = fields.get(name)
        if kind == "text":
            out.append(text_of(v))
        elif kind == "int32":
            v = v or 0
            out.append(-1 if name.endswith("_kind") and v == 255 else v)
        else:
            out.append(0.0 if v is None else v)
    return out


def fit_rows(row_fields):
    arr = (T.TarselFitSummaryRow * max(1, len(row_fields)))()
    for r, fields in zip(arr, row_fields):
        for k, v in fields.items():
            setattr(r, k, v)
    return arr


def fit_expected(fields):
    out = []
    for name, kind in FIT_COLUMNS:
        v = fields.get(name)
        out.append(text_of(v) if kind == "text" else bool(v) if kind == "boolean" else
                   (v or 0) if kind == "int32" else (0.0 if v is None else v))
    return out


# --- reading files -----------------------------------------------------------------

def read_csv(path, kinds):
    with open(path, newline="", encoding="utf-8") as f:
        records = list(csv.reader(f))
    if not records:
        return None, []
    rows = []
    for rec in records[1:]:
        row = []
        for cell, kind in zip(rec, kinds):
            if kind == "double":
                row.append(float(cell))
            elif kind == "int32":
                row.append(int(cell))
            elif kind == "boolean":
                assert cell in ("true", "false")
                row.append(cell == "true")
            else:
                row.append(cell)
        rows.append(row)
    return records[0], rows


def read_json(path, names, sorted_keys=False):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    for obj in doc:
        assert list(obj) == (sorted(names, key=str.encode) if sorted_keys else names)
    return [[obj[n] for n in names] for obj in doc]


def parquet_rows(seen, columns, reader="hyparquet"):
    """Rows in Python values from the checker's normal forms."""
    cols = []
    for name, kind in columns:
        vals = seen[reader][name]["values"]
        conv = {"double": lambda v: struct.unpack(">d", bytes.fromhex(v[2:]))[0],
                "int32": lambda v: int(v[2:]), "boolean": lambda v: v == "b:1",
                "text": lambda v: bytes.fromhex(v[2:]).decode("utf-8")}[kind]
        cols.append([conv(v) for v in vals])
    return [list(r) for r in zip(*cols)] if cols else []


def assert_rows_equal(got, expected, columns, json_nulls=False):
    assert len(got) == len(expected)
    for i, (g, e) in enumerate(zip(got, expected)):
        for (name, kind), a, b in zip(columns, g, e):
            if kind == "double":
                if json_nulls and not math.isfinite(b):
                    assert a is None, (i, name, a)
                else:
                    assert type(a) is float and same(a, b), (i, name, a, b)
            else:
                assert a == b and type(a) is type(b), (i, name, a, b)


def check_all_formats(lib, parquet_checker, tmp_path, family, rows, count, expected, columns, residual=False):
    """Writes the rows in the three formats and reads each back."""
    names = [n for n, _ in columns]
    kinds = [k for _, k in columns]
    paths = {}
    for fmt in ("csv", "json", "parquet"):
        paths[fmt] = tmp_path / f"{family}.{fmt}"
        status = getattr(lib, f"tarsel_{family}_write_{fmt}")(str(paths[fmt]).encode(), rows, count)
        assert status == 0, T.last_error(lib)
    raw = paths["csv"].read_bytes()
    header, got = read_csv(paths["csv"], kinds)
    if expected or residual:
        assert header == names
    else:
        assert raw == b""
    assert_rows_equal(got, expected, columns)
    assert_rows_equal(read_json(paths["json"], names, residual), expected, columns, json_nulls=True)
    seen = parquet_checker.seen(paths["parquet"])
    assert seen["rows"] == len(expected)
    assert [(f["name"], f["type"], f["nullable"]) for f in seen["wasm_fields"]] == \
        [(n, ARROW[k], False) for n, k in columns]
    assert_rows_equal(parquet_rows(seen, columns), expected, columns)
    wasm = [[seen["wasm"][n]["values"][i] for n in names] for i in range(len(expected))]
    hyp = [[seen["hyparquet"][n]["values"][i] for n in names] for i in range(len(expected))]
    assert wasm == hyp
    return paths


# --- ephemerides -------------------------------------------------------------------

TEXTS = [b"plain", b"a,b", b'say "hi"', b"cr\rhere", b"lf\nhere", b"crlf\r\n", b"bad\xffbyte", b"cut\xe2\x82",
         b"\xf0\x9f\x9a\x80 rocket", b"", None]


def test_ephemeris_edge_rows_read_the_same_in_every_format(lib, parquet_checker, tmp_path):
    rng = random.Random(11)
    codes = [b"F51\0", b"W84X", b"5\xff0\0", b"\0\0\0\0", b"I11\0"]
    specials = [NAN, INF, -INF, -0.0, 0.0, 5e-324, 1.5e20, 1e-7]
    row_fields = []
    for i, oid in enumerate(TEXTS):
        values = [rng.uniform(-400, 400) for _ in EPHEMERIS_DOUBLES]
        values[(i * 3) % 19] = specials[i % len(specials)]
        row_fields.append((oid, codes[i % len(codes)], values))
    arr, _keep = ephemeris_rows(row_fields)
    columns = [(n, "text" if k < 2 else "double") for k, n in enumerate(EPHEMERIS_COLUMNS)]
    paths = check_all_formats(lib, parquet_checker, tmp_path, "ephemeris", arr, len(row_fields), ephemeris_expected(row_fields),
                              columns)
    raw = paths["csv"].read_bytes()
    # Records end in LF alone; the only CRs are inside quoted cells.
    assert raw.count(b"\r") == 2 and b'"cr\rhere"' in raw and b'"crlf\r\n"' in raw
    lines = raw.split(b"\n")
    assert lines[0] == ",".join(EPHEMERIS_COLUMNS).encode()


@pytest.mark.parametrize("cell, written", [
    (b"none", b"none"), (b"a,b", b'"a,b"'), (b'q"q', b'"q""q"'), (b"c\rr", b'"c\rr"'), (b"l\nf", b'"l\nf"'),
    (b" spaced ", b" spaced ")])
def test_csv_quoting(lib, tmp_path, cell, written):
    arr, _keep = ephemeris_rows([(cell, b"500\0", [1.0] * 19)])
    path = tmp_path / "q.csv"
    assert lib.tarsel_ephemeris_write_csv(str(path).encode(), arr, 1) == 0
    assert path.read_bytes().split(b"\n", 1)[1].startswith(written + b",500,1.0,")


def test_empty_tables(lib, parquet_checker, tmp_path):
    """A NULL row pointer with a count of 5 and real rows with a count of 0
    give the same empty table."""
    tables = [("ephemeris", 21, T.TarselEphemerisRow, EPHEMERIS_COLUMNS), ("events", 38, T.TarselEventRow,
                                                                        [n for n, _ in EVENT_COLUMNS]),
              ("fit_summary", 26, T.TarselFitSummaryRow, [n for n, _ in FIT_COLUMNS]),
              ("residuals", 36, T.TarselResidualRow, [n for n, _ in RESIDUAL_COLUMNS])]
    for family, width, record, names in tables:
        header = ",".join(names).encode() + b"\n" if family == "residuals" else b""
        written = {}
        for rows, count in ((None, 5), ((record * 2)(), 0)):
            for fmt in ("csv", "json", "parquet"):
                path = tmp_path / f"e{count}.{fmt}"
                assert getattr(lib, f"tarsel_{family}_write_{fmt}")(str(path).encode(), rows, count) == 0
                written[count, fmt] = path.read_bytes()
            assert written[count, "csv"] == header
            assert written[count, "json"] == b"[]"
        assert written[0, "parquet"] == written[5, "parquet"]
        seen = parquet_checker.seen(tmp_path / "e5.parquet")
        assert seen["rows"] == 0
        assert [(f["name"], f["nullable"]) for f in seen["wasm_fields"]] == [(n, False) for n in names]
        assert len(names) == width


# --- number forms ------------------------------------------------------------------

def shortest_digits(x):
    """repr's shortest digits and the exponent e with |x| = 0.d1d2... x 10^e."""
    mantissa, _, exp = repr(abs(x)).partition("e")
    whole, _, frac = mantissa.partition(".")
    digits = whole + frac
    point = len(whole) + (int(exp) if exp else 0)
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    return stripped.rstrip("0") or "0", point


def file_form(x):
    """The file form, built from repr's digits by the documented rules."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    d, e = shortest_digits(abs(x))
    if 1 <= e <= 16:
        if len(d) <= e:
            return sign + d + "0" * (e - len(d)) + ".0"
        return sign + d[:e] + "." + d[e:]
    if -4 <= e <= 0:
        return sign + "0." + "0" * (-e) + d
    return sign + d[0] + ("." + d[1:] if len(d) > 1 else "") + "e" + str(e - 1)


@pytest.mark.parametrize("x, text", [
    (0.1, "0.1"), (2.0, "2.0"), (123.0, "123.0"), (1e15, "1000000000000000.0"), (1e16, "1e16"),
    (0.00001, "0.00001"), (1e-7, "1e-7"), (1e-6, "1e-6"), (1.5e20, "1.5e20"), (0.0, "0.0"), (-0.0, "-0.0"),
    (5e-324, "5e-324"), (12.34, "12.34"), (-2.5e-5, "-0.000025")])
def test_number_form_examples(x, text):
    assert file_form(x) == text


def random_finite(seed, count):
    """count random finite doubles from uniform bit patterns."""
    rng = np.random.default_rng(seed)
    out = np.empty(0)
    while out.size < count:
        x = rng.integers(0, 2**64, size=count, dtype=np.uint64, endpoint=False).view(np.float64)
        out = np.concatenate([out, x[np.isfinite(x)]])
    return out[:count]


def records_with_doubles(record, names, values):
    """An array of zeroed records whose double fields `names` take the rows of
    `values` (one column per name), filled through the raw bytes."""
    n = values.shape[0]
    size = C.sizeof(record)
    raw = bytearray(size * n)
    for k, name in enumerate(names):
        np.ndarray((n,), dtype="<f8", buffer=raw, offset=getattr(record, name).offset, strides=(size,))[:] = \
            values[:, k]
    return (record * n).from_buffer(raw)


def test_random_doubles_round_trip_in_csv_and_json(lib, tmp_path):
    # A million random bit patterns (19 to a row) reach every exponent and
    # digit count; building the expected texts in Python takes about 7 s.
    values = random_finite(2026, 1_000_000 - 1_000_000 % 19)
    examples = [0.1, 2.0, 123.0, 1e15, 1e16, 0.00001, 1e-7, 1.5e20, 0.0, -0.0, 5e-324, 1e-5, 1e-4, 9.999999999999999e15]
    values[:len(examples)] = examples
    n = values.size // 19
    arr = records_with_doubles(T.TarselEphemerisRow, EPHEMERIS_DOUBLES, values.reshape(n, 19))
    csv_path, json_path = tmp_path / "n.csv", tmp_path / "n.json"
    assert lib.tarsel_ephemeris_write_csv(str(csv_path).encode(), arr, n) == 0
    assert lib.tarsel_ephemeris_write_json(str(json_path).encode(), arr, n) == 0
    cells = [c for line in csv_path.read_text().split("\n")[1:-1] for c in line.split(",")[2:]]
    assert len(cells) == values.size
    assert cells == [file_form(x) for x in values.tolist()]
    assert np.array_equal(np.array(cells, dtype=np.float64).view(np.uint64), values.view(np.uint64))
    # JSON numbers in the same form, as the parser saw their text.
    doc = json.loads(json_path.read_text(), parse_float=str, parse_int=str)
    assert [obj[k] for obj in doc for k in EPHEMERIS_COLUMNS[2:]] == cells


# --- JSON strings ------------------------------------------------------------------

def test_json_strings_match_python(lib, tmp_path):
    controls = "".join(chr(c) for c in range(1, 32))
    texts = [controls, 'quote " and backslash \\', "del \x7f", "ls \u2028 ps \u2029", "four \U0001F680 bytes",
             "plain"]
    row_fields = [(t.encode(), b"500\0", [1.5] * 19) for t in texts]
    arr, _keep = ephemeris_rows(row_fields)
    path = tmp_path / "s.json"
    assert lib.tarsel_ephemeris_write_json(str(path).encode(), arr, len(row_fields)) == 0
    doc = [{n: v for n, v in zip(EPHEMERIS_COLUMNS, row)} for row in ephemeris_expected(row_fields)]
    assert path.read_text(encoding="utf-8") == json.dumps(doc, indent=2, ensure_ascii=False)


# --- events ------------------------------------------------------------------------

def test_event_edge_rows(lib, parquet_checker, tmp_path):
    rng = random.Random(5)
    row_fields = []
    for i, text in enumerate(TEXTS):
        fields = {name: rng.uniform(-10, 10) for name, kind in EVENT_COLUMNS if kind == "double"}
        fields.update(event_type=text, orbit_id=TEXTS[-1 - i], body=TEXTS[(i + 3) % len(TEXTS)],
                    object_id=b"NEVER_WRITTEN", body_naif_id=rng.randint(-2**31, 2**31 - 1),
                    n_periapses=rng.choice([-1, 0, 7]), previous_kind=[255, 254, 0, 3][i % 4],
                    resolved_kind=[0, 255, 254, 1][i % 4])
        fields["ip_mc"] = [NAN, INF, -INF, -0.0][i % 4]
        row_fields.append(fields)
    arr = event_rows(row_fields)
    paths = check_all_formats(lib, parquet_checker, tmp_path, "events", arr, len(row_fields),
                              [event_expected(s) for s in row_fields], EVENT_COLUMNS)
    for p in paths.values():
        assert b"NEVER_WRITTEN" not in p.read_bytes()


# --- fit summaries -----------------------------------------------------------------

def test_fit_summary_edge_rows(lib, parquet_checker, tmp_path):
    rng = random.Random(9)
    row_fields = []
    for i, text in enumerate(TEXTS):
        fields = {name: rng.uniform(0, 5) for name, kind in FIT_COLUMNS if kind == "double"}
        fields.update(object_id=text, status=b"converged" if i % 2 else None, error=TEXTS[-1 - i],
                    converged=[0, 1, 2, 255][i % 4], fit_acceptable=i % 2, trailing_gap_ok=(i + 1) % 2,
                    iterations=rng.randint(-5, 50), n_obs=[0, 2**31 - 1, 17][i % 3],
                    n_selected=[2**31 - 1, 0, 12][i % 3], solve_for_width=[6, 9, -1][i % 3])
        fields["selection_fraction"] = [NAN, INF, -INF, -0.0][i % 4]
        row_fields.append(fields)
    arr = fit_rows(row_fields)
    check_all_formats(lib, parquet_checker, tmp_path, "fit_summary", arr, len(row_fields),
                      [fit_expected(s) for s in row_fields], FIT_COLUMNS)


@pytest.mark.parametrize("field", ["n_obs", "n_selected"])
def test_fit_summary_counts_beyond_int32_are_refused(lib, tmp_path, field):
    arr = fit_rows([{"object_id": b"a"}, {"object_id": b"b", field: 2**31}])
    for fmt in ("csv", "json", "parquet"):
        path = tmp_path / f"r.{fmt}"
        assert getattr(lib, f"tarsel_fit_summary_write_{fmt}")(str(path).encode(), arr, 2) == -1
        assert T.last_error(lib) == f"fit summary row 1: {field} = 2147483648 does not fit the int32 column"
        assert not path.exists()


# --- residuals ---------------------------------------------------------------------

def residual_rows(row_fields):
    arr = (T.TarselResidualRow * max(1, len(row_fields)))()
    for r, fields in zip(arr, row_fields):
        for k, v in fields.items():
            setattr(r, k, v)
    return arr


def residual_expected(fields):
    out = []
    for name, kind in RESIDUAL_COLUMNS:
        v = fields.get(name)
        if name == "obs_code":
            out.append((v or b"").rstrip(b"\0").decode("utf-8", "replace"))
        elif name == "rejection_reason":
            out.append(STATUS_NAMES[v] if v is not None and 0 <= v < 16 else "not_evaluated")
        elif name == "radar_kind":
            out.append("" if not fields.get("has_radar") else "doppler" if v == 1 else "delay")
        elif kind == "text":
            out.append(text_of(v))
        elif kind == "boolean":
            out.append(bool(v))
        elif kind == "int32":
            out.append(v or 0)
        else:
            out.append(0.0 if v is None else v)
    return out


def test_residual_edge_rows(lib, parquet_checker, tmp_path):
    rng = random.Random(3)
    row_fields = []
    for i, text in enumerate(TEXTS):
        fields = {name: rng.uniform(-3, 3) for name, kind in RESIDUAL_COLUMNS if kind == "double"}
        fields.update(obs_id=text, object_id=TEXTS[-1 - i], ast_cat=TEXTS[(i + 2) % len(TEXTS)],
                    obs_code=[b"F51", b"W84X", b"5\xff0", b"", b"I11"][i % 5],
                    rejection_reason=[-1, 3, 16, 0, 15, -7][i % 6], selected=[0, 1, 2][i % 3],
                    has_radar=[0, 1, 1, 0][i % 4], radar_kind=[1, 7, 1, 0][i % 4],
                    dof=rng.randint(-2**31, 2**31 - 1), radar_dof=rng.choice([-1, 0, 2]))
        fields["chi2"] = [NAN, INF, -INF, -0.0, 2.0, 1e21][i % 6]
        row_fields.append(fields)
    arr = residual_rows(row_fields)
    check_all_formats(lib, parquet_checker, tmp_path, "residuals", arr, len(row_fields),
                      [residual_expected(s) for s in row_fields], RESIDUAL_COLUMNS, residual=True)


def plain_form(x):
    """The plain form, built from repr's digits: no exponent, no fraction
    when integral, -0 for negative zero."""
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0"
    d, e = shortest_digits(x)
    if e >= len(d):
        return sign + d + "0" * (e - len(d))
    if e > 0:
        return sign + d[:e] + "." + d[e:]
    return sign + "0." + "0" * (-e) + d


def test_residual_numbers_are_plain_decimals(lib, tmp_path):
    # A million random bit patterns, 26 doubles to a row: every magnitude
    # from subnormals to the largest doubles (up to 309 digits each);
    # building the expected texts in Python takes about 9 s.
    doubles = [n for n, k in RESIDUAL_COLUMNS if k == "double"]
    values = random_finite(77, 1_000_000 - 1_000_000 % len(doubles))
    values[:8] = [2.0, 1e-7, 1e21, -0.0, 0.0, 5e-324, 1.7976931348623157e308, 0.1]
    n = values.size // len(doubles)
    arr = records_with_doubles(T.TarselResidualRow, doubles, values.reshape(n, len(doubles)))
    path = tmp_path / "plain.csv"
    assert lib.tarsel_residuals_write_csv(str(path).encode(), arr, n) == 0
    positions = [k for k, (_, kind) in enumerate(RESIDUAL_COLUMNS) if kind == "double"]
    lines = path.read_text().split("\n")[1:-1]
    assert len(lines) == n
    cells = [fields[k] for fields in (line.split(",") for line in lines) for k in positions]
    assert cells[:4] == ["2", "0.0000001", "1" + "0" * 21, "-0"]
    xs = values.tolist()
    assert cells == [plain_form(x) for x in xs]
    assert np.array_equal(np.array(cells, dtype=np.float64).view(np.uint64), values.view(np.uint64))
    # The same value as repr's, by exact decimal arithmetic, on a sample.
    for x, text in zip(xs[:20000], cells):
        assert "e" not in text and "E" not in text
        assert decimal.Decimal(text) == decimal.Decimal(repr(x)), (x, text)


# --- rows of real results ------------------------------------------------------------

# The 2008 TC3 determination of the determination tests, on their probe-made
# real-kernel data directory: its residual rows and a fit summary filled from
# its result, and the event rows of its orbit propagated into the
# atmosphere, each written in the three formats and read back. A few
# seconds: the data directory, one real determination and one propagation
# take most of them; the session's one Node process reads the three Parquet
# files.
from test_od_records import ASTROMETRY, propagate_past_the_fall, read_ades, real, real_config  # noqa: E402,F401


def record_fields(record):
    return {name: getattr(record, name) for name, _ in record._fields_}


def fit_summary_of(object_id, r):
    """The summary row a caller makes of a delivered determination."""
    return {"object_id": object_id, "status": b"delivered", "converged": r.converged, "iterations": r.iterations,
            "n_obs": r.num_obs, "n_selected": r.num_selected, "rms_ra_arcsec": r.rms_ra,
            "rms_dec_arcsec": r.rms_dec, "reduced_chi2": r.reduced_chi2, "fit_acceptable": r.fit_acceptable,
            "extrapolation_acceptable": r.extrapolation_acceptable,
            "selection_fraction_ok": r.selection_fraction_ok, "selection_fraction": r.selection_fraction_value,
            "selection_fraction_threshold": r.selection_fraction_threshold,
            "selected_arc_coverage_ok": r.selected_arc_coverage_ok, "selected_arc_days": r.selected_arc_days_value,
            "selected_arc_fraction": r.selected_arc_fraction_value,
            "selected_arc_fraction_threshold": r.selected_arc_fraction_threshold,
            "trailing_gap_ok": r.trailing_gap_ok, "trailing_gap_days": r.trailing_gap_days_value,
            "trailing_gap_threshold_days": r.trailing_gap_threshold,
            "fractional_sigma_a_ok": r.fractional_sigma_a_ok, "fractional_sigma_a": r.fractional_sigma_a_value,
            "fractional_sigma_a_threshold": r.fractional_sigma_a_threshold, "solve_for_width": r.solved_width,
            "error": None}


def test_rows_of_a_real_determination_and_propagation(lib, parquet_checker, tmp_path, real):
    _probe, _d, ctx = real
    obs, n, _radar, _n_radar = read_ades(lib, ASTROMETRY / "2008TC3.txt")
    keep = []
    config = real_config(54746.0, keep)
    out = T.TarselDetermineResults()
    assert lib.tarsel_determine(ctx, obs, n, None, 0, None, 0, C.byref(config), C.byref(out)) == 0, \
        T.last_error(lib)
    o = out.outcomes[0]
    assert (o.object_id, o.delivered) == (b"2008 TC3", 1)
    r = o.result

    # Residuals: every observation once, as the records hold them.
    fields = [record_fields(r.residuals[i]) for i in range(r.n_residuals)]
    expected = [residual_expected(f) for f in fields]
    paths = check_all_formats(lib, parquet_checker, tmp_path, "residuals", r.residuals, r.n_residuals, expected,
                              RESIDUAL_COLUMNS, residual=True)
    _, written = read_csv(paths["csv"], [k for _, k in RESIDUAL_COLUMNS])
    assert len(written) == n == 883
    assert len({row[1] for row in written}) == n  # obs_id
    assert sum(row[10] for row in written) == r.num_selected  # selected
    assert all(row[14] in STATUS_NAMES for row in written)  # rejection_reason

    # The fit summary of the same determination.
    summary = fit_summary_of(o.object_id, r)
    rows = fit_rows([summary])
    paths = check_all_formats(lib, parquet_checker, tmp_path, "fit_summary", rows, 1, [fit_expected(summary)],
                              FIT_COLUMNS)
    _, written = read_csv(paths["csv"], [k for _, k in FIT_COLUMNS])
    assert written[0][:6] == ["2008 TC3", "delivered", True, r.iterations, 883, r.num_selected]

    # Events of the determined orbit propagated past its fall.
    result = propagate_past_the_fall(lib, ctx, r, config)
    events = [record_fields(result.events[i]) for i in range(result.n_events)]
    paths = check_all_formats(lib, parquet_checker, tmp_path, "events", result.events, result.n_events,
                              [event_expected(e) for e in events], EVENT_COLUMNS)
    _, written = read_csv(paths["csv"], [k for _, k in EVENT_COLUMNS])
    assert ["atmospheric_entry", "Earth"] in [row[1:3] for row in written]
    lib.tarsel_propagation_result_free(C.byref(result))
    lib.tarsel_determine_results_free(C.byref(out))
    lib.tarsel_observations_free(obs, n)
