"""Real astrometry as people have it, through the module: old plates among
the observations, radar rows inside the dictionary _read_ades returns, files
of formats that are not read, and one answer from C and Python for 2008 TC3
when the C record is written as the header says Python's defaults are."""
import json
import warnings

import numpy as np
import pytest

from pymodule_support import ROOT, SUPPORT, initialised_module, measured_data_dir, run_python

DATA = ROOT / "tests" / "data" / "astrometry"
# The fixture's asteroid kernel is synthetic, so its sixteen perturbers are
# left out; its debiasing table is a placeholder, so debiasing is off.
FIXTURE_ASTEROIDS = [2000001, 2000002, 2000003, 2000004, 2000007, 2000010, 2000015, 2000016, 2000031, 2000052,
                     2000065, 2000087, 2000088, 2000107, 2000511, 2000704]
CONFIG = {"debiasing": {"enabled": False}, "excluded_perturbers_naif": FIXTURE_ASTEROIDS}


@pytest.fixture(scope="module")
def env(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)


@pytest.fixture(scope="module")
def m(env):
    return env[0]


def lines_of(name):
    return (DATA / name).read_text().splitlines(keepends=True)


def radar_rows(radar, keep):
    return {k: ([v[i] for i in keep] if isinstance(v, list) else v[keep]) for k, v in radar.items()}


def test_dates_before_1960_are_left_out_with_one_warning(m):
    # The first three plates of 433 Eros (1893) ahead of its 2005 apparition:
    # the fit runs on the 2005 lines and keeps the old ones as rows that say
    # why they were not used.
    eros = lines_of("433.txt")
    old = [line for line in eros if line[15:19] < "1960"][:3]
    recent = [line for line in eros if line[15:19] == "2005"]
    assert [line[15:32] for line in old] == ["1893 10 29.4132  ", "1893 10 31.3458  ", "1893 11 01.3896  "]
    fit = m._determine(m._read_ades("".join(old + recent)), CONFIG)["objects"][0]
    assert fit["delivered"], fit.get("error")
    assert fit["warnings"] == ["3 observations (1893-10-29 to 1893-11-01) before 1960-01-01, where UTC is "
                               "undefined, left out of the fit; their rows carry the status "
                               "observer_construction_failed"]
    assert fit["summary_num_obs"] == len(old) + len(recent)
    reasons = fit["rejection_reasons"]
    assert reasons[:3] == ["observer_construction_failed"] * 3
    assert "observer_construction_failed" not in reasons[3:]
    assert not fit["selecteds"][:3].any()
    # The written times, days after MJD 0 (1858-11-17): 12765 is 1893-10-29
    # (erfa.cal2jd); 1e-6 d is the four-decimal day of the 80-column record
    # rounded once more.
    assert fit["obs_epochs"][:3] == pytest.approx([12765.4132, 12767.3458, 12768.3896], abs=1e-6)
    assert np.all(np.isnan(fit["ra_residuals"][:3]))
    # The same fit as without the old lines.
    alone = m._determine(m._read_ades("".join(recent)), CONFIG)["objects"][0]
    assert alone["warnings"] == []
    for key in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"):
        assert fit[key] == alone[key], key
    assert fit["ra_residuals"][3:].tolist() == alone["ra_residuals"].tolist()


@pytest.fixture(scope="module")
def apophis(m):
    """99942 Apophis as _read_ades returns it: December 2004 to February 2005
    from the optical file, with the January 2005 radar delays and Dopplers
    placed in the dictionary's "radar" key."""
    optical = [line for line in lines_of("99942.dat") if line[15:22] in ("2004 12", "2005 01", "2005 02")]
    obs = m._read_ades("".join(optical))
    radar = m._read_ades((DATA / "99942_RADAR_2005_2013.psv").read_text())["radar"]
    keep = [i for i, t in enumerate(radar["obs_time"]) if t.startswith("2005-01")]
    return obs, radar_rows(radar, keep)


