"""The BuiltSystem class: its surface, the constructor's checks in order, the
key read back from the engine, describe against the C export through ctypes
and against the kernel files themselves, and one instance shared by threads."""
import ctypes as C
import hashlib
import inspect
import json
import os
import sys
import threading

import pytest

from pymodule_support import (capi_context, fixture_data_dir, forwarding_stand_in, import_module, initialised_module,
                              run_python)
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)

NOT_INITIALISED = "tarsel not initialized. Call tarsel.initialize() first."
KINDS = {0: "spk", 1: "bpc", 2: "tpc", 3: "gravity", 4: "obscodes"}
PROVENANCES = {0: "file", 1: "in_memory", 2: "built_in"}
DESCRIPTION_KEYS = ["force_model", "frame", "encounter_timescale_divisor", "relativistic", "asteroids", "has_bpc",
                    "perturber_origins", "kernels"]
KERNEL_KEYS = ["kind", "provenance", "path", "sha256", "bytes", "name"]


@pytest.fixture(scope="module")
def env(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)


@pytest.fixture(scope="module")
def m(env):
    return env[0]


@pytest.fixture(scope="module")
def capi(env, libtarsel_path):
    lib = T.load(libtarsel_path)
    with capi_context(lib, env[1]) as handle:
        yield lib, handle


def test_the_class_surface(build_dir):
    m = import_module(build_dir)
    cls = m.BuiltSystem
    assert cls.__name__ == "BuiltSystem" and cls.__module__ == "_tarsel_rs"
    assert m.__all__[-1] == "BuiltSystem"
    assert cls.__text_signature__ == "(force_model, frame, encounter_timescale_divisor=0.0)"
    assert str(inspect.signature(cls)) == "(force_model, frame, encounter_timescale_divisor=0.0)"
    assert str(inspect.signature(cls.for_od)) == "(force_model)"
    assert cls.describe.__text_signature__ == "($self)"
    for text in ("immutable", "threads", "never a silent rebuild"):
        assert text in cls.__doc__
    assert "orbit-determination" in cls.for_od.__doc__
    assert "kernel manifest" in cls.describe.__doc__
    assert cls.force_model.__doc__ == "The frozen force-model tier code (0 = Approximate, 1 = Basic,\n2 = Standard)."
    assert cls.frame.__doc__ == "The frozen frame code."
    assert cls.encounter_timescale_divisor.__doc__ == \
        "The frozen encounter-timescale divisor (engine default resolved)."
    # No custom __init__, no part in cyclic collection.
    assert cls.__init__ is object.__init__
    assert not cls.__flags__ & (1 << 14)


