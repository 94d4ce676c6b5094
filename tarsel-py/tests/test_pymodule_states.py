"""Body states through the module: the Earth about the Sun and the Moon about
the Earth against the planetary kernel read by python3-jplephem, the state
export's bits through ctypes, strided epochs, the order of the refusals, and
the interpreter lock released while the engine reads the kernel."""
import ctypes as C
import time

import numpy as np
import pytest
from jplephem.spk import SPK

from pymodule_support import capi_context, initialised_module, lock_share, repeat_for, run_python
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)

AU_KM = 149597870.7
# The engine's J2000 obliquity, 84381.448 arcseconds, as it stores it.
COS_EPS = 0.9174820620691818
SIN_EPS = 0.39777715593191365
# Twenty TDB epochs inside the fixture kernel (MJD 50449.5 to 55198.5).
EPOCHS = np.linspace(50500.25, 55100.75, 20)
KEYS = ["epoch", "x", "y", "z", "vx", "vy", "vz", "frame", "origin"]


@pytest.fixture(scope="module")
def env(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)


@pytest.fixture(scope="module")
def m(env):
    return env[0]


@pytest.fixture(scope="module")
def kernel(env):
    spk = SPK.open(str(env[1] / "de440.bsp"))
    yield spk
    spk.close()


def kernel_state(spk, path_plus, path_minus, t):
    """Sum of the segments in path_plus minus those in path_minus, in km and
    km/day; a two-part date about J2000 keeps jplephem's seconds small."""
    p, v = np.zeros(3), np.zeros(3)
    for sign, path in ((1.0, path_plus), (-1.0, path_minus)):
        for segment in path:
            pos, vel = spk[segment].compute_and_differentiate(2451545.0, t - 51544.5)
            p += sign * pos
            v += sign * vel
    return p, v


CASES = [
    # target, centre, segments to the target, segments to the centre
    (399, 10, [(0, 3), (3, 399)], [(0, 10)]),
    (301, 399, [(3, 301)], [(3, 399)]),
]


@pytest.mark.parametrize("frame", [0, 1])
@pytest.mark.parametrize("target,center,plus,minus", CASES)
def test_states_equal_the_kernel(m, kernel, target, center, plus, minus, frame):
    got = m._get_states(target, center, EPOCHS, frame)
    assert list(got) == KEYS
    assert [got[k].dtype for k in KEYS] == [np.float64] * 7 + [np.int32] * 2
    assert np.array_equal(got["epoch"], EPOCHS)
    assert set(got["frame"]) == {frame} and set(got["origin"]) == {center}
    for j, t in enumerate(EPOCHS):
        p, v = kernel_state(kernel, plus, minus, t)
        if frame == 1:
            p = np.array([p[0], COS_EPS * p[1] + SIN_EPS * p[2], -SIN_EPS * p[1] + COS_EPS * p[2]])
            v = np.array([v[0], COS_EPS * v[1] + SIN_EPS * v[2], -SIN_EPS * v[1] + COS_EPS * v[2]])
        ours_p = np.array([got[k][j] for k in ("x", "y", "z")])
        ours_v = np.array([got[k][j] for k in ("vx", "vy", "vz")])
        # The same kernel read twice: differences are rounding of the sums,
        # far below 1e-12 au and 1e-12 au/day.
        np.testing.assert_allclose(ours_p, p / AU_KM, rtol=0, atol=1e-12)
        np.testing.assert_allclose(ours_v, v / AU_KM, rtol=0, atol=1e-12)


def capi_states(lib, handle, target, center, epochs, frame):
    ep = (C.c_double * len(epochs))(*epochs)
    out = T.TarselStateResult()
    status = lib.tarsel_get_states(handle, target, center, ep, len(epochs), frame, C.byref(out))
    assert status == 0, T.last_error(lib)
    rows = [T.TarselBodyState.from_buffer_copy(out.rows[i]) for i in range(out.n_rows)]
    lib.tarsel_state_result_free(C.byref(out))
    return rows


@pytest.fixture(scope="module")
def capi(env, libtarsel_path):
    lib = T.load(libtarsel_path)
    with capi_context(lib, env[1]) as handle:
        yield lib, handle


