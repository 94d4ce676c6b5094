"""What _generate_ephemeris adds to the engine: one orbit (Ceres) seen from
one observatory code at 10,000 epochs, beside the same work through ctypes
(one tarsel_get_observers call for the requests, then one
tarsel_generate_ephemeris call). The module's time includes its observer
queries (one per code), the request rows and the result dictionary.
Run by hand, not in CI, on the tests' fixture data directory:

    build/trelline/trelline_context_probe fixture /tmp/fixture
    /usr/bin/python3 bench/ephemeris_python.py build /tmp/fixture

Medians of five alternating runs."""
import ctypes as C
import pathlib
import statistics
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tarsel-c" / "tests"))
sys.path.insert(0, str(ROOT / "tarsel-py" / "tests"))
import tarsel_ctypes as T  # noqa: E402

M = 10_000


def main():
    build, data = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    sys.path.insert(0, str(build / "tarsel-py"))
    import _tarsel_rs as m
    import test_pymodule_ephemeris as t
    m._initialize(str(data), refresh=False)
    lib = T.load(build / "tarsel-c" / "libtarsel.so")
    options = T.TarselDataDirOptions(2, 3)
    ctx = lib.tarsel_context_from_data_dir_with(str(data).encode(), C.byref(options))
    assert ctx, T.last_error(lib)
    epochs = t.T_UTC0 + np.linspace(0.0, 90.0, M)
    args = t.ceres_args(obs_codes=["500"] * M, obs_epochs=epochs)

    def module_call():
        m._generate_ephemeris(**args)

    def ctypes_call():
        codes = (C.c_char_p * 1)(b"500")
        ep = (C.c_double * M)(*epochs)
        obs = T.TarselObserverResult()
        assert lib.tarsel_get_observers(ctx, codes, 1, ep, M, 0, 0, C.byref(obs)) == 0
        orbit = t.c_ceres_orbit()
        out = T.TarselEphemerisResult()
        assert lib.tarsel_generate_ephemeris(ctx, C.byref(orbit), 1, obs.rows, obs.n_rows, C.byref(t.c_config()),
                                             C.byref(out)) == 0
        lib.tarsel_observer_result_free(C.byref(obs))
        lib.tarsel_ephemeris_result_free(C.byref(out))

    def observers_only():
        m._get_observers(["500"], epochs, 0, 0)

    times = ([], [], [])
    for _ in range(5):
        for fn, out in zip((module_call, ctypes_call, observers_only), times):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    mod, ref, obs = (statistics.median(x) for x in times)
    print(f"_generate_ephemeris, {M} requests of one code: {mod * 1e3:.1f} ms")
    print(f"ctypes (observer query + generation):      {ref * 1e3:.1f} ms")
    print(f"module overhead: {(mod - ref) * 1e6 / M:.2f} us per row")
    print(f"_get_observers of the {M} requests alone:  {obs * 1e3:.1f} ms")
    lib.tarsel_context_free(ctx)


if __name__ == "__main__":
    main()
