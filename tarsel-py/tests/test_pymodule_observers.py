"""Observer states through the module: the C export's bits through ctypes,
the geocentre against the planetary kernel read by python3-jplephem, the
code-major row order and the refusals."""
import ctypes as C

import numpy as np
import pytest
from jplephem.spk import SPK

from pymodule_support import capi_context, initialised_module
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)

AU_KM = 149597870.7
EPOCHS = np.array([50800.3, 51544.75, 52300.1, 53100.6, 53900.45])  # TDB, inside the fixture kernel
KEYS = ["obs_code", "epoch", "x", "y", "z", "vx", "vy", "vz", "observing_night", "frame", "origin"]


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


def capi_observers(lib, handle, codes, epochs, frame, origin):
    arr = (C.c_char_p * len(codes))(*[c.encode() for c in codes])
    ep = (C.c_double * len(epochs))(*epochs)
    out = T.TarselObserverResult()
    status = lib.tarsel_get_observers(handle, arr, len(codes), ep, len(epochs), frame, origin, C.byref(out))
    assert status == 0, T.last_error(lib)
    rows = [T.TarselObserverState.from_buffer_copy(out.rows[i]) for i in range(out.n_rows)]
    lib.tarsel_observer_result_free(C.byref(out))
    return rows


@pytest.mark.parametrize("codes, frame, origin", [
    (["568", "F51", "500"], 0, 0), (["500", "G96"], 1, 10), (["568"], 0, 399)])
def test_rows_equal_the_exports_bits_in_code_major_order(m, capi, codes, frame, origin):
    lib, handle = capi
    got = m._get_observers(codes, EPOCHS[::-1], frame, origin)
    assert list(got) == KEYS
    expected = capi_observers(lib, handle, codes, list(EPOCHS[::-1]), frame, origin)
    assert len(expected) == len(codes) * len(EPOCHS)
    assert got["obs_code"] == [c for c in codes for _ in EPOCHS]
    for j, row in enumerate(expected):
        assert row.obs_code.decode() == got["obs_code"][j]
        assert got["epoch"][j] == row.epoch_mjd_tdb == EPOCHS[::-1][j % len(EPOCHS)]
        state = np.array([got[k][j] for k in ["x", "y", "z", "vx", "vy", "vz"]])
        assert state.tobytes() == np.array(row.state[:]).tobytes()
        assert (got["observing_night"][j], got["frame"][j], got["origin"][j]) == (
            row.observing_night, row.frame, row.origin_naif_id)
    assert got["observing_night"].dtype == np.int32 and got["frame"].dtype == np.int32


def test_the_geocentre_is_the_kernels_earth(m, env):
    got = m._get_observers(("500",), EPOCHS, 0, 0)
    spk = SPK.open(str(env[1] / "de440.bsp"))
    try:
        for j, t in enumerate(EPOCHS):
            # A two-part date about J2000 keeps jplephem's seconds small.
            p3 = spk[0, 3].compute(2451545.0, t - 51544.5)
            p399 = spk[3, 399].compute(2451545.0, t - 51544.5)
            ours = np.array([got["x"][j], got["y"][j], got["z"][j]]) * AU_KM
            # The same kernel read twice: 1e-6 km is rounding of the sums.
            np.testing.assert_allclose(ours, p3 + p399, rtol=0, atol=1e-6)
    finally:
        spk.close()
    assert set(got["origin"]) == {0} and set(got["frame"]) == {0}


def test_no_codes_or_no_epochs_give_empty_columns(m):
    for codes, epochs in [([], EPOCHS), (["500"], np.zeros(0))]:
        got = m._get_observers(codes, epochs, 0, 10)
        assert list(got) == KEYS
        assert got["obs_code"] == [] and all(len(got[k]) == 0 for k in KEYS[1:])


@pytest.mark.parametrize("args, error, text", [
    (("500", EPOCHS, 0, 0), TypeError, "argument 'obs_codes': "),
    ((["500"], list(EPOCHS), 0, 0), TypeError, "argument 'epochs_mjd_tdb': "),
    ((["500"], EPOCHS, 2**31, 0), OverflowError, ""),
    ((["500"], EPOCHS, 0, 1.5), TypeError, "argument 'origin': "),
    ((["500"], EPOCHS, 3, 0), RuntimeError, "unknown frame code: 3 (code -1)"),
    ((["500"], EPOCHS, 0, 2000000), ValueError, "unknown NAIF id for origin: 2000000"),
    ((["XYZ"], EPOCHS, 0, 0), RuntimeError, ""),
    ((["5\x000"], EPOCHS, 0, 0), RuntimeError, "(code -1)"),
])
def test_refusals(m, args, error, text):
    with pytest.raises(error) as info:
        m._get_observers(*args)
    if error is RuntimeError:
        assert str(info.value).endswith(text) and "(code " in str(info.value)
    else:
        assert str(info.value).startswith(text)
