"""Where the extension module is, how to import it in this interpreter, and
how to run a fresh interpreter with it (for what a process can do once:
import, the global context, a failed engine load); and the checks the test
files share (the C context opened a second time, the interpreter lock's
release, refusals, leftover memory, work on several threads)."""
import contextlib
import ctypes
import gc
import importlib
import math
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# This file's directory, for fresh interpreters that use these helpers.
SUPPORT = pathlib.Path(__file__).resolve().parent
# The ctypes declarations of the C interface, the tests' second road to the
# engine.
sys.path.insert(0, str(ROOT / "tarsel-c" / "tests"))


def module_dir(build_dir) -> pathlib.Path:
    return pathlib.Path(build_dir) / "tarsel-py"


def module_file(build_dir) -> pathlib.Path:
    found = sorted(module_dir(build_dir).glob("_tarsel_rs*.so"))
    if not found:
        pytest.fail(f"_tarsel_rs not built in {module_dir(build_dir)}")
    return found[0]


def _put_on_path(build_dir):
    path = str(module_dir(build_dir))
    if path not in sys.path:
        sys.path.insert(0, path)


def import_module(build_dir):
    _put_on_path(build_dir)
    return importlib.import_module("_tarsel_rs")


def import_seam(build_dir):
    """The test-only extension that exposes the module's readers and
    extractors (built beside the module)."""
    _put_on_path(build_dir)
    return importlib.import_module("_tarsel_seam")


def _preload(module: pathlib.Path) -> str:
    """The sanitiser runtimes a fresh interpreter needs before it can load an
    instrumented module (the test command preloads them into this one)."""
    if b"libasan.so" not in module.read_bytes():
        return ""
    names = []
    for lib in ("libasan.so", "libstdc++.so"):
        names.append(subprocess.run(["gcc", f"-print-file-name={lib}"], capture_output=True, text=True,
                                    check=True).stdout.strip())
    return " ".join(names)


def run_python(build_dir, code, env=None, pythonpath=None, timeout=120):
    """Runs code in a fresh interpreter that finds the module; returns the
    completed process (text output). An env value of None removes the
    variable."""
    module = module_file(build_dir)
    full_env = dict(os.environ)
    full_env.pop("TARSEL_OFFLINE", None)
    full_env["PYTHONPATH"] = str(pythonpath or module.parent)
    full_env.setdefault("ASAN_OPTIONS", "detect_leaks=0:handle_sigill=1")
    preload = _preload(module)
    if preload:
        full_env["LD_PRELOAD"] = preload
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=timeout)


def fixture_data_dir(build_dir, directory: pathlib.Path) -> pathlib.Path:
    """The tests' fixture data directory (a DE405 excerpt standing in for the
    planetary kernel, with every file the Standard tier names)."""
    subprocess.run([str(pathlib.Path(build_dir) / "trelline" / "trelline_context_probe"), "fixture",
                    str(directory)], check=True)
    return directory


_DATA_DIRS = {}


def initialised_module(build_dir, tmp_path_factory):
    """The module with its process-global context built, strictly offline,
    from the fixture data directory (one per process: the first
    initialisation wins, later ones return at once)."""
    m = import_module(build_dir)
    if "dir" not in _DATA_DIRS:
        _DATA_DIRS["dir"] = fixture_data_dir(build_dir, tmp_path_factory.mktemp("pymodule_context"))
    m._initialize(str(_DATA_DIRS["dir"]), refresh=False)
    return m, _DATA_DIRS["dir"]


@contextlib.contextmanager
def capi_context(lib, data_dir):
    """The same data directory opened a second time through the C interface,
    with the module's options (strict offline, Standard tier); freed on
    leaving."""
    import tarsel_ctypes as T
    options = T.TarselDataDirOptions(2, 3)
    handle = lib.tarsel_context_from_data_dir_with(str(data_dir).encode(), ctypes.byref(options))
    assert handle, T.last_error(lib)
    try:
        yield handle
    finally:
        lib.tarsel_context_free(handle)


def lock_share(work, seconds=0.3):
    """Runs work() while a second thread counts; returns the share of its
    solo counting rate that thread kept, and work's value. A call that holds
    the interpreter lock throughout leaves a share near zero."""
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    c, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        c += 1
    solo = c / seconds
    t = threading.Thread(target=spin)
    start = time.perf_counter()
    t.start()
    try:
        value = work()
    finally:
        stop.set()
        t.join()
    return count[0] / (time.perf_counter() - start) / solo, value


