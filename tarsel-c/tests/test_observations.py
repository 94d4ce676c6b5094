"""Observation rows through the C interface, as a foreign caller sees them:
reading real files, the radar rows against the PSV text read here
independently, deep copies and the refusals of the copy and read exports."""
import ctypes as C
import math
import pathlib

import pytest

import tarsel_ctypes as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
ASTROMETRY = ROOT / "tests" / "data" / "astrometry"


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def read_ades(lib, text):
    rows = C.POINTER(T.TarselObservation)()
    radar = C.POINTER(T.TarselRadarObservation)()
    n, n_radar = C.c_size_t(), C.c_size_t()
    status = lib.tarsel_read_ades(text, C.byref(rows), C.byref(n), C.byref(radar), C.byref(n_radar))
    return status, rows, n.value, radar, n_radar.value


@pytest.mark.parametrize("name, optical, radar", [
    ("99942.dat", 7819, 0),
    ("2008TC3.txt", 883, 0),
    ("433.txt", 17020, 0),
    ("ades/a4179_radar.psv", 0, 56),
])
def test_read_ades_counts(lib, name, optical, radar):
    status, rows, n, radar_rows, n_radar = read_ades(lib, (ASTROMETRY / name).read_bytes())
    assert status == 0, T.last_error(lib)
    assert (n, n_radar) == (optical, radar)
    assert bool(rows) == (n > 0) and bool(radar_rows) == (n_radar > 0)
    lib.tarsel_observations_free(rows, n)
    lib.tarsel_radar_observations_free(radar_rows, n_radar)


def test_first_80_column_row(lib):
    # "00433         A1893 10 29.4132  06 08 59.32 +53 39 04.2 ...  HA053802"
    status, rows, n, _, _ = read_ades(lib, (ASTROMETRY / "433.txt").read_bytes())
    assert status == 0
    r = rows[0]
    # The sexagesimal angles are converted once; 1e-12 deg is far below the
    # 0.01 s of the text and above the rounding of that conversion.
    assert r.ra == pytest.approx((6 + 8 / 60 + 59.32 / 3600) * 15, abs=1e-12)
    assert r.dec == pytest.approx(53 + 39 / 60 + 4.2 / 3600, abs=1e-12)
    assert r.stn == b"802"
    assert r.perm_id == b"433"
    assert r.n_stars == -1 and math.isnan(r.rms_ra) and r.remarks is None
    lib.tarsel_observations_free(rows, n)


def test_radar_rows_match_the_psv_text(lib):
    path = ASTROMETRY / "ades" / "a4179_radar.psv"
    lines = [l for l in path.read_text().splitlines() if l.strip() and not l.startswith("#")]
    header = [h.strip() for h in lines[0].split("|")]
    table = [dict(zip(header, (v.strip() for v in l.split("|")))) for l in lines[1:]]
    status, _, _, radar, n = read_ades(lib, path.read_bytes())
    assert status == 0 and n == len(table) == 56
    for i, want in enumerate(table):
        r = radar[i]
        assert r.perm_id.decode() == want["permID"]
        assert r.trx == want["trx"].encode() and r.rcv == want["rcv"].encode()
        assert r.obs_time.decode() == want["obsTime"]
        assert r.frq == float(want["frq"]) and r.com == int(want["com"])
        assert math.isnan(r.log_snr) and r.prov_id is None and r.remarks is None
        if want["delay"]:
            assert r.kind == T.RADAR_KIND_DELAY
            assert (r.delay, r.rms_delay) == (float(want["delay"]), float(want["rmsDelay"]))
            assert math.isnan(r.doppler) and math.isnan(r.rms_doppler)
        else:
            assert r.kind == T.RADAR_KIND_DOPPLER
            assert (r.doppler, r.rms_doppler) == (float(want["doppler"]), float(want["rmsDoppler"]))
            assert math.isnan(r.delay) and math.isnan(r.rms_delay)
    lib.tarsel_radar_observations_free(radar, n)


