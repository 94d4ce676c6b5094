"""The Session class: construction from ADES text, a file or an observations
dictionary; masks, refits, history and differences, checked against the
session exports called through ctypes on 2008 TC3 and Apophis; the borrow and thread
rules, and the release of the engine session and of refused observations
counted by the forwarding stand-in engine."""
import gc
import json
import sys

import pytest

from pymodule_support import (ROOT, SUPPORT, in_thread, initialised_module, measured_data_dir, mixed_psv, run_python,
                              stand_in_session_run)

DATA = ROOT / "tests" / "data"
ASTROMETRY = DATA / "astrometry"
# The fixture's debiasing table is a placeholder: debiasing stays off.
CONFIG = {"debiasing": {"enabled": False}}


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)[0]


@pytest.fixture
def session(m):
    return m.Session(mixed_psv(), CONFIG)


def test_three_constructors_count_the_same_optical_rows(m, tmp_path):
    text = mixed_psv()
    obs = m._read_ades(text)
    assert (len(obs["stn"]), len(obs["radar"]["obs_time"])) == (2, 56)
    path = tmp_path / "mixed.psv"
    path.write_text(text)
    with pytest.warns(UserWarning) as caught:
        sessions = [m.Session(text, CONFIG), m.Session(str(path), CONFIG),
                    m.Session(ades_path_or_content=text, config_dict=CONFIG),
                    m.Session.from_observations_dict(obs, CONFIG),
                    m.Session.from_observations_dict({"ades": text}, CONFIG)]
    for s in sessions:
        # Radar rows take no part in a session.
        assert (s.n_observations(), s.n_masked(), s.n_active(), s.history_len()) == (2, 0, 2, 0)
    # Each constructor says so, with their number.
    said = [str(w.message) for w in caught]
    assert [text.split(" uses ")[0] for text in said] == ["Session"] * 3 + ["Session.from_observations_dict"] * 2
    assert all("the 56 radar observations given with them are left out" in text for text in said), said
    assert all(type(s) is m.Session for s in sessions)


def test_an_output_epoch_outside_the_kernels_is_refused_before_any_fit(m):
    """A Julian date given as the output epoch would fail only at the fit's
    last step, blaming the initial orbit; the refusal names the key, the
    kernels' span (the fixture's MJD TDB 50449.0 to 55198.0) and the slip."""
    config = {**CONFIG, "output_epoch": {"mode": "explicit", "mjd_tdb": 2454746.5}}
    expected = ("output_epoch.mjd_tdb = 2454746.5 lies outside the loaded ephemeris coverage, MJD TDB 50449.0 to "
                "55198.0: the fitted orbit could not be propagated there; is this a JD? MJD = JD \u2212 2400000.5 "
                "(code -1)")
    session = m.Session(mixed_psv(), config)
    with pytest.raises(RuntimeError) as info:
        session.refine()
    assert str(info.value) == expected
    assert session.history_len() == 0
    with pytest.raises(RuntimeError) as info:
        m._determine(m._read_ades(mixed_psv()), config)
    assert str(info.value) == expected


def test_subclass_construction_keeps_the_subclass(m):
    class Mine(m.Session):
        pass
    s = Mine(mixed_psv(), CONFIG)
    assert type(s) is Mine and s.n_observations() == 2
    # The static constructor always makes exactly a Session.
    assert type(Mine.from_observations_dict({"ades": mixed_psv()}, CONFIG)) is m.Session


CONSTRUCTOR_REFUSALS = [
    (lambda m: m.Session(mixed_psv()), TypeError, "Session() missing required argument 'config_dict'"),
    (lambda m: m.Session(5, CONFIG), TypeError, "argument 'ades_path_or_content'"),
    (lambda m: m.Session(mixed_psv(), [CONFIG]), TypeError, "argument 'config_dict'"),
    (lambda m: m.Session.from_observations_dict([], []), TypeError, "argument 'obs_dict'"),
    (lambda m: m.Session.from_observations_dict({}, []), TypeError, "argument 'config_dict'"),
    # The observations are read before the settings.
    (lambda m: m.Session.from_observations_dict({"stn": ["568"]}, {"force_model": "x"}), RuntimeError,
     "missing 'perm_id'"),
    (lambda m: m.Session(mixed_psv(), {"force_model": "x"}), ValueError, "unknown force_model: x"),
    (lambda m: m.Session("", CONFIG), RuntimeError, "no optical observations to make a session of (code -1)"),
]


