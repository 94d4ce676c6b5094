"""The observations dictionary and _read_ades: real ADES and 80-column files
read through the module against the engine's own reader called through
ctypes, the dictionary read back into engine records and written again
(through the test-only seam), and the reader's refusals in reading order."""
import ctypes as C
import math
import os

import numpy as np
import pytest

from pymodule_support import ROOT, assert_refused, import_seam, initialised_module, run_python
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)

DATA = ROOT / "tests" / "data" / "astrometry"
COLUMNS = ["perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id", "stn", "mode", "prog", "sys", "ctr",
           "pos1", "pos2", "pos3", "obs_time", "ra", "dec", "rms_ra", "rms_dec", "rms_corr", "ast_cat", "mag",
           "rms_mag", "band", "phot_cat", "phot_ap", "log_snr", "seeing", "exp", "rms_fit", "n_stars", "notes",
           "remarks"]
TEXT = {"perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id", "stn", "mode", "prog", "sys", "obs_time",
        "ast_cat", "band", "phot_cat", "notes", "remarks"}
RADAR_COLUMNS = ["perm_id", "prov_id", "trk_sub", "trx", "rcv", "obs_time", "observable", "delay", "rms_delay",
                 "doppler", "rms_doppler", "frq", "com", "log_snr", "remarks"]
# (file, optical records, radar records)
FILES = [
    ("ades/319.psv", None, 0),
    ("ades/2023MQ5.psv", 2, 0),
    ("ades/G96_20131004_1A_N20016_01_0001.mpcd.xml.psv", 92, 0),
    ("2008TC3.txt", 883, 0),
    ("12893_1998QS55.obs80", None, None),
    ("99942_RADAR_2005_2013.psv", 0, 46),
]


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)[0]


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(str(libtarsel_path))


def text(p):
    return "" if p is None else p.decode("utf-8", "replace")


def fixed(record, field):
    raw = C.string_at(C.addressof(record) + getattr(type(record), field).offset, 4)
    return raw.split(b"\0")[0].decode()


def engine_columns(lib, path):
    """The engine reader's own records, written as the dictionary's columns
    would hold them."""
    rows, count = C.POINTER(T.TarselObservation)(), C.c_size_t()
    radar, n_radar = C.POINTER(T.TarselRadarObservation)(), C.c_size_t()
    status = lib.tarsel_read_ades(open(path, "rb").read(), C.byref(rows), C.byref(count), C.byref(radar),
                                  C.byref(n_radar))
    assert status == 0, T.last_error(lib)
    out = {k: [] for k in COLUMNS}
    for i in range(count.value):
        r = rows[i]
        for k in COLUMNS:
            if k == "stn":
                out[k].append(fixed(r, "stn"))
            elif k in TEXT:
                out[k].append(text(getattr(r, k)))
            else:
                out[k].append(getattr(r, k))
    lib.tarsel_observations_free(rows, count.value)
    if n_radar.value:
        lib.tarsel_radar_observations_free(radar, n_radar.value)
    return out, n_radar.value