RADAR_SCRIPT = r"""
import json
import numpy as np
import _tarsel_rs as m

m._initialize(DATA_DIR, refresh=False)
optical = [line for line in open(APOPHIS).read().splitlines(keepends=True)
           if line[15:22] in ("2004 12", "2005 01", "2005 02")]
obs = m._read_ades("".join(optical))
radar = m._read_ades(open(RADAR).read())["radar"]
keep = [i for i, t in enumerate(radar["obs_time"]) if t.startswith("2005-01")]
radar = {k: ([v[i] for i in keep] if isinstance(v, list) else v[keep]) for k, v in radar.items()}
given = m._determine(obs, CONFIG, None, radar)["objects"][0]
inside = m._determine({**obs, "radar": radar}, CONFIG)["objects"][0]
copy = {k: (list(v) if isinstance(v, list) else v.copy()) for k, v in radar.items()}
twice = m._determine({**obs, "radar": radar}, CONFIG, None, copy)["objects"][0]
keys = ("orbit_x", "orbit_vx", "summary_chi2", "summary_num_selected")
print(json.dumps({"n_optical": len(obs["stn"]), "n_radar": len(radar["obs_time"]),
                  "delivered": [given["delivered"], inside["delivered"], twice["delivered"]],
                  "error": given.get("error"), "n_rows": len(inside.get("obs_ids", [])),
                  "kinds": sorted(k for k in inside.get("radar_kinds", []) if k),
                  "same": [inside.get(k) == given.get(k) for k in keys],
                  "same_twice": [twice.get(k) == given.get(k) for k in keys]}))
"""


def test_radar_rows_inside_the_read_dictionary_are_fitted(build_dir, tmp_path_factory):
    # 99942 Apophis from December 2004 to February 2005 with its January 2005
    # radar delays and Dopplers, as _read_ades returns them; in a fresh
    # interpreter on the data directory with the measured Earth orientation,
    # which the stations need.
    directory = measured_data_dir(build_dir, tmp_path_factory.mktemp("measured"))
    prelude = (f"DATA_DIR = {str(directory)!r}\nAPOPHIS = {str(DATA / '99942.dat')!r}\n"
               f"RADAR = {str(DATA / '99942_RADAR_2005_2013.psv')!r}\nCONFIG = {CONFIG!r}\n")
    proc = run_python(build_dir, prelude + RADAR_SCRIPT, timeout=300)
    assert proc.returncode == 0, proc.stderr
    r = json.loads(proc.stdout.splitlines()[-1])
    assert (r["n_optical"], r["n_radar"]) == (860, 5)
    assert r["delivered"] == [True] * 3, r["error"]
    # Every radar row is in the result, and the fit is the one radar_dict
    # gives; the same rows also as radar_dict (a copy) are one set, not two.
    assert r["n_rows"] == 860 + 5
    assert r["kinds"] == ["delay", "delay", "doppler", "doppler", "doppler"]
    assert all(r["same"]) and all(r["same_twice"]), r


def test_two_different_radar_sets_are_refused(m, apophis):
    optical, radar = apophis
    assert len(radar["obs_time"]) == 5 and len(optical["stn"]) == 860
    # Four of the five rows, or the five with one Doppler changed by 1 Hz.
    fewer = radar_rows(radar, [0, 1, 2, 3])
    changed = radar_rows(radar, [0, 1, 2, 3, 4])
    doppler = changed["observable"].index("doppler")
    changed["doppler"][doppler] += 1.0
    for other, n in ((fewer, 4), (changed, 5)):
        with pytest.raises(ValueError, match=r"radar observations given twice, as two different sets: 5 rows under "
                                             rf"obs_dict\['radar'\] and {n} in radar_dict; give them in one place"):
            m._determine({**optical, "radar": radar}, CONFIG, None, other)
    with pytest.raises(TypeError, match=r"obs_dict\['radar'\] must be a dict of radar columns"):
        m._determine({**optical, "radar": [1]}, CONFIG)


def start_orbit():
    """A heliocentric Cartesian orbit with a covariance near Apophis in
    early 2005, enough to start a refinement."""
    return {"epochs": np.array([53400.0]), "elements": np.array([[-0.9, 0.3, 0.1, -0.006, -0.016, -0.001]]),
            "covariances": np.eye(6).reshape(1, 6, 6) * 1e-8, "has_covariance": np.array([True]),
            "representations": np.array([0], np.int32), "frames": np.array([0], np.int32),
            "origins": np.array([10], np.int32)}


def test_functions_that_fit_optical_rows_only_name_the_radar_rows_they_leave_out(m, apophis):
    optical, radar = apophis
    obs = {**optical, "radar": radar}
    orbit = start_orbit()
    left_out = ("uses optical observations only: the 5 radar observations given with them are left out; "
                "_determine fits radar observations")
    # As errors, the warnings stop the calls before any fit.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name, call in (("_refine_single", lambda: m._refine_single(orbit, obs, CONFIG)),
                           ("_evaluate_single", lambda: m._evaluate_single(orbit, obs, CONFIG))):
            with pytest.raises(UserWarning) as raised:
                call()
            assert str(raised.value).startswith(f"{name} {left_out}"), str(raised.value)
    with pytest.warns(UserWarning, match=rf"^Session.from_observations_dict {left_out}"):
        session = m.Session.from_observations_dict(obs, CONFIG)
    assert session.n_observations() == 860
    # Without radar rows nothing is said.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.Session.from_observations_dict(optical, CONFIG).n_observations() == 860


