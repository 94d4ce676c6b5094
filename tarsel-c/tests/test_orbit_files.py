"""Orbit files through the library as a foreign caller uses it: Python's csv
module and float() read the CSV the library writes from C records to the
same bits, and the library reads into C records what Python wrote, with
radians turned into degrees and UTC epochs into TDB (checked against
astropy's time scales). JSON files likewise, through json.loads and
json.dumps, numbers unconverted."""
import csv
import json
import ctypes as C
import math
import random
import struct

import pytest

import tarsel_ctypes as T

ELEMENTS = ["x", "y", "z", "vx", "vy", "vz"]
KEPLERIAN = ["a", "e", "i", "raan", "ap", "ma"]
FRAMES = ["ICRF", "EclipticJ2000", "ITRF93", "Galactic"]
ORIGINS = {0: "SolarSystemBarycenter", 10: "Sun", 399: "Earth", 301: "Moon", 5: "JupiterBarycenter",
           2000433: "Asteroid(433)", 2999999: "Asteroid(999999)"}


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def bits(x):
    return struct.pack(">d", x).hex()


def same(a, b):
    return bits(a) == bits(b) or (math.isnan(a) and math.isnan(b))


def random_double(rng):
    """Any bit pattern: subnormals, signed zeros, NaN and infinities included."""
    return struct.unpack(">d", rng.getrandbits(64).to_bytes(8, "big"))[0]


def weird_id(rng, k):
    return rng.choice(["plain", "with, comma", 'with "quotes"', "line\nbreak", "crlf\r\nend", "é ☄", ""]) + str(k)


def caller_batch(rows, ids, objects):
    n = len(rows)
    orbits = (T.TarselOrbit * n)(*rows)
    id_array = (C.c_char_p * n)(*[s.encode() for s in ids])
    object_array = (C.c_char_p * n)(*[None if s is None else s.encode() for s in objects])
    batch = T.TarselOrbitBatch(orbits, id_array, object_array, n)
    return batch, (orbits, id_array, object_array)


def bare_row():
    r = T.TarselOrbit()
    r.non_grav_dt = math.nan
    r.non_grav_dt_variance = math.nan
    r.phot_system = -1
    r.srp_amrat_variance = math.nan
    return r


def test_python_reads_our_csv_to_the_same_bits(lib, tmp_path):
    rng = random.Random(19108)
    rows, ids, objects, expected = [], [], [], []
    for k in range(300):
        r = bare_row()
        s = r.state
        s.epoch_mjd_tdb = random_double(rng)
        s.representation = 0
        s.frame = k % 4
        s.origin = list(ORIGINS)[k % len(ORIGINS)]
        for e in range(6):
            s.elements[e] = random_double(rng)
        cov = None
        if k % 2 == 0:
            s.has_covariance = 1
            cov = [[0.0] * 6 for _ in range(6)]
            for i in range(6):
                for j in range(i + 1):
                    cov[i][j] = cov[j][i] = random_double(rng)
            for i in range(6):
                for j in range(6):
                    s.covariance[6 * i + j] = cov[i][j]
        rows.append(r)
        ids.append(weird_id(rng, k))
        objects.append(None if k % 3 == 0 else weird_id(rng, k))
        expected.append((s.epoch_mjd_tdb, list(s.elements), cov))
    batch, keep = caller_batch(rows, ids, objects)
    path = tmp_path / "ours.csv"
    assert lib.tarsel_orbits_write_csv(str(path).encode(), C.byref(batch)) == 0, T.last_error(lib)

    with open(path, newline="", encoding="utf-8") as f:
        table = list(csv.reader(f))
    header, data = table[0], table[1:]
    assert len(header) == 82
    assert header[:13] == ["orbit_id", "object_id", "t", "time_scale"] + ELEMENTS + ["frame", "origin", "cov_dim"]
    col = {name: k for k, name in enumerate(header)}
    assert len(data) == len(rows)
    for k, (row, (t, elements, cov)) in enumerate(zip(data, expected)):
        assert len(row) == 82
        assert row[col["orbit_id"]] == ids[k]
        assert row[col["object_id"]] == (objects[k] or "")
        assert row[col["time_scale"]] == "TDB"
        assert row[col["frame"]] == FRAMES[k % 4]
        assert row[col["origin"]] == ORIGINS[rows[k].state.origin]
        assert same(float(row[col["t"]]), t)
        for name, value in zip(ELEMENTS, elements):
            assert same(float(row[col[name]]), value), (k, name, row[col[name]], value)
        if cov is None:
            assert row[col["cov_dim"]] == "" and row[col["cov_00"]] == ""
            continue
        assert row[col["cov_dim"]] == "6"
        assert row[col["covariance_representation"]] == "cartesian"
        for i in range(6):
            for j in range(i + 1):
                assert same(float(row[col[f"cov_{i}{j}"]]), cov[i][j])