def test_before_initialise_the_context_check_follows_the_argument_checks(build_dir):
    proc = run_python(build_dir, """
        import _tarsel_rs as m
        for call in (lambda: m.BuiltSystem(0, 0), lambda: m.BuiltSystem.for_od(0), lambda: m.BuiltSystem(),
                     lambda: m.BuiltSystem(3, 0), lambda: m.BuiltSystem.for_od()):
            try:
                call()
            except BaseException as e:
                print(type(e).__name__, e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"RuntimeError {NOT_INITIALISED}"
    assert lines[1] == f"RuntimeError {NOT_INITIALISED}"
    assert lines[2].startswith("TypeError ") and "force_model" in lines[2]
    # The context check comes before the tier check.
    assert lines[3] == f"RuntimeError {NOT_INITIALISED}"
    assert lines[4].startswith("TypeError ") and "force_model" in lines[4]


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((3, 0), {}, RuntimeError, "unknown or unsupported force model tier: 3"),
    ((-1, 0), {}, RuntimeError, "unknown or unsupported force model tier: -1"),
    ((3, 7), {}, RuntimeError, "unknown or unsupported force model tier: 3"),  # tier first
    ((0, 3), {}, RuntimeError, "unknown frame code: 3 (code -1)"),
    ((0, -1), {}, RuntimeError, "unknown frame code: -1 (code -1)"),
    ((0, 0, None), {}, TypeError, "argument 'encounter_timescale_divisor': "),
    ((0, 0, "1"), {}, TypeError, "argument 'encounter_timescale_divisor': "),
    ((0.0, 0), {}, TypeError, "argument 'force_model': "),
    ((0, "0"), {}, TypeError, "argument 'frame': "),
    ((2**31, 0), {}, OverflowError, "out of range"),
    ((0, -2**31 - 1), {}, OverflowError, "out of range"),
    ((0,), {}, TypeError, "missing required argument 'frame'"),
    ((0, 0), {"divisor": 1.0}, TypeError, "unexpected keyword argument 'divisor'"),
    ((0, 0), {"frame": 0}, TypeError, "multiple values for argument 'frame'"),
    ((0, 0, 1.0, 2), {}, TypeError, "takes 3 positional arguments but 4 were given"),
])
def test_constructor_refusals(m, args, kwargs, error, text):
    with pytest.raises(error) as info:
        m.BuiltSystem(*args, **kwargs)
    assert type(info.value) is error
    if error is RuntimeError:
        assert str(info.value) == text
    else:
        assert text in str(info.value)


@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.BuiltSystem.for_od(3), RuntimeError, "unknown or unsupported force model tier: 3"),
    (lambda m: m.BuiltSystem.for_od(-1), RuntimeError, "unknown or unsupported force model tier: -1"),
    (lambda m: m.BuiltSystem.for_od(None), TypeError, "argument 'force_model': "),
    (lambda m: m.BuiltSystem.for_od(2**31), OverflowError, "out of range"),
    (lambda m: m.BuiltSystem.for_od(force_model=0, frame=1), TypeError, "unexpected keyword argument 'frame'"),
])
def test_for_od_refusals(m, call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(m)


@pytest.mark.parametrize("args, kwargs, divisor, shown", [
    ((0, 0), {}, 1000.0, "1000"),                       # omitted: the engine's default
    ((0, 0, 0.0), {}, 1000.0, "1000"),                  # 0 means the default
    ((0, 0, -5.0), {}, 1000.0, "1000"),                 # so does a negative request
    ((0, 0, float("nan")), {}, 1000.0, "1000"),         # and a NaN one
    ((0, 0, 500), {}, 500.0, "500"),                    # an int is taken as a float
    ((1, 1), {"encounter_timescale_divisor": 0.5}, 0.5, "0.5"),
    ((0, 0, 0.1), {}, 0.1, "0.1"),                      # shortest digits that read back
    ((2, 1, 1e-7), {}, 1e-7, "0.0000001"),              # never an exponent
    ((0, 0, 123456789.125), {}, 123456789.125, "123456789.125"),
    ((0, 0, float("inf")), {}, float("inf"), "inf"),
])
def test_the_stored_divisor_is_the_engines_answer(m, args, kwargs, divisor, shown):
    b = m.BuiltSystem(*args, **kwargs)
    assert type(b.encounter_timescale_divisor) is float
    assert b.encounter_timescale_divisor == divisor
    assert b.describe()["encounter_timescale_divisor"] == divisor
    assert (b.force_model, b.frame) == (args[0], args[1] if len(args) > 1 else kwargs["frame"])
    assert repr(b) == f"BuiltSystem(force_model={args[0]}, frame={b.frame}, encounter_timescale_divisor={shown})"
    assert float(shown) == divisor


def test_repr_of_the_default_key(m):
    assert repr(m.BuiltSystem(0, 0)) == "BuiltSystem(force_model=0, frame=0, encounter_timescale_divisor=1000)"


@pytest.mark.parametrize("tier", [0, 1, 2])
def test_for_od_takes_the_whole_key_from_the_engine(m, tier):
    b = m.BuiltSystem.for_od(tier)
    assert type(b) is m.BuiltSystem
    assert (b.force_model, b.frame, b.encounter_timescale_divisor) == (tier, 1, 1000.0)
    d = b.describe()
    assert (d["force_model"], d["frame"], d["encounter_timescale_divisor"]) == (tier, 1, 1000.0)
    assert repr(b) == f"BuiltSystem(force_model={tier}, frame=1, encounter_timescale_divisor=1000)"


def test_the_properties_are_read_only(m):
    b = m.BuiltSystem.for_od(1)
    for name, value in (("force_model", 2), ("frame", 0), ("encounter_timescale_divisor", 3.0)):
        with pytest.raises(AttributeError):
            setattr(b, name, value)
        with pytest.raises(AttributeError):
            delattr(b, name)
    assert (b.force_model, b.frame, b.encounter_timescale_divisor) == (1, 1, 1000.0)


def test_members_refuse_other_objects(m):
    for member in ("describe",):
        with pytest.raises(TypeError, match="BuiltSystem"):
            getattr(m.BuiltSystem, member)(object())
    for prop in ("force_model", "frame", "encounter_timescale_divisor"):
        with pytest.raises(TypeError, match="BuiltSystem"):
            getattr(m.BuiltSystem, prop).__get__(object())
    with pytest.raises(TypeError, match="BuiltSystem"):
        m.BuiltSystem.__repr__(object())


def c_description(lib, system):
    d = T.TarselBuiltSystemDescription()
    assert lib.tarsel_builtsystem_describe(system, C.byref(d)) == 0, T.last_error(lib)
    try:
        kernels = []
        for i in range(d.n_kernels):
            k = d.kernels[i]
            kernels.append({"kind": KINDS[k.kind], "provenance": PROVENANCES[k.provenance],
                            "path": k.path.decode() if k.path else None,
                            "sha256": k.sha256.decode() if k.sha256 else None,
                            "bytes": k.bytes if k.provenance == 0 else None,
                            "name": k.name.decode() if k.name else None})
        return {"force_model": d.force_model, "frame": d.frame,
                "encounter_timescale_divisor": d.encounter_timescale_divisor,
                "relativistic": bool(d.relativistic), "asteroids": bool(d.asteroids), "has_bpc": bool(d.has_bpc),
                "perturber_origins": [d.perturber_origins[i] for i in range(d.n_perturber_origins)],
                "kernels": kernels}
    finally:
        lib.tarsel_builtsystem_description_free(C.byref(d))


@pytest.mark.parametrize("tier, frame, divisor", [(0, 0, 0.0), (1, 1, 250.0), (2, 0, 0.0)])
def test_describe_equals_the_c_export_on_a_twin_handle(m, capi, tier, frame, divisor):
    lib, context = capi
    system = C.c_void_p()
    assert lib.tarsel_builtsystem_new(context, tier, frame, C.byref(system), divisor) == 0, T.last_error(lib)
    try:
        expected = c_description(lib, system)
    finally:
        lib.tarsel_builtsystem_free(system)
    got = m.BuiltSystem(tier, frame, divisor).describe()
    assert list(got) == DESCRIPTION_KEYS
    assert all(list(k) == KERNEL_KEYS for k in got["kernels"])
    assert got == expected
    assert type(got["encounter_timescale_divisor"]) is float
    assert all(type(v) is bool for v in (got["relativistic"], got["asteroids"], got["has_bpc"]))


def test_describe_gives_equal_but_distinct_dicts_and_the_kernels_are_the_files(m):
    b = m.BuiltSystem(2, 0)
    first, second = b.describe(), b.describe()
    assert first == second and first is not second
    assert first["kernels"] is not second["kernels"] and first["perturber_origins"] is not second["perturber_origins"]
    files = [k for k in first["kernels"] if k["provenance"] == "file"]
    assert files
    for k in files:
        data = open(k["path"], "rb").read()
        assert k["sha256"] == hashlib.sha256(data).hexdigest()
        assert k["bytes"] == os.path.getsize(k["path"])
        assert k["name"] is None
    for k in first["kernels"]:
        if k["provenance"] != "file":
            assert k["path"] is None and k["sha256"] is None and k["bytes"] is None
        if k["provenance"] == "built_in":
            assert isinstance(k["name"], str) and k["name"]
    # Changing a returned dict changes nothing the next call returns.
    first["kernels"].clear()
    assert b.describe() == second


def test_a_subclass_instance_is_a_builtsystem(m):
    class Mine(m.BuiltSystem):
        pass

    b = Mine(1, 1, 42)
    assert isinstance(b, m.BuiltSystem) and type(b) is Mine
    assert repr(b) == "BuiltSystem(force_model=1, frame=1, encounter_timescale_divisor=42)"
    assert b.describe()["encounter_timescale_divisor"] == 42.0
    # for_od always makes exactly the base class.
    assert type(Mine.for_od(0)) is m.BuiltSystem


def test_instances_release_their_reference_to_the_type(m):
    class Mine(m.BuiltSystem):
        pass

    base_before, sub_before = sys.getrefcount(m.BuiltSystem), sys.getrefcount(Mine)
    for _ in range(20):
        m.BuiltSystem(0, 0)
        Mine(0, 0)
        m.BuiltSystem.for_od(0)
    assert (sys.getrefcount(m.BuiltSystem), sys.getrefcount(Mine)) == (base_before, sub_before)


def test_one_instance_serves_eight_threads(m):
    shared = m.BuiltSystem(2, 1, 300.0)
    serial = (shared.describe(), repr(shared), shared.force_model, shared.frame, shared.encounter_timescale_divisor)
    results, errors = [], []
    start = threading.Barrier(8)

    def work():
        try:
            start.wait()
            for _ in range(25):
                results.append((shared.describe(), repr(shared), shared.force_model, shared.frame,
                                shared.encounter_timescale_divisor))
        except BaseException as e:  # noqa: BLE001  (reported below)
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 8 * 25 and all(r == serial for r in results)


def test_an_instance_built_in_a_thread_is_used_in_another(m):
    box = []
    t = threading.Thread(target=lambda: box.append(m.BuiltSystem.for_od(2)))
    t.start()
    t.join()
    (b,) = box
    assert b.describe()["force_model"] == 2
    del box[:]
    t = threading.Thread(target=lambda: box.append(repr(b)))
    t.start()
    t.join()
    assert box == ["BuiltSystem(force_model=2, frame=1, encounter_timescale_divisor=1000)"]


def test_repeated_calls_leave_no_references_or_memory_behind(m):
    import tracemalloc
    b = m.BuiltSystem(1, 0)
    for _ in range(50):  # first calls fill caches (interned keys, the type's method cache)
        b.describe(), repr(b), b.force_model, b.encounter_timescale_divisor
    before = [sys.getrefcount(x) for x in (b, None, True, False)]
    tracemalloc.start()
    start = tracemalloc.take_snapshot()
    # Each entry is also called 10,000 times on its own, with the resident
    # size watched, in a fresh process (test_pymodule_arguments); this
    # shorter loop mixes them in the process the other tests share.
    for _ in range(2000):
        b.describe()
        repr(b)
        b.force_model, b.frame, b.encounter_timescale_divisor
        try:
            m.BuiltSystem(3, 0)
        except RuntimeError:
            pass
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(start, "filename"))
    tracemalloc.stop()
    after = [sys.getrefcount(x) for x in (b, None, True, False)]
    # None's count also moves with the interpreter's own bookkeeping (one
    # reference either way in some runs, with or without these calls); a
    # reference kept or dropped per call would move it by thousands.
    assert abs(after[1] - before[1]) <= 2, (after, before)
    assert after[:1] + after[2:] == before[:1] + before[2:]
    # Nothing is kept per call; a description leaked per call would exceed
    # this many times over.
    assert grown < 64 * 1024, grown


READ_BACK_SCRIPT = r"""
import ctypes as C, json
import _tarsel_rs as m

stub = C.CDLL(STUB)  # the library the module opens as its engine
stub.tarsel_forward_script.argtypes = [C.c_char_p, C.c_int64, C.c_char_p]
stub.tarsel_forward_script.restype = C.c_int32
stub.tarsel_forward_calls.argtypes = [C.c_char_p]
stub.tarsel_forward_calls.restype = C.c_size_t
stub.tarsel_forward_pending.restype = C.c_size_t
EXPORTS = ["tarsel_builtsystem_new", "tarsel_builtsystem_new_for_od", "tarsel_builtsystem_describe",
           "tarsel_builtsystem_description_free", "tarsel_builtsystem_free"]

m._initialize(DATA_DIR, refresh=False)

def counted(fn):
    before = [stub.tarsel_forward_calls(e.encode()) for e in EXPORTS]
    try:
        result = ["ok", repr(fn())]
    except Exception as e:
        result = [type(e).__name__, str(e)]
    after = [stub.tarsel_forward_calls(e.encode()) for e in EXPORTS]
    return result + [dict(zip(EXPORTS, (a - b for a, b in zip(after, before))))]

out = {}
for name, make in [("default", lambda: m.BuiltSystem(0, 0)), ("nan", lambda: m.BuiltSystem(1, 1, float("nan"))),
                   ("given", lambda: m.BuiltSystem(2, 0, 500.0)), ("for_od", lambda: m.BuiltSystem.for_od(1))]:
    assert stub.tarsel_forward_script(b"tarsel_builtsystem_describe", -4, b"scripted read-back failure") == 0
    out[name] = counted(make)
# Nothing scripted: the same call builds, and the instance's release frees
# the handle once.
out["forwarded"] = counted(lambda: m.BuiltSystem(0, 0))
out["pending"] = stub.tarsel_forward_pending()
print(json.dumps(out))
"""


def test_a_failed_read_back_releases_the_handle_and_raises(build_dir, libtarsel_path, tmp_path):
    stub = forwarding_stand_in(build_dir)
    data = fixture_data_dir(build_dir, tmp_path / "data")
    proc = run_python(build_dir, f"STUB = {str(stub)!r}\nDATA_DIR = {str(data)!r}\n" + READ_BACK_SCRIPT,
                      env={"TARSEL_LIB": str(stub), "TARSEL_FORWARD_LIB": str(libtarsel_path)})
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    # The engine built a handle, its key could not be read back: no instance,
    # the engine's error, and the handle released exactly once. Nothing was
    # filled, so there is no description to free.
    built = {"tarsel_builtsystem_new": 1, "tarsel_builtsystem_new_for_od": 0, "tarsel_builtsystem_describe": 1,
             "tarsel_builtsystem_description_free": 0, "tarsel_builtsystem_free": 1}
    for name in ("default", "nan", "given"):
        assert out[name] == ["RuntimeError", "scripted read-back failure (code -4)", built], name
    assert out["for_od"] == ["RuntimeError", "scripted read-back failure (code -4)",
                             {**built, "tarsel_builtsystem_new": 0, "tarsel_builtsystem_new_for_od": 1}]
    assert out["forwarded"] == ["ok", "BuiltSystem(force_model=0, frame=0, encounter_timescale_divisor=1000)",
                                {**built, "tarsel_builtsystem_description_free": 1}]
    assert out["pending"] == 0