def test_radar_rows_alone_say_what_is_missing(m):
    # The radar file of Apophis on its own: no optical row to start from.
    obs = m._read_ades((DATA / "99942_RADAR_2005_2013.psv").read_text())
    assert (len(obs["stn"]), len(obs["radar"]["obs_time"])) == (0, 46)
    copy = {k: (list(v) if isinstance(v, list) else v.copy()) for k, v in obs["radar"].items()}
    for args in ((obs, CONFIG, None, obs["radar"]), (obs, CONFIG), ({**obs, "radar": None}, CONFIG, None, copy)):
        (fit,) = m._determine(*args)["objects"]
        assert not fit["delivered"] and fit["error_kind"] == "radar_only", fit
        assert fit["error"].startswith("radar-only orbit determination is under-determined: 46 radar "
                                       "observation(s) but no optical astrometry."), fit["error"]
    # The functions that fit optical rows alone say that there are none.
    orbit = start_orbit()
    for name in ("_refine_single", "_evaluate_single"):
        with pytest.warns(UserWarning, match="the 46 radar observations given with them are left out"):
            with pytest.raises(RuntimeError, match=rf"^{name} needs optical observations and obs_dict holds none$"):
                getattr(m, name)(orbit, obs, CONFIG)
    with pytest.warns(UserWarning), pytest.raises(RuntimeError, match=r"^no optical observations to make a session "
                                                                      r"of \(the 46 radar observations of the set "
                                                                      r"take no part in a session\) \(code -1\)$"):
        m.Session.from_observations_dict(obs, CONFIG)


def test_a_file_of_old_plates_alone_says_why_nothing_is_left(m):
    # The first three plates of 433 Eros (1893) alone: all are set aside, and
    # the failure says so instead of only that no observation remained.
    old = [line for line in lines_of("433.txt") if line[15:19] < "1960"][:3]
    (fit,) = m._determine(m._read_ades("".join(old)), CONFIG)["objects"]
    assert not fit["delivered"] and fit["error_kind"] == "iod"
    assert fit["error"] == ("IOD failed: need at least 3 observations, got 0; 3 observations (1893-10-29 to "
                            "1893-11-01) were set aside as dated before 1960-01-01, where UTC is undefined: the fit "
                            "cannot use them")


FORMATS = "ADES pipe-separated text (PSV) or as MPC 80-column records"


@pytest.mark.parametrize("name,looks_like", [
    ("ades/319.xml", "XML (such as ADES XML)"),
    ("ades/obs.xml", "XML (such as ADES XML)"),
    ("ades/319.json", "JSON"),
    ("99942_RADAR_2005_2013.json", "JSON (such as a radar astrometry answer of a web service)"),
    ("99942_RADAR_2021.dat", "a tab-separated table (such as a radar astrometry table)"),
    ("99942_RADAR_2005_2013.dat", "a tab-separated table (such as a radar astrometry table)"),
])
def test_files_of_other_formats_are_named_and_diagnosed(m, tmp_path, name, looks_like):
    path = DATA / name
    with pytest.raises(RuntimeError) as raised:
        m._read_ades(str(path))
    text = str(raised.value)
    assert text.startswith(f"reading {path}: "), text
    assert f"the text looks like {looks_like}" in text and FORMATS in text, text
    # The head of the file alone, as text: the same diagnosis, without a name.
    head = "".join(path.read_text().splitlines(keepends=True)[:4])
    with pytest.raises(RuntimeError) as raised:
        m._read_ades(head if "\n" in head else head + "\n")
    assert f"the text looks like {looks_like}" in str(raised.value) and "reading " not in str(raised.value)


def test_files_that_are_read_keep_their_own_errors(m, tmp_path):
    # A broken 80-column file still reports its line, now with its name.
    bad = tmp_path / "bad.obs"
    bad.write_text("00433         A1893 1x 29.4132  06 08 59.32 +53 39 04.2                 HA053802\n")
    with pytest.raises(RuntimeError, match=rf"^reading {bad}: ADES parse error: Invalid argument: MPC80 parse error: "
                                           r"MPC 80-col line 1: bad month: '1x' \(code -2\)$"):
        m._read_ades(str(bad))