@pytest.mark.parametrize("call,error,text", CONSTRUCTOR_REFUSALS)
def test_constructor_refusals(m, call, error, text):
    with pytest.raises(error) as raised:
        call(m)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value).startswith(text), str(raised.value)


def test_fresh_session_has_no_history(session):
    assert session.history_len() == 0
    with pytest.raises(RuntimeError, match=r"^prior_idx 0 out of bounds \(history has 0\) \(code -1\)$"):
        session.diff(0)
    with pytest.raises(RuntimeError, match=r"^history index 0 out of bounds \(history has 0\) \(code -1\)$"):
        session.history(0)


def test_index_bounds_and_conversions(session):
    n = session.n_observations()
    session.mask(n - 1)  # the last valid index
    assert session.is_masked(n - 1)
    with pytest.raises(RuntimeError) as raised:
        session.mask(n)
    assert str(raised.value) == f"mask index {n} out of bounds (session has {n} observations) (code -1)"
    with pytest.raises(RuntimeError) as raised:
        session.unmask(n + 3)
    assert str(raised.value) == f"unmask index {n + 3} out of bounds (session has {n} observations) (code -1)"
    # Past the end is simply not masked.
    assert session.is_masked(n) is False and session.is_masked(2**64 - 1) is False
    for method in (session.mask, session.unmask, session.is_masked, session.history, session.diff):
        with pytest.raises(OverflowError):
            method(-1)
        with pytest.raises(OverflowError):
            method(2**64)
        with pytest.raises(TypeError):
            method("1")
    with pytest.raises(TypeError, match="argument 'prior_idx'"):
        session.diff(1.0)
    with pytest.raises(TypeError):
        session.mask()
    with pytest.raises(TypeError):
        session.n_masked(1)
    assert session.n_masked() == 1


def test_masks_are_idempotent(session):
    session.mask(0)
    session.mask(0)
    assert (session.n_masked(), session.n_active()) == (1, 1)
    session.unmask(1)  # already active
    assert (session.n_masked(), session.n_active()) == (1, 1)
    session.unmask(idx=0)
    assert (session.n_masked(), session.is_masked(0)) == (0, False)
    session.mask(0)
    session.mask(1)
    session.unmask_all()
    assert (session.n_masked(), session.n_active()) == (0, 2)


class Reentrant:
    """An index whose conversion calls back into the session it indexes."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 0


def test_reentry_through_the_index_conversion_meets_the_borrow(session):
    # The exclusive borrow is held while mask converts its index.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        session.mask(Reentrant(session.n_observations))
    # A shared borrow is held while is_masked converts its index.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        session.is_masked(Reentrant(lambda: session.mask(0)))
    # Shared uses may nest.
    assert session.is_masked(Reentrant(session.n_observations)) is False
    assert session.n_masked() == 0  # nothing was masked, every borrow is gone
    session.mask(0)
    assert session.n_masked() == 1


def test_methods_from_another_thread_panic(session):
    for call in (session.n_observations, lambda: session.mask(0), session.refine, lambda: session.history(0)):
        box = in_thread(call)
        error = box["error"]
        # Not an Exception: `except Exception` does not swallow it.
        assert isinstance(error, BaseException) and not isinstance(error, Exception)
        assert "another thread" in str(error)
    session.mask(1)
    assert (session.n_masked(), session.is_masked(1)) == (1, True)


def test_before_initialize(build_dir):
    proc = run_python(build_dir, """
        import _tarsel_rs as m
        for call in (lambda: m.Session("x", {}), lambda: m.Session.from_observations_dict({}, {})):
            try:
                call()
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["RuntimeError tarsel not initialized. Call tarsel.initialize() first."] * 2