def same_values(a, b):
    """Equal entry by entry, NaN equal to NaN, floats bit for bit."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, float) or isinstance(y, float):
            if not (x == y or (math.isnan(x) and math.isnan(y))):
                return False
        elif x != y:
            return False
    return True


def as_lists(d):
    return {k: (v if isinstance(v, list) else v.tolist()) for k, v in d.items() if k != "radar"}


def test_read_ades_equals_the_engine_reader(m, lib):
    for name, optical, radar in FILES:
        path = DATA / name
        got = m._read_ades(str(path))
        assert list(got) == COLUMNS + ["radar"], name
        for k in COLUMNS:
            v = got[k]
            if k in TEXT:
                assert isinstance(v, list) and all(type(x) is str for x in v), (name, k)
            else:
                assert v.dtype == (np.int32 if k == "n_stars" else np.float64) and v.ndim == 1, (name, k)
                assert v.flags.writeable and v.flags.owndata, (name, k)
        expected, n_radar = engine_columns(lib, path)
        for k in COLUMNS:
            assert same_values(as_lists(got)[k], expected[k]), (name, k)
        if optical is not None:
            assert len(got["stn"]) == optical, name
        assert list(got["radar"]) == RADAR_COLUMNS, name
        assert len(got["radar"]["obs_time"]) == n_radar, name
        if radar is not None:
            assert n_radar == radar, name
        # The same text given as content reads the same.
        by_content = m._read_ades(path.read_text())
        for k in COLUMNS:
            assert same_values(as_lists(by_content)[k], expected[k]), (name, k)


def test_read_ades_markers_for_absent_values(m):
    got = m._read_ades(str(DATA / "2008TC3.txt"))
    # 80-column records carry no ADES-only fields: their markers are "", NaN and -1.
    assert set(got["obs_sub_id"]) == {""}
    assert np.isnan(got["rms_corr"]).all()
    assert (got["n_stars"] == -1).all()
    assert all(got["stn"]) and all(got["obs_time"])


def test_read_ades_failures(m, tmp_path):
    with pytest.raises(TypeError, match="path_or_content"):
        m._read_ades(b"x")
    with pytest.raises(TypeError):
        m._read_ades()
    with pytest.raises(RuntimeError, match=r"^input contains a NUL byte \(code -1\)$"):
        m._read_ades("permID|stn\n\0")
    # One line naming no file, from which no observation comes, was meant as
    # a path, and the error says so instead of blaming its columns.
    absent = str(tmp_path / "absent.psv")
    with pytest.raises(RuntimeError) as info:
        m._read_ades(absent)
    assert str(info.value) == f"no such file: {absent} (working directory {os.getcwd()}) (code -1)"
    # A newline makes it content even when a file of that name exists.
    named = tmp_path / "x\n"
    named.write_text((DATA / "ades" / "2023MQ5.psv").read_text())
    with pytest.raises(RuntimeError):
        m._read_ades(str(named))


def test_read_ades_before_initialize(build_dir):
    proc = run_python(build_dir, """
        import _tarsel_rs as m
        for arg in (1, "permID|stn\\n"):
            try:
                m._read_ades(arg)
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("TypeError argument 'path_or_content'")
    assert lines[1] == "RuntimeError tarsel not initialized. Call tarsel.initialize() first."


def test_dictionary_round_trips_through_engine_records(m, seam):
    for name, _, _ in FILES:
        written = m._read_ades(str(DATA / name))
        again, n_radar = seam.observations_roundtrip(written)
        # The radar rows under "radar" travel with the flat columns.
        assert n_radar == len(written["radar"]["obs_time"]), name
        assert list(again) == COLUMNS
        for k in COLUMNS:
            assert same_values(as_lists(again)[k], as_lists(written)[k]), (name, k)
        # Under "ades" the text is read instead, radar records included.
        via_ades, n_radar = seam.observations_roundtrip({"ades": str(DATA / name), "stn": "ignored"})
        assert n_radar == len(written["radar"]["obs_time"]), name
        for k in COLUMNS:
            assert same_values(as_lists(via_ades)[k], as_lists(written)[k]), (name, k)


def minimal(n=3, **changes):
    d = {"perm_id": ["433"] * n, "prov_id": [None] * n, "stn": ["568"] * n,
         "obs_time": ["2020-01-0%dT00:00:00Z" % (i + 1) for i in range(n)],
         "ra": np.linspace(10.0, 12.0, n), "dec": np.full(n, -5.0), "rms_ra": np.full(n, 0.5),
         "rms_dec": np.full(n, 0.4)}
    d.update(changes)
    return {k: v for k, v in d.items() if v is not None}