TC3_SCRIPT = r"""
import ctypes as C
import json
import math
import sys
import _tarsel_rs as m

sys.path.insert(0, TESTS)
sys.path.insert(0, SUPPORT)
import tarsel_ctypes as T
from pymodule_support import fit_bitwise

m._initialize(DATA_DIR, refresh=False)
text = open(TC3).read()
fit = m._determine(m._read_ades(text), CONFIG)["objects"][0]
report = {"delivered": fit["delivered"], "error": fit.get("error"),
          "python": [fit.get("summary_num_obs"), fit.get("summary_num_selected")]}

# The C record the header gives for the module's defaults, with the
# fixture's two exceptions (debiasing off, the asteroids left out).
record = T.TarselOdConfig()
C.memset(C.byref(record), 0, C.sizeof(record))
layer = T.TarselWeightingLayer()
C.memset(C.byref(layer), 0, C.sizeof(layer))
layer.kind = 1
layer.start_epoch_mjd_tdb = layer.end_epoch_mjd_tdb = math.nan
layer.max_gap_days = 0.5
record.force_model = 2
record.weighting.enabled, record.weighting.preset, record.weighting.sigma_policy = 1, 1, -1
record.weighting.additional_layers, record.weighting.n_additional_layers = C.pointer(layer), 1
record.debiasing.enabled = 0
excluded = (C.c_int32 * len(ASTEROIDS))(*ASTEROIDS)
record.excluded_perturbers, record.n_excluded_perturbers = excluded, len(ASTEROIDS)
record.allow_arc_truncation = record.coorbital_enabled = -1
record.solve_for = 2
record.rejection.enabled, record.rejection.kind, record.rejection.lambda_ = 1, T.REJECTION_KIND_ADAPTIVE, 1.0

lib = T.load(LIB)
options = T.TarselDataDirOptions()
options.refresh, options.tier = 2, 3
ctx = lib.tarsel_context_from_data_dir_with(DATA_DIR.encode(), C.byref(options))
assert ctx, T.last_error(lib)
rows, n = C.POINTER(T.TarselObservation)(), C.c_size_t()
radar, n_radar = C.POINTER(T.TarselRadarObservation)(), C.c_size_t()
assert lib.tarsel_read_ades(text.encode(), C.byref(rows), C.byref(n), C.byref(radar), C.byref(n_radar)) == 0


def determine():
    out = T.TarselDetermineResults()
    assert lib.tarsel_determine(ctx, rows, n.value, None, 0, None, 0, C.byref(record), C.byref(out)) == 0, \
        T.last_error(lib)
    return out


direct = determine()
report["bitwise"] = fit_bitwise(direct.outcomes[0].result, fit)
lib.tarsel_determine_results_free(C.byref(direct))
record.rejection.lambda_ = 0.0
zero = determine()
z = zero.outcomes[0].result
report["lambda0"] = [z.num_selected, z.num_rejected, z.chi2 < fit["summary_chi2"]]
lib.tarsel_determine_results_free(C.byref(zero))
lib.tarsel_observations_free(rows, n.value)
lib.tarsel_context_free(ctx)
print(json.dumps(report))
"""


def test_2008tc3_is_one_fit_through_c_and_python(build_dir, libtarsel_path, tmp_path_factory):
    # All 883 observations, on the data directory with the measured Earth
    # orientation, in a fresh interpreter (the module's context is the
    # process's); C reads the same text and gets the record the header
    # describes.
    directory = measured_data_dir(build_dir, tmp_path_factory.mktemp("measured"))
    prelude = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nSUPPORT = {str(SUPPORT)!r}\n"
               f"LIB = {str(libtarsel_path)!r}\nDATA_DIR = {str(directory)!r}\nTC3 = {str(DATA / '2008TC3.txt')!r}\n"
               f"CONFIG = {CONFIG!r}\nASTEROIDS = {FIXTURE_ASTEROIDS!r}\n")
    proc = run_python(build_dir, prelude + TC3_SCRIPT, timeout=300)
    assert proc.returncode == 0, proc.stderr
    r = json.loads(proc.stdout.splitlines()[-1])
    assert r["delivered"], r["error"]
    assert r["python"] == [883, 860]
    assert all(r["bitwise"].values()), r["bitwise"]
    # A zero lambda is a growth factor of its own, not the default: the
    # threshold stays at its base and three more observations go.
    assert r["lambda0"] == [857, 26, True]