def test_read_ades_refusals(lib):
    rows = C.POINTER(T.TarselObservation)()
    radar = C.POINTER(T.TarselRadarObservation)()
    n, n_radar = C.c_size_t(7), C.c_size_t(7)
    cases = [
        ((None, C.byref(rows), C.byref(n), C.byref(radar), C.byref(n_radar)), -1, "null pointer argument"),
        ((b"x", None, C.byref(n), C.byref(radar), C.byref(n_radar)), -1, "null pointer argument"),
        ((b"x", C.byref(rows), C.byref(n), C.byref(radar), None), -1, "null pointer argument"),
        ((b"ab\xc3", C.byref(rows), C.byref(n), C.byref(radar), C.byref(n_radar)), -1,
         "invalid UTF-8: incomplete utf-8 byte sequence from index 2"),
        ((b"# version=2017\npermID|stn|obsTime|ra|dec\nno table here\n", C.byref(rows), C.byref(n),
          C.byref(radar), C.byref(n_radar)), -2,
         "ADES parse error: Invalid argument: PSV parse error: line 3"),
    ]
    for args, status, message in cases:
        assert lib.tarsel_read_ades(*args) == status
        assert T.last_error(lib).startswith(message)
        assert n.value == 7 and not rows  # left as they were


def observation(**fields):
    r = T.TarselObservation()
    for name, kind in T.TarselObservation._fields_:
        if kind is C.c_double:
            setattr(r, name, math.nan)
    r.n_stars = -1
    for k, v in fields.items():
        setattr(r, k, v)
    return r


def test_copies_are_deep(lib):
    texts = [C.create_string_buffer(b"K20Q04A"), C.create_string_buffer(b"2020-08-18T08:18:13Z"),
             C.create_string_buffer(b"an odd remark")]
    src = (T.TarselObservation * 2)(
        observation(prov_id=C.cast(texts[0], C.c_char_p), obs_time=C.cast(texts[1], C.c_char_p),
                    stn=b"F51", ra=123.5, dec=-4.25, n_stars=-7),
        observation(obs_time=C.cast(texts[1], C.c_char_p), remarks=C.cast(texts[2], C.c_char_p), mag=21.5))
    out = C.POINTER(T.TarselObservation)()
    n = C.c_size_t()
    assert lib.tarsel_observations_from_array(src, 2, C.byref(out), C.byref(n)) == 0
    # Overwrite the source texts: the copy keeps its own.
    for t in texts:
        C.memset(t, ord("x"), len(t) - 1)
    assert n.value == 2
    assert out[0].prov_id == b"K20Q04A" and out[0].obs_time == b"2020-08-18T08:18:13Z"
    assert out[0].stn == b"F51" and (out[0].ra, out[0].dec, out[0].n_stars) == (123.5, -4.25, -7)
    assert out[1].remarks == b"an odd remark" and out[1].perm_id is None and out[1].mag == 21.5
    lib.tarsel_observations_free(out, n)


def test_copy_refusals_and_harmless_frees(lib):
    out = C.POINTER(T.TarselObservation)()
    n = C.c_size_t(3)
    assert lib.tarsel_observations_from_array(None, 2, None, C.byref(n)) == -1
    assert T.last_error(lib) == "null output pointer"
    assert lib.tarsel_observations_from_array(None, 2, C.byref(out), C.byref(n)) == -1
    assert T.last_error(lib) == "null input pointer with num > 0"
    assert lib.tarsel_observations_from_array(None, 0, C.byref(out), C.byref(n)) == 0
    assert not out and n.value == 0
    rout = C.POINTER(T.TarselRadarObservation)()
    assert lib.tarsel_radar_observations_from_array(None, 1, C.byref(rout), None) == -1
    assert T.last_error(lib) == "null output pointer"
    assert lib.tarsel_radar_observations_from_array(None, 1, C.byref(rout), C.byref(n)) == -1
    assert T.last_error(lib) == "null input pointer with num > 0"
    lib.tarsel_observations_free(None, 5)
    lib.tarsel_radar_observations_free(None, 5)
    keep = (T.TarselObservation * 1)()
    lib.tarsel_observations_free(keep, 0)