def test_we_read_what_python_wrote(lib, tmp_path):
    astropy_time = pytest.importorskip("astropy.time")
    rng = random.Random(44)
    names = ["orbit_id", "object_id", "t", "time_scale"] + KEPLERIAN + ["frame", "origin", "note"]
    shuffled = names[:]
    rng.shuffle(shuffled)
    records = []
    for k in range(60):
        record = {
            "orbit_id": weird_id(rng, k),
            "object_id": "" if k % 4 == 0 else weird_id(rng, k),
            "t": rng.uniform(45000.0, 60600.0),  # within the leap-second table
            "time_scale": "UTC" if k % 2 else "TDB",
            "a": rng.uniform(0.5, 40.0), "e": rng.uniform(0.0, 0.99),
            "i": rng.uniform(0.0, math.pi), "raan": rng.uniform(0.0, 2 * math.pi),
            "ap": rng.uniform(0.0, 2 * math.pi), "ma": rng.uniform(-math.pi, math.pi),
            "frame": FRAMES[k % 2],
            "origin": ["Sun", "Asteroid(433)", "Earth"][k % 3],
            "note": "ignored, \"really\"",
        }
        records.append(record)
    path = tmp_path / "theirs.csv"
    with open(path, "w", newline="", encoding="utf-8-sig") as f:
        w = csv.writer(f, lineterminator="\r\n")
        w.writerow(shuffled)
        for record in records:
            w.writerow([repr(record[n]) if isinstance(record[n], float) else record[n] for n in shuffled])

    out = T.TarselOrbitBatch()
    assert lib.tarsel_orbits_read_csv(str(path).encode(), C.byref(out)) == 0, T.last_error(lib)
    try:
        assert out.count == len(records)
        for k, record in enumerate(records):
            o = out.orbits[k]
            assert out.orbit_ids[k].decode() == record["orbit_id"]
            if record["object_id"]:
                assert out.object_ids[k].decode() == record["object_id"]
            else:
                assert not out.object_ids[k]
            assert o.state.representation == 1
            assert o.state.frame == k % 2
            assert o.state.origin == [10, 2000433, 399][k % 3]
            assert same(o.state.elements[0], record["a"]) and same(o.state.elements[1], record["e"])
            # Radians to degrees is one multiplication by 180/pi rounded to a
            # double, the factor math.degrees uses too.
            for e, name in enumerate(KEPLERIAN[2:], start=2):
                assert math.isclose(o.state.elements[e], math.degrees(record[name]), rel_tol=2.3e-16), name
            if record["time_scale"] == "TDB":
                assert same(o.state.epoch_mjd_tdb, record["t"])
            else:
                tdb = astropy_time.Time(record["t"], format="mjd", scale="utc").tdb.mjd
                # The UTC label must count: mistaking it for TDB is off by
                # 32-69 s (4e-4 day and more); the two TDB series agree to far
                # better than 1e-8 day (0.9 ms).
                assert abs(o.state.epoch_mjd_tdb - tdb) < 1e-8, (record["t"], o.state.epoch_mjd_tdb, tdb)
    finally:
        lib.tarsel_orbits_batch_free(C.byref(out))
    assert not out.orbits and out.count == 0


def test_parquet_exports_give_back_what_python_gave(lib, tmp_path):
    """The file carries every bit of Cartesian records through both exports
    (Keplerian angles are converted from degrees and back, so not every bit
    pattern survives them)."""
    rng = random.Random(19109)
    rows, ids, objects = [], [], []
    for k in range(200):
        r = bare_row()
        s = r.state
        s.epoch_mjd_tdb = random_double(rng)
        s.representation = 0
        s.frame = k % 4
        s.origin = list(ORIGINS)[k % len(ORIGINS)]
        for e in range(6):
            s.elements[e] = random_double(rng)
        if k % 2 == 0:
            s.has_covariance = 1
            for i in range(6):
                for j in range(i + 1):
                    s.covariance[6 * i + j] = s.covariance[6 * j + i] = random_double(rng)
        rows.append(r)
        ids.append(weird_id(rng, k))
        objects.append(None if k % 3 == 0 else weird_id(rng, k))
    batch, keep = caller_batch(rows, ids, objects)
    path = tmp_path / "ours.parquet"
    assert lib.tarsel_orbits_write_parquet(str(path).encode(), C.byref(batch)) == 0, T.last_error(lib)
    out = T.TarselOrbitBatch()
    assert lib.tarsel_orbits_read_parquet(str(path).encode(), C.byref(out)) == 0, T.last_error(lib)
    try:
        assert out.count == len(rows)
        for k, row in enumerate(rows):
            o, s = out.orbits[k].state, row.state
            assert out.orbit_ids[k].decode() == ids[k]
            assert (out.object_ids[k].decode() if out.object_ids[k] else None) == objects[k]
            assert (o.representation, o.frame, o.origin) == (s.representation, s.frame, s.origin)
            assert same(o.epoch_mjd_tdb, s.epoch_mjd_tdb)
            assert all(same(o.elements[e], s.elements[e]) for e in range(6)), k
            assert o.has_covariance == s.has_covariance
            if s.has_covariance:
                assert all(same(o.covariance[c], s.covariance[c]) for c in range(36)), k
    finally:
        lib.tarsel_orbits_batch_free(C.byref(out))
    assert not out.orbits and out.count == 0


