"""The whole module surface: every name under __all__ is called somewhere in
the module's tests and none is a placeholder any more; repeated calls of the
observation query, the plan evaluation, the state query and every Session
member (refits failed by the forwarding stand-in) keep no references and no
memory."""
import gc
import json
import math
import pathlib
import re
import sys

import numpy as np
import pytest

from pymodule_support import (HELD_BOUND, held_growth, import_module, initialised_module, mixed_psv, run_python,
                              stand_in_session_run)

TESTS = pathlib.Path(__file__).resolve().parent
def test_every_name_is_called_and_none_is_a_placeholder(build_dir):
    m = import_module(build_dir)
    assert len(m.__all__) == 44
    suite = "\n".join(p.read_text() for p in TESTS.glob("test_*.py"))
    # Attribute uses (m._name, m.Session), names in strings (parametrised
    # tables, getattr), and f-string names whose braces stand for a suffix
    # such as the file format.
    used = set(re.findall(r"\.(\w+)\b", suite)) | set(re.findall(r"[\"'](\w+)[\"']", suite))
    templates = [re.compile(re.escape(a) + r"\w+" + re.escape(b) + "$")
                 for a, b in re.findall(r"f[\"'](_\w*)\{[^}]*\}(\w*)[\"']", suite)]
    unused = [name for name in m.__all__ if name not in used and not any(t.match(name) for t in templates)]
    assert unused == []
    placeholders = []
    for name in m.__all__:
        # More arguments than any signature takes: a built body refuses them
        # before doing anything (no data download, no context), a
        # placeholder raises whatever it is given.
        target = getattr(m, name)
        try:
            target(*([None] * 100))
        except NotImplementedError:
            placeholders.append(name)
        except TypeError:
            pass
    assert placeholders == []


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)[0]


def orbit_dict():
    cov = np.diag([1e-12, 1e-12, 1e-12, 1e-16, 1e-16, 1e-16]).reshape(1, 6, 6)
    return {"epochs": np.array([51544.5]), "elements": np.array([[1.0, 0.1, 0.0, 0.0, 0.017, 0.001]]),
            "covariances": cov, "has_covariance": np.array([True]), "representations": np.array([0], np.int32),
            "frames": np.array([0], np.int32), "origins": np.array([0], np.int32)}


def planned(kinds, **override):
    n = len(kinds)
    d = {"kinds": kinds, "epochs": [51545.0] * n, "optical_codes": ["568"] * n,
         "optical_sigma_ra_arcsec": [0.3] * n, "optical_sigma_dec_arcsec": [0.3] * n,
         "radar_transmit_stations": [0] * n, "radar_receive_stations": [0] * n, "radar_modes": [0] * n}
    for key in ("radar_bandwidth_hz", "radar_freq_resolution_hz", "radar_snr", "radar_target_h_mag",
                "radar_target_visual_albedo", "radar_target_radar_albedo", "radar_target_diameter_km",
                "radar_target_spin_period_hours", "radar_integration_s"):
        d[key] = [math.nan] * n
    d["radar_snr"] = [20.0] * n
    d.update(override)
    return d


def swallow(call):
    try:
        call()
    except (RuntimeError, ValueError, TypeError, OverflowError):
        pass


def native_bytes():
    """Bytes the C allocator holds live: the sanitiser's own count when it is
    loaded (its quarantine keeps freed blocks out of the resident size),
    else the C library's."""
    import ctypes
    process = ctypes.CDLL(None)
    try:
        count = process.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        class Info(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                       "fsmblks", "uordblks", "fordblks", "keepcost")]
        process.mallinfo2.restype = Info
        info = process.mallinfo2()
        return info.uordblks + info.hblkhd
    count.restype = ctypes.c_size_t
    return count()


def assert_no_growth(calls, repeat):
    """Runs every call `repeat` times after a warm-up; no reference to the
    shared singletons and no Python or native memory may be left per call."""
    for call in calls:
        for _ in range(50):  # first calls fill caches (interned keys, method caches)
            swallow(call)
    watched = (None, True, False)
    # Earlier tests' garbage collected now, not in the middle of the count.
    gc.collect()
    before = [sys.getrefcount(x) for x in watched]
    native = native_bytes()

    def run(times):
        for call in calls:
            for _ in range(times):
                swallow(call)

    grown = held_growth(run, repeat)
    after = [sys.getrefcount(x) for x in watched]
    # One reference kept per call would move a count by thousands; the
    # snapshots and frames of the measurement move them by a few.
    assert all(abs(a - b) < 100 for a, b in zip(after, before)), (before, after)
    # A dictionary or record kept per call would exceed these many times
    # over (63 KiB of memory held, Python and, under the sanitizer, native;
    # 1 MiB of native memory for thousands of calls); caches and the
    # allocators' slack stay far below them.
    assert grown < HELD_BOUND, grown
    assert native_bytes() - native < 1 << 20, native_bytes() - native