def test_reader_takes_markers_as_absent_and_passes_values_unchanged(seam):
    wide = np.arange(8, dtype=np.float64) + 0.25
    d = minimal(perm_id=["433", "", None], trk_sub=["", "t1", None, "beyond n"], notes=("", "n", "x"),
                stn=("568", "", "G96"), obs_time=np.array(["a", "", "c"]), ra=wide[::3], dec=wide[1::3][::-1],
                mag=np.array([np.nan, 17.5, 18.0, 19.0, 20.0])[::2], n_stars=np.array([0, -5, 7, 99], np.int32))
    got, _ = seam.observations_roundtrip(d)
    assert got["perm_id"] == ["433", "", ""]
    assert got["trk_sub"] == ["", "t1", ""]
    assert got["notes"] == ["", "n", "x"]
    assert got["stn"] == ["568", "", "G96"]
    assert got["obs_time"] == ["a", "", "c"]
    assert got["ra"].tolist() == [0.25, 3.25, 6.25]
    assert got["dec"].tolist() == [7.25, 4.25, 1.25]
    assert np.isnan(got["mag"][0]) and got["mag"][1:].tolist() == [18.0, 20.0]
    assert got["n_stars"].tolist() == [0, -1, 7]
    assert np.isnan(got["ctr"]).all() and got["obs_id"] == ["", "", ""]


def test_reader_passes_nan_ra_and_empty_columns(seam):
    got, _ = seam.observations_roundtrip(minimal(ra=np.array([np.nan, 1.0, 2.0])))
    assert np.isnan(got["ra"][0])
    empty, _ = seam.observations_roundtrip(minimal(0))
    assert all(len(v) == 0 for v in empty.values())


MISMATCH = "observations dict has mismatched column lengths"
REFUSED = [
    (minimal(stn=None), RuntimeError, "missing 'stn'"),
    (minimal(perm_id=None, stn=3), RuntimeError, "missing 'perm_id'"),
    (minimal(prov_id=None), RuntimeError, "missing 'prov_id'"),
    (minimal(obs_time=None), RuntimeError, "missing 'obs_time'"),
    (minimal(rms_dec=None), RuntimeError, "missing 'rms_dec'"),
    (minimal(perm_id=["433"] * 2), RuntimeError, MISMATCH),
    (minimal(rms_ra=np.ones(4)), RuntimeError, MISMATCH),
    # An optional column shorter than "stn" is refused before any row is built.
    (minimal(mag=np.ones(2)), RuntimeError, MISMATCH),
    (minimal(trk_sub=["a", "b"]), RuntimeError, MISMATCH),
    (minimal(n_stars=np.ones(2, np.int32)), RuntimeError, MISMATCH),
    # Types fail before lengths.
    (minimal(perm_id=["433"] * 2, mag=[1.0, 2.0, 3.0]), TypeError, None),
    (minimal(ra=np.ones(3, np.float32)), TypeError, None),
    (minimal(ra=np.ones((3, 1))), TypeError, None),
    (minimal(ra=[1.0, 2.0, 3.0]), TypeError, None),
    (minimal(ra=np.ones(3).astype(">f8")), TypeError, None),
    (minimal(stn="568"), TypeError, None),
    (minimal(stn=["568", None, "500"]), TypeError, None),
    (minimal(obs_time=["a", 1, "c"]), TypeError, None),
    (minimal(mag=None) | {"mag": None}, TypeError, None),
    (minimal(n_stars=np.ones(3, np.int64)), TypeError, None),
    (minimal(trk_sub="abc"), TypeError, None),
    (minimal(perm_id=[b"433"] * 3), TypeError, None),
    # The engine's conversion of the rows.
    (minimal(stn=["568", "5680", "500"]), RuntimeError, None),
    (minimal(notes=["a", "b\0", "c"]), RuntimeError, "notes contains a NUL byte (code -1)"),
    ({"ades": 5, "stn": ["568"]}, TypeError, None),
    ({"ades": None}, TypeError, None),
]


@pytest.mark.parametrize("obs,error,message", REFUSED)
def test_reader_refusals(seam, obs, error, message):
    assert_refused(error, message, seam.observations_roundtrip, obs)


def test_reader_leaves_the_dict_unchanged(seam):
    d = minimal(mag=np.ones(3), trk_sub=["a", "b", "c"])
    before = {k: (list(v) if isinstance(v, (list, tuple)) else v.copy()) for k, v in d.items()}
    seam.observations_roundtrip(d)
    for k, v in before.items():
        assert list(d[k]) == list(v)