JSON_KEYS = ["orbit_id", "object_id", "epoch_mjd_tdb", "elements", "representation", "frame", "origin",
             "covariance", "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]
TAIL = JSON_KEYS[8:]


def finite_double(rng):
    while True:
        v = random_double(rng)
        if math.isfinite(v):
            return v


def test_python_reads_our_json_to_the_same_bits(lib, tmp_path):
    rng = random.Random(203)
    rows, ids, objects = [], [], []
    for k in range(200):
        r = bare_row()
        s = r.state
        s.epoch_mjd_tdb = finite_double(rng)
        s.representation = k % 4
        s.frame = k % 2
        s.origin = rng.choice([10, 0, 399, 2000433, -3, 2147483647])
        for e in range(6):
            s.elements[e] = finite_double(rng)
        if k % 3:
            s.has_covariance = 1
            for c in range(36):
                s.covariance[c] = finite_double(rng)
        for name in TAIL:
            setattr(r, name, finite_double(rng) if k % 2 else 0.0)
        rows.append(r)
        ids.append(weird_id(rng, k) + "\\\x01\x7f\t")
        objects.append(None if k % 5 == 0 else weird_id(rng, k))
    batch, keep = caller_batch(rows, ids, objects)
    path = tmp_path / "ours.json"
    assert lib.tarsel_orbits_write_json(str(path).encode(), C.byref(batch)) == 0, T.last_error(lib)
    text = path.read_text(encoding="utf-8")
    parsed = json.loads(text)
    assert len(parsed) == len(rows)
    for k, (element, r) in enumerate(zip(parsed, rows)):
        keys = [key for key in JSON_KEYS if key != "covariance" or r.state.has_covariance]
        assert list(element) == keys
        assert element["orbit_id"] == ids[k]
        assert element["object_id"] == objects[k]
        assert same(element["epoch_mjd_tdb"], r.state.epoch_mjd_tdb)
        assert all(same(a, b) for a, b in zip(element["elements"], r.state.elements))
        assert element["representation"] == ["cartesian", "keplerian", "cometary", "spherical"][k % 4]
        assert element["frame"] == ["icrf", "ecliptic_j2000"][k % 2]
        assert element["origin"] == r.state.origin and isinstance(element["origin"], int)
        if r.state.has_covariance:
            flat = [v for line in element["covariance"] for v in line]
            assert all(same(a, b) for a, b in zip(flat, r.state.covariance))
        for name in TAIL:
            assert same(element[name], getattr(r, name)), name


def test_our_json_layout_is_pythons_indented_layout(lib, tmp_path):
    """Two-space indentation, ": " after keys, no final line feed: Python's
    json.dumps(indent=2) lays the parsed file out the same way whenever the
    numbers are ones whose repr is our form too."""
    rows = []
    for k, (rep, frame) in enumerate([(1, 1), (0, 0), (3, 1)]):
        r = bare_row()
        r.state.epoch_mjd_tdb = 60000.5 + k
        r.state.representation = rep
        r.state.frame = frame
        r.state.origin = 10
        for e, v in enumerate([2.5, 0.1, 90.0, -0.0, 1.5707963267948966, 123.0]):
            r.state.elements[e] = v
        if k == 1:
            r.state.has_covariance = 1
            for c in range(36):
                r.state.covariance[c] = 0.25 * (c % 7)
        r.a2 = -0.125
        rows.append(r)
    batch, keep = caller_batch(rows, ["a", "b \"q\" é\n", "c"], ["x", None, "z"])
    path = tmp_path / "layout.json"
    assert lib.tarsel_orbits_write_json(str(path).encode(), C.byref(batch)) == 0, T.last_error(lib)
    text = path.read_text(encoding="utf-8")
    assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False)