STUB_SCRIPT = r"""
import ctypes as C, gc, json, sys, threading
import _tarsel_rs as m

stub = C.CDLL(STUB)
stub.tarsel_forward_calls.argtypes = [C.c_char_p]
stub.tarsel_forward_calls.restype = C.c_size_t
def calls(name):
    return stub.tarsel_forward_calls(name.encode())

m._initialize(DATA_DIR, refresh=False)
text = open(PSV).read()
out = {}
frees = calls("tarsel_observations_free")
try:
    m.Session(text, {"force_model": "x"})
except ValueError as e:
    out["refused"] = str(e)
out["observations_freed"] = calls("tarsel_observations_free") - frees
out["radar_freed"] = calls("tarsel_radar_observations_free")
out["sessions_made"] = calls("tarsel_session_new")

seen = []
sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
s = m.Session(text, CONFIG)
holder = [s]
del s
gc.collect()
before = calls("tarsel_session_free")
t = threading.Thread(target=holder.clear)
t.start()
t.join()
out["foreign_free"] = calls("tarsel_session_free") - before
out["seen"] = seen
s = m.Session(text, CONFIG)
before = calls("tarsel_session_free")
del s
out["own_free"] = calls("tarsel_session_free") - before
print(json.dumps(out))
"""


def test_releases_counted_by_the_stand_in(build_dir, libtarsel_path, tmp_path_factory):
    prelude, env = stand_in_session_run(build_dir, libtarsel_path, tmp_path_factory)
    proc = run_python(build_dir, prelude + f"CONFIG = {CONFIG!r}\n" + STUB_SCRIPT, env=env)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    # Refused settings: the read observations (optical and radar) are
    # released and no engine session is asked for.
    assert out["refused"] == "unknown force_model: x"
    assert out["observations_freed"] == 1 and out["radar_freed"] == 1 and out["sessions_made"] == 0
    # The last reference gone on another thread: reported, and the engine
    # session released once.
    assert out["foreign_free"] == 1
    assert out["seen"] == ["a Session belongs to the thread that created it and was dropped on another thread"]
    assert out["own_free"] == 1


