"""The argument kinds every module function shares, and what repeated calls
leave behind: no reference, no Python allocation and no native memory."""
import json
import pathlib
import platform

import numpy as np
import pytest

from pymodule_support import ROOT, SUPPORT, assert_leak_bounds, initialised_module, run_python


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)[0]


class IndexFailsWithCause:
    def __index__(self):
        raise TypeError("no integer here") from KeyError("root cause")


class HasIndex:
    def __index__(self):
        return 3


E = np.array([51544.5])


def observers(frame=0, origin=10, codes=("500",), epochs=E):
    return lambda m: m._get_observers(codes, epochs, frame, origin)


def split(k=2, mean=np.zeros(6), cov=np.eye(6)):
    return lambda m: m._split_gaussian(mean, cov, k)


# (case, call, exception or None, text the message starts with)
KINDS = [
    ("bool: True", lambda m: m._initialize(refresh=True), None, None),
    ("bool: numpy.bool_", lambda m: m._initialize(refresh=np.bool_(False)), None, None),
    ("bool: 1 is not a bool", lambda m: m._initialize(refresh=1), TypeError, "argument 'refresh': "),
    ("bool: None is not a bool", lambda m: m._initialize(refresh=None), TypeError, "argument 'refresh': "),
    ("i32: 2**31 - 1", observers(frame=2**31 - 1), RuntimeError, "unknown frame code: 2147483647"),
    ("i32: 2**31", observers(frame=2**31), OverflowError, ""),
    ("i32: -2**31 - 1", observers(origin=-2**31 - 1), OverflowError, ""),
    ("i32: an index object", observers(frame=HasIndex()), RuntimeError, "unknown frame code: 3"),
    ("i32: numpy int64", observers(origin=np.int64(10)), None, None),
    ("i32: a float", observers(frame=0.0), TypeError, "argument 'frame': "),
    ("i32: True is an int", observers(frame=True), None, None),
    ("u64: 2**64 - 1 passes the kind", split(k=2**64 - 1), MemoryError, ""),
    ("u64: negative", split(k=-1), OverflowError, ""),
    ("u64: a str", split(k="2"), TypeError, "argument 'k': "),
    ("path: a Path object", lambda m: m._initialize(data_dir=pathlib.Path("/tmp")), TypeError,
     "argument 'data_dir': "),
    ("path: bytes", lambda m: m._initialize(de440_path=b"/tmp"), TypeError, "argument 'de440_path': "),
    ("path: a lone surrogate", lambda m: m._initialize(data_dir="/tmp/\udcff"), UnicodeEncodeError, ""),
    ("text: a lone surrogate", lambda m: m._iso_to_mjd([], "utc\udcff"), UnicodeEncodeError, ""),
    ("text: bytes", lambda m: m._iso_to_mjd([], b"utc"), TypeError, "argument 'scale': "),
    ("sequence: a str is not a list", lambda m: m._iso_to_mjd("2000", "utc"), TypeError, "argument 'iso': "),
    ("sequence: not a sequence", lambda m: m._iso_to_mjd({"a": 1}, "utc"), TypeError, "argument 'iso': "),
    ("sequence: a tuple", lambda m: m._iso_to_mjd(("2000-01-01T00:00:00Z",), "utc"), None, None),
    ("sequence: a bad item", observers(codes=["500", 568]), TypeError, "argument 'obs_codes': "),
    ("array: float32", observers(epochs=E.astype(np.float32)), TypeError, "argument 'epochs_mjd_tdb': "),
    ("array: '>f8'", observers(epochs=E.astype(">f8")), TypeError, "argument 'epochs_mjd_tdb': "),
    ("array: '<f8'", observers(epochs=E.astype("<f8")), None, None),
    ("array: 2-D", observers(epochs=E[None, :]), TypeError, "argument 'epochs_mjd_tdb': "),
    ("array: a list", observers(epochs=[51544.5]), TypeError, "argument 'epochs_mjd_tdb': "),
    ("array: a 0-D array", observers(epochs=np.float64(1.0)), TypeError, "argument 'epochs_mjd_tdb': "),
    ("array: int64 for int32", lambda m: m._transform_coordinates(
        E, np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, bool), np.zeros(1, np.int64),
        np.zeros(1, np.int32), np.zeros(1, np.int32), 0, 0, 10), TypeError, "argument 'representations': "),
    ("array: uint8 for bool", lambda m: m._transform_coordinates(
        E, np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, np.uint8), np.zeros(1, np.int32),
        np.zeros(1, np.int32), np.zeros(1, np.int32), 0, 0, 10), TypeError, "argument 'has_covariance': "),
]