def test_we_read_what_python_json_wrote(lib, tmp_path):
    rng = random.Random(15203)
    elements = []
    for k in range(50):
        element = {
            "note": {"skipped": [1, None, "x"]},
            "orbit_id": weird_id(rng, k),
            "epoch_mjd_tdb": rng.uniform(40000.0, 70000.0),
            "elements": [rng.uniform(-10.0, 10.0) for _ in range(6)],
            "representation": rng.choice(["Cartesian", "KEPLERIAN", "cometary", "Spherical"]),
            "frame": rng.choice(["ICRF", "ecliptic", "EclipticJ2000", "ECLIPTIC_J2000"]),
            "origin": rng.choice([10, 399, 2000001, -1]),
        }
        if k % 2:
            element["object_id"] = weird_id(rng, k)
        if k % 3 == 0:
            element["covariance"] = [[rng.uniform(-1.0, 1.0) for _ in range(6)] for _ in range(6)]
        if k % 4 == 0:
            for name in TAIL:
                element[name] = rng.uniform(-1e-8, 1e-8)
        keys = list(element)
        rng.shuffle(keys)
        elements.append({key: element[key] for key in keys})
    path = tmp_path / "theirs.json"
    path.write_text(json.dumps(elements, indent=2), encoding="utf-8")

    out = T.TarselOrbitBatch()
    assert lib.tarsel_orbits_read_json(str(path).encode(), C.byref(out)) == 0, T.last_error(lib)
    try:
        assert out.count == len(elements)
        for k, element in enumerate(elements):
            o = out.orbits[k]
            assert out.orbit_ids[k].decode() == element["orbit_id"]
            if "object_id" in element:
                assert out.object_ids[k].decode() == element["object_id"]
            else:
                assert not out.object_ids[k]
            assert same(o.state.epoch_mjd_tdb, element["epoch_mjd_tdb"])
            assert all(same(a, b) for a, b in zip(o.state.elements, element["elements"]))
            assert o.state.representation == ["cartesian", "keplerian", "cometary", "spherical"].index(
                element["representation"].lower())
            assert o.state.frame == (0 if element["frame"] == "ICRF" else 1)
            assert o.state.origin == element["origin"]
            assert o.state.has_covariance == ("covariance" in element)
            if "covariance" in element:
                flat = [v for line in element["covariance"] for v in line]
                assert all(same(a, b) for a, b in zip(o.state.covariance, flat))
            for name in TAIL:
                assert same(getattr(o, name), element.get(name, 0.0)), name
            assert math.isnan(o.non_grav_dt) and o.phot_system == -1 and o.has_srp == 0
    finally:
        lib.tarsel_orbits_batch_free(C.byref(out))


def test_a_batch_read_from_csv_reads_back_the_same_from_parquet(lib, tmp_path):
    """Orbits read from a CSV file, written as Parquet and read back: the
    same identifiers, frames and origins, and elements equal to 1e-15
    relative (the angles are degrees in the records and radians in both
    files, and each conversion rounds once)."""
    rng = random.Random(20108)
    names = ["orbit_id", "object_id", "t", "time_scale"] + KEPLERIAN + ["frame", "origin"]
    path = tmp_path / "start.csv"
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(names)
        for k in range(80):
            w.writerow([weird_id(rng, k), "" if k % 4 == 0 else weird_id(rng, k), repr(rng.uniform(45000, 60600)),
                        "TDB", repr(rng.uniform(0.5, 40.0)), repr(rng.uniform(0.0, 0.99)),
                        repr(rng.uniform(0.0, math.pi)), *[repr(rng.uniform(0.0, 2 * math.pi)) for _ in range(3)],
                        FRAMES[k % 2],
                        ["Sun", "Asteroid(433)", "Earth"][k % 3]])
    first, second = T.TarselOrbitBatch(), T.TarselOrbitBatch()
    assert lib.tarsel_orbits_read_csv(str(path).encode(), C.byref(first)) == 0, T.last_error(lib)
    try:
        pq = tmp_path / "then.parquet"
        assert lib.tarsel_orbits_write_parquet(str(pq).encode(), C.byref(first)) == 0, T.last_error(lib)
        assert lib.tarsel_orbits_read_parquet(str(pq).encode(), C.byref(second)) == 0, T.last_error(lib)
        assert second.count == first.count == 80
        for k in range(80):
            a, b = first.orbits[k].state, second.orbits[k].state
            assert first.orbit_ids[k] == second.orbit_ids[k]
            assert bool(first.object_ids[k]) == bool(second.object_ids[k])
            if first.object_ids[k]:
                assert first.object_ids[k] == second.object_ids[k]
            assert (a.representation, a.frame, a.origin) == (b.representation, b.frame, b.origin)
            assert same(a.epoch_mjd_tdb, b.epoch_mjd_tdb)
            for e in range(6):
                assert math.isclose(a.elements[e], b.elements[e], rel_tol=1e-15, abs_tol=0.0), (k, e)
    finally:
        lib.tarsel_orbits_batch_free(C.byref(first))
        lib.tarsel_orbits_batch_free(C.byref(second))