FIT_SCRIPT = r"""
import ctypes as C, json, math, sys
import numpy as np
sys.path.insert(0, TESTS)
sys.path.insert(0, SUPPORT)
import tarsel_ctypes as T
from pymodule_support import fit_bitwise, lock_share, same_dict
import _tarsel_rs as m
import _tarsel_seam as seam

m._initialize(DATA_DIR, refresh=False)
text = open(ARC, encoding="utf-8").read()
s = m.Session(text, CONFIG)
n = s.n_observations()
first = s.refine()


report = {"n": n, "history_len": s.history_len()}
d0 = s.diff(0)
report["diff_same"] = d0
gone = list(range(0, 2 * 10, 2))
for i in gone:
    s.mask(i)
report["counts"] = [s.n_masked(), s.n_active()]
report["gil_share"], masked = lock_share(s.refine)
report["masked_rows"] = len(masked["obs_ids"])
report["diff"] = s.diff(0)
report["history0_is_first"] = same_dict(s.history(0), first)
report["history1_is_masked"] = same_dict(s.history(1), masked)

# The session exports through ctypes on the same records and settings.
lib = T.load(LIB)
options = T.TarselDataDirOptions()
options.refresh, options.tier = 2, 3
ctx = lib.tarsel_context_from_data_dir_with(DATA_DIR.encode(), C.byref(options))
assert ctx, T.last_error(lib)
rows, count_c = C.POINTER(T.TarselObservation)(), C.c_size_t()
radar, n_radar = C.POINTER(T.TarselRadarObservation)(), C.c_size_t()
assert lib.tarsel_read_ades(text.encode(), C.byref(rows), C.byref(count_c), C.byref(radar), C.byref(n_radar)) == 0
record = T.TarselOdConfig.from_buffer_copy(seam.od_config_record(CONFIG))
session = lib.tarsel_session_new(rows, count_c.value, C.byref(record))
assert session, T.last_error(lib)
def refine():
    r = T.TarselOdResult()
    assert lib.tarsel_session_refine(session, ctx, C.byref(r)) == 0, T.last_error(lib)
    return r
c_first = refine()
report["bitwise_first"] = fit_bitwise(c_first, first)
for i in gone:
    assert lib.tarsel_session_mask(session, i) == 0
c_masked = refine()
report["bitwise_masked"] = fit_bitwise(c_masked, masked)
lib.tarsel_od_result_free(C.byref(c_first))
lib.tarsel_od_result_free(C.byref(c_masked))
lib.tarsel_session_free(session)
lib.tarsel_observations_free(rows, count_c.value)
lib.tarsel_context_free(ctx)
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def measured_dir(build_dir, tmp_path_factory):
    return measured_data_dir(build_dir, tmp_path_factory.mktemp("measured"))


def tc3_arc(build_dir, measured_dir, tmp_path):
    """2008 TC3's first 200 observations, from the day before it struck, on
    the fixture data (its planetary excerpt covers 1997-2009)."""
    lines = (ASTROMETRY / "2008TC3.txt").read_text(encoding="utf-8").splitlines(keepends=True)
    return "".join(lines[:200]), 54746.0, measured_dir


def apophis_arc(build_dir, measured_dir, tmp_path):
    """Apophis's optical astrometry of 2004-2008, within the fixture's
    planetary excerpt."""
    lines = (ASTROMETRY / "99942.dat").read_text(encoding="utf-8").splitlines(keepends=True)
    return "".join(line for line in lines if "2004 03 15" <= line[15:25] <= "2008 12 31"), 54800.0, measured_dir


@pytest.mark.serial
@pytest.mark.parametrize("arc", [tc3_arc, apophis_arc], ids=["2008TC3", "Apophis"])
def test_refits_equal_the_session_exports(build_dir, libtarsel_path, measured_dir, tmp_path, arc):
    # Four refits (two through the module, two through ctypes) of 200
    # observations of 2008 TC3, a few seconds, or of 1409 of Apophis, up to
    # ten seconds under the boundary sanitiser on a busy machine: its first
    # fit starts from no orbit at all and its arc is what the Session was
    # made for. Both on the fixture data with the measured Earth
    # orientation, which topocentric stations need.
    text, output_epoch, data_dir = arc(build_dir, measured_dir, tmp_path)
    path = tmp_path / "arc.txt"
    path.write_text(text, encoding="utf-8")
    fixture_asteroids = [2000001, 2000002, 2000003, 2000004, 2000007, 2000010, 2000015, 2000016, 2000031,
                         2000052, 2000065, 2000087, 2000088, 2000107, 2000511, 2000704]
    config = {"debiasing": {"enabled": False}, "excluded_perturbers_naif": fixture_asteroids,
              "output_epoch": {"mode": "explicit", "mjd_tdb": output_epoch}}
    prelude = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nSUPPORT = {str(SUPPORT)!r}\n"
               f"LIB = {str(libtarsel_path)!r}\n"
               f"DATA_DIR = {str(data_dir)!r}\nARC = {str(path)!r}\nCONFIG = {config!r}\n")
    proc = run_python(build_dir, prelude + FIT_SCRIPT, timeout=600)
    assert proc.returncode == 0, proc.stderr
    r = json.loads(proc.stdout.splitlines()[-1])
    n = r["n"]
    assert n == len([line for line in text.splitlines() if line.strip()]) and r["history_len"] == 1
    # One fit compared with itself: nothing moves.
    assert r["diff_same"] == {"reduced_chi2_delta": 0.0, "iterations_delta": 0, "n_observations_delta": 0,
                              "update_norm_current": r["diff_same"]["update_norm_prior"],
                              "update_norm_prior": r["diff_same"]["update_norm_prior"]}
    assert r["counts"] == [10, n - 10]
    assert r["masked_rows"] == n - 10
    assert r["diff"]["n_observations_delta"] == -10
    assert list(r["diff"]) == ["reduced_chi2_delta", "iterations_delta", "n_observations_delta",
                               "update_norm_current", "update_norm_prior"]
    assert r["history0_is_first"] and r["history1_is_masked"]
    assert all(r["bitwise_first"].values()), r["bitwise_first"]
    assert all(r["bitwise_masked"].values()), r["bitwise_masked"]
    # A thread spinning in Python while the refit runs keeps a good share of
    # its solo rate; a held lock gives almost zero.
    assert r["gil_share"] >= 0.25, r["gil_share"]