@pytest.mark.parametrize("case, call, error, text", KINDS, ids=[k[0] for k in KINDS])
def test_argument_kinds(m, case, call, error, text):
    if error is None:
        call(m)
        return
    with pytest.raises(error) as info:
        call(m)
    assert type(info.value) is error
    assert str(info.value).startswith(text) or (text and text in str(info.value)), str(info.value)


def test_a_named_type_error_keeps_the_first_errors_cause(m):
    with pytest.raises(TypeError) as info:
        m._get_observers(["500"], E, IndexFailsWithCause(), 0)
    assert str(info.value) == "argument 'frame': no integer here"
    assert isinstance(info.value.__cause__, KeyError) and info.value.__cause__.args == ("root cause",)


LEAK_SCRIPT = r"""
import json, sys
import numpy as np
import _tarsel_rs as m

m._initialize(DATA_DIR, refresh=False)
N = 10_000
CSV = DATA_DIR + "/../orbits.csv"
with open(CSV, "w") as f:
    f.write("orbit_id,object_id,t,time_scale,a,e,i,raan,ap,ma,frame,origin\n")
    f.write("o1,,51544.5,TDB,2.5,0.1,0.2,0.3,0.4,0.5,ICRF,Sun\n")
    f.write("o2,x,51544.5,UTC,2.5,0.1,0.2,0.3,0.4,0.5,EclipticJ2000,Earth\n")
E = np.array([51544.5, 52000.25])
rows = dict(epochs=E, elements=np.array([[1.2, 0.1, 0.0, 0.001, 0.015, 0.0]] * 2),
            covariances=np.stack([np.eye(6) * 1e-8] * 2), has_covariance=np.array([True, False]),
            representations=np.zeros(2, np.int32), frames=np.zeros(2, np.int32),
            origins=np.full(2, 10, np.int32))
OBS = {"perm_id": ["433"], "prov_id": [None], "stn": ["568"], "obs_time": ["2000-01-01T00:00:00Z"],
       "ra": np.array([10.0]), "dec": np.array([5.0]), "rms_ra": np.array([0.5]), "rms_dec": np.array([0.5]),
       "mag": np.array([17.0]), "notes": [""]}
FULL_BAD_CONFIG = {"weighting": {"additional_layers": [{"kind": "observatory_rule", "obs_code": "568",
                                                        "sigma": [0.3, 0.3]}]},
                   "solve_for_flags": {"thrust": ["solved"]}, "photometry": {}, "output_representation": "x"}
transform_args = [rows[k] for k in ["epochs", "elements", "covariances", "has_covariance", "representations",
                                    "frames", "origins"]]
CASES = {
    "initialize": (m._initialize, (DATA_DIR,), {"refresh": False}),
    "initialize bad": (m._initialize, (), {"refresh": 1}),
    "download bad": (m._download_data, (b"x",), {}),
    "versions": (m._versions, (), {}),
    "version_string": (m._version_string, (), {}),
    "transform": (m._transform_coordinates, (*transform_args, 1, 1, 0), {}),
    "transform bad row": (m._transform_coordinates, (*transform_args, 1, 1, 3), {}),
    "transform bad type": (m._transform_coordinates, (E, E, E, E, E, E, E, 0, 0, 0), {}),
    "read csv": (m._read_orbits_csv, (CSV,), {}),
    "read csv missing": (m._read_orbits_csv, (CSV + ".missing",), {}),
    "sbdb empty": (m._query_sbdb, ([],), {}),
    "sbdb nul": (m._query_sbdb, (["a\0"],), {}),
    "radar empty": (m._query_radar, ([],), {}),
    "radar bad": (m._query_radar, ("433",), {}),
    "horizons empty": (m._query_horizons, ([], "500", E), {"cache_dir": "/tmp"}),
    "horizons nul": (m._query_horizons, (["a\0b"], "500", E), {}),
    "observers": (m._get_observers, (["500", "568"], E, 0, 10), {}),
    "observers bad": (m._get_observers, (["500"], E, 3, 10), {}),
    "convert": (m._convert_epochs, (E, "utc", "tdb"), {}),
    "convert bad": (m._convert_epochs, (E, "utc", "tt"), {}),
    "iso_to_mjd": (m._iso_to_mjd, (["2000-01-01T00:00:00Z"], "utc"), {}),
    "iso_to_mjd bad": (m._iso_to_mjd, (["nope"], "utc"), {}),
    "mjd_to_iso": (m._mjd_to_iso, (E, "tdb"), {}),
    "mjd_to_iso bad": (m._mjd_to_iso, (np.array([np.nan]), "tdb"), {}),
    "split": (m._split_gaussian, (np.zeros(6), np.eye(6), 3), {}),
    "split bad": (m._split_gaussian, (np.zeros(5), np.eye(6), 3), {}),
    "read_ades": (m._read_ades, (ADES_PATH,), {}),
    "read_ades bad": (m._read_ades, ("permID|stn\n\0",), {}),
    "determine bad observations": (m._determine, ({**OBS, "rms_dec": np.ones(2)}, {}), {}),
    "determine bad config": (m._determine, (OBS, FULL_BAD_CONFIG, {"a": rows}), {}),
    # By keyword: None among the watched arguments would count the
    # interpreter's own references to it.
    "determine bad radar": (m._determine, (OBS, {}), {"radar_dict": {
        "obs_time": ["t"], "observable": ["delay"], "trx": ["-14"], "rcv": ["-14"], "perm_id": [None],
        "prov_id": [None], "trk_sub": [None], "remarks": [None], "com": np.ones(2, np.int8)}}),
    "refine bad orbit": (m._refine_single, ({}, OBS, {}), {}),
    "evaluate bad config": (m._evaluate_single, (rows, OBS, FULL_BAD_CONFIG), {}),
}
B = m.BuiltSystem(1, 0, 250.0)
CASES.update({
    "builtsystem": (m.BuiltSystem, (0, 0), {}),
    "builtsystem divisor": (m.BuiltSystem, (2, 1), {"encounter_timescale_divisor": 0.5}, 1000),
    "builtsystem bad": (m.BuiltSystem, (0, 3), {}),
    "builtsystem bad type": (m.BuiltSystem, (0, "0"), {}),
    "for_od": (m.BuiltSystem.for_od, (1,), {}),
    "for_od bad": (m.BuiltSystem.for_od, (3,), {}),
    "describe": (B.describe, (), {}),
    "repr": (repr, (B,), {}),
    "eigenvector": (m._eigenvector_max_6x6, (np.asfortranarray(np.arange(36.0).reshape(6, 6)),), {}),
    "eigenvector bad": (m._eigenvector_max_6x6, (np.zeros((6, 5)),), {}),
    "default data dir": (m._default_data_dir, (), {}),
    "horizons vectors nul": (m._query_horizons_vectors, ("433\0", 60000.5), {}),
})
# The file functions. A write or a Parquet read costs up to nine
# milliseconds under the sanitiser (a writer's output buffer of a megabyte or
# so is mapped and unmapped per call), so 10,000 calls of each would take
# minutes. These loops are shorter and still long enough that a reference lost
# per call stands above the singletons' noise and a dictionary kept per call
# above the memory bound; the resident bound catches a writer's buffer kept
# per call. Each kind's CSV writer runs longest; its JSON and Parquet writers
# share its dictionary conversion and argument handling.
OUT = DATA_DIR + "/../leak_out"
ORBITS = m._read_orbits_csv(CSV)
m._write_orbits_json(OUT + ".json", ORBITS)
m._write_orbits_parquet(OUT + ".parquet", ORBITS)
# A read whose columns are large enough that their memory is kept between
# calls. Its ids are empty (the interpreter's one empty str), so the tracer's
# own tables, which grow with the objects one result holds, stay small.
rng = np.random.default_rng(7)
n = 20000
m._write_orbits_parquet(OUT + "_large.parquet", {
    "orbit_ids": [""] * n, "object_ids": [None] * n, "epoch_mjd_tdb": 60000.0 + rng.random(n),
    "elements": rng.normal(size=(n, 6)), "covariance": np.tile(np.eye(6) * 1e-8, (n, 1, 1)),
    "has_covariance": np.ones(n, np.uint8), "representation": ["cartesian"] * n, "frame": ["icrf"] * n,
    "origin": np.full(n, 10, np.int32)})
EPHEMERIS = {"orbit_ids": ["a", "b"], "obs_codes": ["500", "F51"], "epoch_mjd_tdb": E, "ra_deg": E / 1000.0,
             "dec_deg": E / -2000.0, "mag": np.array([20.5, np.nan])}
EVENTS = {"orbit_ids": ["a", "b"], "event_types": ["close_approach", "impact"], "bodies": ["Earth", "Moon"],
          "body_naif_ids": np.array([399, 301], dtype=np.int32), "epochs": E, "distance_au": np.array([0.01, 1e-5])}
RESIDUALS = {"ra_residuals_arcsec": np.array([0.1, -0.2]), "dec_residuals_arcsec": np.array([0.5, 0.25]),
             "selected": np.array([1, 0], dtype=np.uint8), "obs_ids": ["o1", None], "obs_codes": ["500", "F51"],
             "epochs": E}
CASES.update({
    "write orbits csv": (m._write_orbits_csv, (OUT + ".csv", ORBITS), {}, 1000),
    "write orbits json": (m._write_orbits_json, (OUT + ".json", ORBITS), {}, 200),
    "write orbits parquet": (m._write_orbits_parquet, (OUT + ".parquet", ORBITS), {}, 200),
    "write orbits nul": (m._write_orbits_json, (OUT + "\0", ORBITS), {}),
    "write orbits bad dict": (m._write_orbits_parquet, (OUT + ".parquet", {"orbit_ids": 1}), {}),
    "write orbits no directory": (m._write_orbits_csv, (OUT + "/missing/o.csv", ORBITS), {}, 1000),
    "read orbits json": (m._read_orbits_json, (OUT + ".json",), {}),
    "read orbits parquet": (m._read_orbits_parquet, (OUT + ".parquet",), {}, 300),
    "read orbits json missing": (m._read_orbits_json, (OUT + ".missing",), {}),
    "read orbits parquet large": (m._read_orbits_parquet, (OUT + "_large.parquet",), {}, 40),
    "write ephemeris csv": (m._write_ephemeris_csv, (OUT + ".csv", EPHEMERIS), {}, 1000),
    "write events csv": (m._write_events_csv, (OUT + ".csv", EVENTS), {}, 1000),
    "write residuals csv": (m._write_residuals_csv, (OUT + ".csv", RESIDUALS), {}, 1000),
    "write residuals bad dict": (m._write_residuals_json, (OUT + ".json", {"epochs": [1.0]}), {}),
})
# Determinations, refinements, evaluations and ADES reads answered by the
# forwarding stand-in with a scripted status and nothing written through the
# out arguments: success with empty records, the per-object failure status
# and a failure with its text. Each call scripts the next engine call, so the
# loop never waits on a real fit; what the module takes and gives back
# around the call is all that runs. The first answer of each function gets
# the full 10,000 calls; its other answers and routes share all but a few
# lines with it and get 2,000, where a reference lost per call still shows as
# 2,000 and a Python object kept per call stands above the memory bound.
import ctypes
stub = ctypes.CDLL(STUB)
stub.tarsel_forward_script.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_char_p]
stub.tarsel_forward_script.restype = ctypes.c_int32
stub.tarsel_forward_pending.restype = ctypes.c_size_t

def scripted(export, status, text, fn):
    def run(*args, **kwargs):
        if stub.tarsel_forward_script(export, status, text) != 0:
            raise SystemExit("the stand-in's script queue is full: a scripted call was never made")
        return fn(*args, **kwargs)
    return run

for export, status, text in ((b"tarsel_determine", 0, None), (b"tarsel_determine", -4, b"scripted objects"),
                             (b"tarsel_determine", -3, b"scripted failure")):
    CASES[f"determine scripted {status}"] = (scripted(export, status, text, m._determine), (OBS, {}, {"a": rows}),
                                             {}, N if status == 0 else 2000)
for export, status, text in ((b"tarsel_refine", 0, None), (b"tarsel_refine", -3, b"scripted failure")):
    CASES[f"refine scripted {status}"] = (scripted(export, status, text, m._refine_single), (rows, OBS, {}), {},
                                          N if status == 0 else 2000)
for export, status, text in ((b"tarsel_evaluate", 0, None), (b"tarsel_evaluate", -3, b"scripted failure")):
    CASES[f"evaluate scripted {status}"] = (scripted(export, status, text, m._evaluate_single), (rows, OBS, {}),
                                            {}, N if status == 0 else 2000)
# The same three through a built system, which the call must neither keep
# nor lose a reference to.
OD_SYSTEM = m.BuiltSystem.for_od(1)
for export, fn, args in ((b"tarsel_builtsystem_determine", m._determine, (OBS, {}, {"a": rows})),
                         (b"tarsel_builtsystem_refine", m._refine_single, (rows, OBS, {})),
                         (b"tarsel_builtsystem_evaluate", m._evaluate_single, (rows, OBS, {}))):
    for status, text in ((0, None), (-3, b"scripted failure")):
        CASES[f"{export.decode()} scripted {status}"] = (scripted(export, status, text, fn), args,
                                                         {"builtsystem": OD_SYSTEM}, 2000)
# The dictionaries of a populated fit, a failed object and an observation
# round trip, which the stand-in's empty answers never fill: built from
# scripted results through the test-only extension. The flags stay out of
# the watched arguments, as the interpreter moves True's count itself.
import _tarsel_seam as seam
CODES = list(range(16)) + [-1]
CASES.update({
    "fit dict full": (lambda codes: seam.sample_fit(True, 1, codes), (CODES,), {}),
    "fit dict bare": (lambda codes: seam.sample_fit(False, 0, codes), (CODES,), {}, 2000),
    "failed object": (seam.failed_outcome, (3,), {}, 2000),
    "observations round trip": (seam.observations_roundtrip, (OBS,), {}, 2000),
})
for status, text in ((0, None), (-3, b"scripted failure")):
    CASES[f"read_ades scripted {status}"] = (scripted(b"tarsel_read_ades", status, text, m._read_ades),
                                             (ADES_PATH,), {}, N if status == 0 else 2000)

sys.path.insert(0, SUPPORT)
from pymodule_support import leak_figures

report = {}
for name, (fn, args, kwargs, *calls) in CASES.items():
    report[name] = leak_figures(fn, args, kwargs, calls[0] if calls else N)
    report[name]["pending"] = stub.tarsel_forward_pending()
print(json.dumps(report))
"""