def test_strided_epochs_equal_the_exports_bits(m, capi):
    lib, handle = capi
    wide = np.empty(2 * len(EPOCHS))
    wide[::2] = EPOCHS[::-1]
    wide[1::2] = np.nan
    view = wide[::2]  # every second element, in reverse epoch order
    assert not view.flags["C_CONTIGUOUS"]
    got = m._get_states(target_naif_id=301, center_naif_id=0, epochs_mjd_tdb=view, frame=1)
    rows = capi_states(lib, handle, 301, 0, list(EPOCHS[::-1]), 1)
    assert len(rows) == len(EPOCHS)
    for j, row in enumerate(rows):
        assert got["epoch"][j] == row.epoch_mjd_tdb
        state = np.array([got[k][j] for k in ("x", "y", "z", "vx", "vy", "vz")])
        assert state.tobytes() == np.array(row.state[:]).tobytes()
        assert (got["frame"][j], got["origin"][j]) == (row.frame, row.origin_naif_id)


def test_empty_epochs_give_empty_columns(m):
    got = m._get_states(399, 10, np.zeros(0), 0)
    assert list(got) == KEYS and all(len(got[k]) == 0 for k in KEYS)
    assert got["frame"].dtype == np.int32


@pytest.mark.parametrize("args, error, text", [
    ((399, 10, list(EPOCHS), 0), TypeError, "argument 'epochs_mjd_tdb': "),
    ((399, 10, EPOCHS.astype(np.float32), 0), TypeError, "argument 'epochs_mjd_tdb': "),
    ((399, 10, EPOCHS.reshape(4, 5), 0), TypeError, "argument 'epochs_mjd_tdb': "),
    ((2**31, 10, EPOCHS, 0), OverflowError, ""),
    ((399, "10", EPOCHS, 0), TypeError, "argument 'center_naif_id': "),
    ((399, 10, EPOCHS, 1.0), TypeError, "argument 'frame': "),
    # The NAIF ids are checked before the frame, the target first.
    ((399, 10, EPOCHS, 3), RuntimeError, "unknown frame code: 3 (code -1)"),
    ((3, 10, EPOCHS, 3), ValueError, "unknown NAIF id for origin: 3"),
    ((399, 3, EPOCHS, 0), ValueError, "unknown NAIF id for origin: 3"),
    ((2000000, 3, EPOCHS, 7), ValueError, "unknown NAIF id for origin: 2000000"),
    # Outside the kernel's span the engine answers with its own error.
    ((399, 10, np.array([40000.0]), 0), RuntimeError, ""),
])
def test_refusals_in_order(m, args, error, text):
    with pytest.raises(error) as raised:
        m._get_states(*args)
    assert type(raised.value) is error
    assert str(raised.value).startswith(text), str(raised.value)


def test_before_initialize(build_dir):
    proc = run_python(build_dir, """
        import numpy as np
        import _tarsel_rs as m
        for args in ((3, 3, np.zeros(1), 9), (399, 10, [1.0], 0)):
            try:
                m._get_states(*args)
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    # Argument types first, then the context, before any NAIF id check.
    assert lines[0] == "RuntimeError tarsel not initialized. Call tarsel.initialize() first."
    assert lines[1].startswith("TypeError argument 'epochs_mjd_tdb'")


@pytest.mark.serial
def test_the_lock_is_released_while_the_engine_reads(m, capi):
    epochs = np.linspace(50500.0, 55100.0, 100_000)
    share, _ = lock_share(lambda: repeat_for(lambda: m._get_states(399, 10, epochs, 0)))
    # The loop and the clock make the two rates differ by more than the
    # lock would; a lock held through the read gives almost zero.
    assert share >= 0.25, share

    # The module's cost over the export's on the same epochs, for the record.
    lib, handle = capi
    t0 = time.perf_counter()
    m._get_states(399, 10, epochs, 0)
    module_s = time.perf_counter() - t0
    ep = epochs.ctypes.data_as(C.POINTER(C.c_double))
    out = T.TarselStateResult()
    t0 = time.perf_counter()
    assert lib.tarsel_get_states(handle, 399, 10, ep, len(epochs), 0, C.byref(out)) == 0
    export_s = time.perf_counter() - t0
    lib.tarsel_state_result_free(C.byref(out))
    print(f"_get_states 1e5 epochs: module {module_s:.4f} s, export {export_s:.4f} s")