def repeat_for(fn, calls=3, seconds=0.3):
    """Calls fn at least calls times and for at least seconds."""
    done, start = 0, time.perf_counter()
    while done < calls or time.perf_counter() - start < seconds:
        fn()
        done += 1


def in_thread(fn):
    """Runs fn on a new thread and waits; returns {"value": ...} or
    {"error": ...} (BaseException included: the panic exception is one)."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as error:  # noqa: B902  (the panic exception is a BaseException)
            # No traceback: its frames would hold the session in a cycle
            # that the collector could free later on any thread.
            box["error"] = error.with_traceback(None)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box


def assert_refused(kind, message, fn, *args, **kwargs):
    """fn(*args, **kwargs) raises exactly kind (no subclass) and, unless
    message is None, with exactly that text; returns the error."""
    with pytest.raises(kind) as info:
        fn(*args, **kwargs)
    assert type(info.value) is kind, (type(info.value), kind)
    if message is not None:
        assert str(info.value) == message, (str(info.value), message)
    return info.value


def forwarding_stand_in(build_dir) -> pathlib.Path:
    """The stand-in library that forwards to the real one and counts calls;
    skips where its trampolines cannot run."""
    stub = pathlib.Path(build_dir) / "tarsel-sys" / "libtarsel_stub_forwarding.so"
    if platform.machine() != "x86_64":
        pytest.skip("the stand-in's trampolines are x86-64 assembly")
    if not stub.exists():
        pytest.fail(f"forwarding stand-in not built: {stub}")
    return stub


def scripted_stand_in(build_dir) -> pathlib.Path:
    """The stand-in library whose records a test scripts (through its
    tarsel_stub_* functions) and whose free functions count what they
    release."""
    stub = pathlib.Path(build_dir) / "tarsel" / "libtarsel_stub_scripted.so"
    if not stub.exists():
        pytest.fail(f"scripted stand-in not built: {stub}")
    return stub


def mixed_psv():
    """2023 MQ5's two optical rows and the 56 radar rows of (4179) in one PSV
    text."""
    ades = ROOT / "tests" / "data" / "astrometry" / "ades"
    optical = (ades / "2023MQ5.psv").read_text()
    radar = (ades / "a4179_radar.psv").read_text()
    return optical + radar.split("\n", 1)[1]


def edited(d, changes):
    """d with changes applied in place and returned; a value of KeyError
    removes its key."""
    for k, v in changes.items():
        if v is KeyError:
            del d[k]
        else:
            d[k] = v
    return d


# The bound on the memory a run of calls may still hold (bytes), counted
# exactly under the sanitizer runtime: the 64 KiB tracemalloc's figure had,
# less the 1 KiB of that figure that was tracemalloc's own (its clean runs
# read 0.7 to 1 KiB), so that every leak the traced bound caught trips this
# one too. The interpreter's caches settle within 5 KiB after the warm-up
# calls.
HELD_BOUND = 63 * 1024


def held_growth(run, times):
    """Bytes of memory still held after run(times) and a collection. Under
    the AddressSanitizer runtime: every byte malloc and operator new hold
    plus the interpreter's small-object bytes (see leak_figures), a count
    that fell offsetting none that grew; without it, the Python memory
    tracemalloc traces, which nearly doubles the cost of a call."""
    heap = _sanitizer_heap()
    if heap is None:
        tracemalloc.start()
        try:
            first = tracemalloc.get_traced_memory()[0]
            run(times)
            gc.collect()
            return tracemalloc.get_traced_memory()[0] - first
        finally:
            tracemalloc.stop()
    gc.collect()
    heap_before, small_before = heap(), _small_object_bytes()
    run(times)
    gc.collect()
    return max(heap() - heap_before, 0) + max(_small_object_bytes() - small_before, 0)


def same_floats(a, b):
    """Equal lists of floats, a NaN matching a NaN."""
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


def same_dict(a, b):
    """Equal dictionaries in the module's result shapes: the same keys in the
    same order, arrays of the same dtype and values, nested dictionaries alike,
    a NaN matching a NaN."""
    import numpy as np
    if list(a) != list(b):
        return False
    for k in a:
        x, y = a[k], b[k]
        if isinstance(x, np.ndarray):
            if not (isinstance(y, np.ndarray) and x.dtype == y.dtype and
                    np.array_equal(x, y, equal_nan=x.dtype.kind == "f")):
                return False
        elif isinstance(x, dict):
            if not (isinstance(y, dict) and same_dict(x, y)):
                return False
        elif x != y and not (isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y)):
            return False
    return True


SUMMARY_STATS = ["num_obs", "num_selected", "num_rejected", "chi2", "dof", "reduced_chi2", "rms_ra", "rms_dec",
                 "rms_combined", "weighted_rms_ra", "weighted_rms_dec", "weighted_rms_combined", "mean_ra",
                 "mean_dec", "std_ra", "std_dec", "rms_along_track", "rms_cross_track"]


def fit_bitwise(c, fit):
    """Which parts of a fit dictionary equal, bit for bit, the C interface's
    result record c of the same fit."""
    res = [c.residuals[i] for i in range(c.n_residuals)]
    state = [fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]
    return {
        "epoch": c.orbit.epoch_mjd_tdb == fit["orbit_epoch"],
        "state": list(c.orbit.state) == state,
        "covariance": list(c.covariance) == fit["covariance"],
        "summary": all(getattr(c, k) == fit["summary_" + k] for k in SUMMARY_STATS),
        "iterations": (c.iterations, c.update_norm, c.rejection_passes) == (fit["iterations"], fit["update_norm"],
                                                                            fit["rejection_passes"]),
        "obs_ids": [r.obs_id.decode() for r in res] == fit["obs_ids"],
        "ra": same_floats([r.ra_residual_arcsec for r in res], fit["ra_residuals"].tolist()),
        "dec": same_floats([r.dec_residual_arcsec for r in res], fit["dec_residuals"].tolist()),
        "chi2": same_floats([r.chi2 for r in res], fit["chi2s"].tolist()),
        "selected": [bool(r.selected) for r in res] == fit["selecteds"].tolist(),
    }


def measured_data_dir(build_dir, directory: pathlib.Path) -> pathlib.Path:
    """The fixture data directory with the measured Earth orientation, which
    topocentric stations need."""
    fixture_data_dir(build_dir, directory)
    shutil.copyfile(ROOT / "tests" / "data" / "kernels" / "earth_itrf93_c04_1962_2022.bpc",
                    directory / "earth_620120_260806.bpc")
    return directory


def stand_in_session_run(build_dir, libtarsel_path, tmp_path_factory):
    """What a fresh interpreter needs to run the module on the forwarding
    stand-in: the STUB, DATA_DIR and PSV (the mixed text) assignments that
    open its script, and its environment."""
    stub = forwarding_stand_in(build_dir)
    data = fixture_data_dir(build_dir, tmp_path_factory.mktemp("stub_data"))
    psv = tmp_path_factory.mktemp("psv") / "mixed.psv"
    psv.write_text(mixed_psv())
    env = {"TARSEL_LIB": str(stub), "TARSEL_FORWARD_LIB": str(libtarsel_path)}
    return f"STUB = {str(stub)!r}\nDATA_DIR = {str(data)!r}\nPSV = {str(psv)!r}\n", env


def in_threads(fn, n):
    """Runs fn(0) ... fn(n - 1) on n threads at once; returns their values in
    order, or raises the first error one of them raised."""
    results, errors = [None] * n, []

    def run(i):
        try:
            results[i] = fn(i)
        except BaseException as error:  # noqa: B902  (raised below, on the caller's thread)
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


# ---- repeated calls ---------------------------------------------------------

# Whether the full-length repeated-call runs of the slow engine functions are
# wanted (they take minutes under the sanitiser preload).
LONG_LEAK_RUNS = os.environ.get("TARSEL_LONG_LEAK_RUNS") == "1"


def rss_kib():
    """The resident size of this process (KiB)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _call_quietly(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except (Exception, UnicodeError):
        return None


def _array_owners(values):
    """For each array among values (and in the dictionaries among them): its
    owners besides the container of values, and 1 more when it does not own
    its data."""
    import numpy as np
    owners = []
    for v in values:
        if isinstance(v, dict):
            owners += _array_owners(v.values())
        elif isinstance(v, np.ndarray):
            # The container, the loop variable and the argument of getrefcount.
            owners += [sys.getrefcount(v) - 2, int(not v.flags.owndata or v.base is not None) + 1]
    return owners


def _result_owners(result):
    import numpy as np
    if isinstance(result, dict):
        return _array_owners(result.values())
    if isinstance(result, tuple):
        return _array_owners(result)
    if isinstance(result, np.ndarray):
        # Its owners (the caller's name for it), this parameter and the
        # argument of getrefcount.
        return [sys.getrefcount(result) - 2, int(not result.flags.owndata) + 1]
    return []


def _kept_memory_probe(result):
    """An array of result whose memory handler is the module's kept result
    memory, or None."""
    import numpy as np
    values = result.values() if isinstance(result, dict) else result if isinstance(result, tuple) else [result]
    for v in values:
        if isinstance(v, np.ndarray) and np.core.multiarray.get_handler_name(v) == "tarsel_kept_result_memory":
            return v
    return None


def _find_sanitizer_function(name, restype):
    """The AddressSanitizer runtime's function `name` taking no argument,
    or None when the runtime is not in this process."""
    try:
        fn = getattr(ctypes.CDLL(None), name)
    except AttributeError:
        return None
    fn.restype = restype
    fn.argtypes = []
    return fn


# The AddressSanitizer allocator's count of live bytes, when its runtime is
# in this process (the test command preloads it); None otherwise. Looked up
# once here: a lookup between two reference counts would move them.
_SANITIZER_HEAP = _find_sanitizer_function("__sanitizer_get_current_allocated_bytes", ctypes.c_size_t)


def _sanitizer_heap():
    return _SANITIZER_HEAP


# Gives the sanitizer allocator's free memory back to the system. The
# allocator returns freed pages on its own schedule, every few seconds, so
# without a purge before each reading the resident size moves by megabytes
# with pages freed earlier and touched again, not with what a run keeps.
_SANITIZER_PURGE = _find_sanitizer_function("__sanitizer_purge_allocator", None)


def _settled_rss_kib():
    """The resident size (KiB) once the allocator has no free pages left to
    give back."""
    if _SANITIZER_PURGE is not None:
        _SANITIZER_PURGE()
    return rss_kib()


def _small_object_bytes():
    """Bytes in the interpreter's small-object blocks (objects of up to 512
    bytes, carved from its own arenas, which malloc never sees), from the
    statistics its allocator prints to the standard error descriptor. Read
    through an anonymous file and plain text methods, so that the reading
    itself leaves nothing behind (no cached pattern, no name generator)."""
    sys.stderr.flush()
    fd = os.memfd_create("tarsel_mallocstats")
    try:
        saved = os.dup(2)
        os.dup2(fd, 2)
        try:
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        os.lseek(fd, 0, os.SEEK_SET)
        chunks = []
        while chunk := os.read(fd, 1 << 16):
            chunks.append(chunk)
    finally:
        os.close(fd)
    for line in b"".join(chunks).decode(errors="replace").splitlines():
        if line.startswith("# bytes in allocated blocks"):
            return int(line.partition("=")[2].strip().replace(",", ""))
    raise RuntimeError("the interpreter's allocator statistics name no allocated bytes")


def _kept_bytes(probe):
    """What the module's kept result memory holds for later results (bytes),
    read through an array made with it; 0 without one."""
    if probe is None:
        return 0
    import _tarsel_seam
    return _tarsel_seam.result_memory(probe)["kept_bytes"]


def leak_figures(fn, args, kwargs, calls):
    """What `calls` calls of fn(*args, **kwargs) leave behind: the change in
    the reference counts of the arguments and of the interpreter's shared
    objects (None, True, False, the small integers among the arguments), the
    distinct owner counts of the arrays of one result (a dictionary, tuple or
    array), the memory still held and the resident size grown (KiB), and the
    seconds taken. A call that raises counts like one that returns.

    Under the AddressSanitizer runtime the memory held is counted exactly
    and without slowing the calls: the sanitizer's allocator counts every
    live byte that malloc and operator new hand out (the engine's, NumPy's
    data, the interpreter's objects over 512 bytes: "heap"), and the
    interpreter counts the bytes of the small-object blocks it carves from
    its own arenas ("small"). Without the runtime, tracemalloc traces the Python
    allocations instead ("traced", bytes), which nearly doubles the cost of a
    call.

    Large result arrays give their memory back to a bounded store the module
    keeps for later results (the memory of the first few calls, once); what
    that store grew by is counted apart ("kept_kib") and not as growth, so a
    leak still shows while the store's one-off fill does not."""
    # None, True, False and the small integers are shared by the whole
    # interpreter, which moves their counts itself: they are held to a
    # looser bound than the arguments that are the caller's own.
    def shared(o):
        return o is None or isinstance(o, bool) or (type(o) is int and -5 <= o <= 256)

    watched = [o for o in (*args, *kwargs.values()) if not shared(o)]
    singletons = [None, True, False] + [o for o in (*args, *kwargs.values()) if type(o) is int and shared(o)]
    result = _call_quietly(fn, args, kwargs)
    owners = _result_owners(result)
    probe = _kept_memory_probe(result)
    del result
    for _ in range(min(200, calls // 10)):  # warm caches and interned texts
        _call_quietly(fn, args, kwargs)
    heap = _sanitizer_heap()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    before_singletons = [sys.getrefcount(o) for o in singletons]
    rss, kept = _settled_rss_kib(), _kept_bytes(probe)
    if heap is not None:
        heap_before, small_before = heap(), _small_object_bytes()
    else:
        tracemalloc.start()
        snapshot = tracemalloc.take_snapshot()
    clock = time.perf_counter()
    for _ in range(calls):
        _call_quietly(fn, args, kwargs)
    clock = time.perf_counter() - clock
    gc.collect()
    kept_grown = _kept_bytes(probe) - kept
    figures = {}
    if heap is not None:
        figures["heap"] = heap() - heap_before - kept_grown
        figures["small"] = _small_object_bytes() - small_before
    else:
        figures["traced"] = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snapshot, "filename"))
        tracemalloc.stop()
    after = [sys.getrefcount(o) for o in watched]
    after_singletons = [sys.getrefcount(o) for o in singletons]
    return {"refs": [a - b for a, b in zip(after, before)],
            "singletons": [a - b for a, b in zip(after_singletons, before_singletons)],
            "owners": sorted(set(owners)), **figures, "kept_kib": kept_grown // 1024,
            "rss_kib": _settled_rss_kib() - rss - kept_grown // 1024, "calls": calls, "seconds": round(clock, 2)}


def assert_leak_bounds(name, r):
    """The bounds every repeated-call run keeps (figures of leak_figures)."""
    assert r["refs"] == [0] * len(r["refs"]), (name, r)
    # The interpreter itself takes and drops references to None, True,
    # False and the small integers (tracemalloc, the collector); one lost or
    # extra reference a call would show as the number of calls.
    assert all(abs(d) < 100 for d in r["singletons"]), (name, r)
    # Each array has the one owner that holds it, and owns its data.
    assert r["owners"] in ([], [1]), (name, r)
    if "heap" in r:
        # On every byte the process still holds rather than on the Python
        # allocations alone: one small object kept per call over 10,000
        # calls, or a native leak of 7 bytes a call, exceeds it. (A count
        # that fell does not offset one that grew.)
        assert max(r["heap"], 0) + max(r["small"], 0) < HELD_BOUND, (name, r)
    else:
        # tracemalloc's own bookkeeping and interned texts stay far below this.
        assert r["traced"] < 64 * 1024, (name, r)
    # A few pages of allocator growth; a leak of even 400 bytes a call over
    # 10,000 calls would be 4 MiB.
    assert r["rss_kib"] < 4 * 1024, (name, r)
    # The store of freed result memory holds at most its bound, 256 MiB.
    assert r["kept_kib"] <= 256 * 1024, (name, r)


def leak_run(build_dir, code, env=None, timeout=900):
    """Runs code in a fresh interpreter that then measures each entry of the
    CASES it defines, name: (fn, args, kwargs, calls), with leak_figures;
    returns the figures by name. A freed block goes back to the allocator at
    once (no sanitiser quarantine), so the resident size measures what the
    module keeps."""
    import json
    script = (f"import sys\nsys.path.insert(0, {str(SUPPORT)!r})\n" + textwrap.dedent(code) +
              "\nimport json\nfrom pymodule_support import leak_figures\n"
              "print(json.dumps({name: leak_figures(*case) for name, case in CASES.items()}))\n")
    full_env = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0:handle_sigill=1"}
    full_env.update(env or {})
    done = run_python(build_dir, script, env=full_env, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])