# About 30 s under the sanitiser preload: 10,000 calls of each of some
# seventy cases (fewer for the file writes and the scripted engine calls'
# variants, see above), so that one lost reference or
# a few bytes kept per call stand far above the interpreter's own noise.
def test_repeated_calls_leak_nothing(build_dir, libtarsel_path, tmp_path_factory):
    from pymodule_support import fixture_data_dir
    data = fixture_data_dir(build_dir, tmp_path_factory.mktemp("pymodule_leaks"))
    # A freed block goes back to the allocator at once (no quarantine), so
    # the resident size measures what the module keeps, not what the
    # sanitiser holds back to catch use after free.
    ades = ROOT / "tests" / "data" / "astrometry" / "ades" / "2023MQ5.psv"
    # Every call goes through the forwarding stand-in, which passes the
    # unscripted ones to the real library untouched.
    if platform.machine() != "x86_64":
        pytest.skip("the forwarding stand-in's trampolines are x86-64 assembly")
    stub = pathlib.Path(build_dir) / "tarsel-sys" / "libtarsel_stub_forwarding.so"
    if not stub.exists():
        pytest.fail(f"forwarding stand-in not built: {stub}")
    proc = run_python(build_dir, f"DATA_DIR = {str(data)!r}\nADES_PATH = {str(ades)!r}\nSTUB = {str(stub)!r}\n"
                      f"SUPPORT = {str(SUPPORT)!r}\n" + LEAK_SCRIPT, env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:handle_sigill=1", "TARSEL_LIB": str(stub),
                                        "TARSEL_FORWARD_LIB": str(libtarsel_path)}, timeout=600)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    for name, r in report.items():
        # Every scripted answer was taken by the call it was meant for.
        assert r["pending"] == 0, (name, r)
        assert_leak_bounds(name, r)