def test_repeated_queries_and_plans_keep_nothing(m):
    # The slowest test of the file, up to ten seconds under the boundary
    # sanitiser on a busy machine: 10,000 calls of each of ten cheap paths
    # (a per-call leak must stand out of the measurement), and 200 full plan
    # evaluations, whose cost is the engine's own work.
    epochs = np.linspace(51000.0, 52000.0, 5)
    orbit = orbit_dict()
    bad_rows = planned([0, 7])
    green_bank = planned([1], radar_transmit_stations=[1])
    cheap = [
        lambda: m._query_observations([]),
        lambda: m._query_observations(["a\x00b"]),
        lambda: m._query_observations("12893"),
        lambda: m._get_states(399, 10, epochs, 1),
        lambda: m._get_states(3, 10, epochs, 0),
        lambda: m._get_states(399, 10, epochs, 3),
        lambda: m._evaluate_plan(orbit, bad_rows, {}),
        lambda: m._evaluate_plan(orbit, planned([0]), {"force_model": "full"}),
        lambda: m._evaluate_plan(orbit, planned([0]), {"observatories": [{"obs_code": "568"}]}),
        lambda: m._evaluate_plan(orbit, green_bank, {}),
    ]
    assert_no_growth(cheap, 10_000)
    good = planned([0, 0, 1])
    assert_no_growth([lambda: m._evaluate_plan(orbit, good, {})], 200)


def test_repeated_session_members_keep_nothing(m):
    s = m.Session(mixed_psv(), {"debiasing": {"enabled": False}})
    calls = [s.n_observations, s.n_masked, s.n_active, s.history_len, s.unmask_all,
             lambda: s.mask(0), lambda: s.unmask(0), lambda: s.is_masked(1), lambda: s.mask(9),
             lambda: s.history(0), lambda: s.diff(0), lambda: s.mask(-1), lambda: s.is_masked("x")]
    assert_no_growth(calls, 10_000)
    text = mixed_psv()
    assert_no_growth([lambda: m.Session(text, {"force_model": "x"}),
                      lambda: m.Session.from_observations_dict({"ades": text}, {"debiasing": {"enabled": False}})],
                     500)


STUB_SCRIPT = r"""
import ctypes as C, json, sys, tracemalloc
import _tarsel_rs as m

stub = C.CDLL(STUB)
stub.tarsel_forward_script.argtypes = [C.c_char_p, C.c_int64, C.c_char_p]
stub.tarsel_forward_script.restype = C.c_int32
stub.tarsel_forward_calls.argtypes = [C.c_char_p]
stub.tarsel_forward_calls.restype = C.c_size_t
m._initialize(DATA_DIR, refresh=False)
s = m.Session(open(PSV).read(), {"debiasing": {"enabled": False}})
texts = []
def refit():
    assert stub.tarsel_forward_script(b"tarsel_session_refine", -2, b"session.refine failed: scripted") == 0
    try:
        s.refine()
    except RuntimeError as e:
        return str(e)
for _ in range(50):
    texts.append(refit())
native = NATIVE()
before = [sys.getrefcount(x) for x in (None, True, False)]
tracemalloc.start()
start = tracemalloc.take_snapshot()
for _ in range(10_000):
    texts[-1] = refit()
grown = sum(d.size_diff for d in tracemalloc.take_snapshot().compare_to(start, "filename"))
tracemalloc.stop()
native_grown = NATIVE() - native
print(json.dumps({"texts": sorted(set(texts)), "grown": grown, "native": native_grown,
                  "refs": [[sys.getrefcount(x) for x in (None, True, False)], before],
                  "calls": stub.tarsel_forward_calls(b"tarsel_session_refine"), "history": s.history_len()}))
"""


def test_repeated_failed_refits_keep_nothing(build_dir, libtarsel_path, tmp_path_factory):
    prelude, env = stand_in_session_run(build_dir, libtarsel_path, tmp_path_factory)
    import inspect
    native = inspect.getsource(native_bytes) + "NATIVE = native_bytes\n"
    proc = run_python(build_dir, prelude + native + STUB_SCRIPT, env=env)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    # Every refit ended in the scripted failure, reported with its code.
    assert out["texts"] == ["session.refine failed: scripted (code -2)"]
    assert out["calls"] == 10_050 and out["history"] == 0
    assert all(abs(a - b) < 100 for a, b in zip(*out["refs"])), out["refs"]
    assert out["grown"] < 64 * 1024, out
    assert out["native"] < 1 << 20, out
