"""What _propagate adds to the engine: 1,000 orbits (Ceres displaced a
little each) propagated to 10 epochs with their covariances, beside one
tarsel_propagate call through ctypes on the same orbit records and settings.
The module's time includes reading the NumPy columns, building the orbit
records and filling the result columns and the events and mixture tables.
Run by hand, not in CI, on the tests' fixture data directory:

    build/trelline/trelline_context_probe fixture /tmp/fixture
    /usr/bin/python3 bench/propagate_python.py build /tmp/fixture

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

N, EPOCHS = 1000, 10


def main():
    build, data = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    sys.path.insert(0, str(build / "tarsel-py"))
    import _tarsel_rs as m
    import test_pymodule_propagate as t
    m._initialize(str(data), refresh=False)
    lib = T.load(build / "tarsel-c" / "libtarsel.so")
    options = T.TarselDataDirOptions(2, 3)
    ctx = lib.tarsel_context_from_data_dir_with(str(data).encode(), C.byref(options))
    assert ctx, T.last_error(lib)
    times = list(51545.0 + np.arange(EPOCHS) * 2.0)
    args = t.args(n=N, times=times)
    orbits = t.c_orbits(args)
    config = t.c_config()
    ep = (C.c_double * EPOCHS)(*times)

    def module_call():
        m._propagate(**args)

    def ctypes_call():
        out = T.TarselPropagationResult()
        assert lib.tarsel_propagate(ctx, orbits, N, ep, EPOCHS, C.byref(config), C.byref(out)) == 0
        lib.tarsel_propagation_result_free(C.byref(out))

    runs = ([], [])
    for _ in range(5):
        for fn, out in zip((module_call, ctypes_call), runs):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    mod, ref = (statistics.median(x) for x in runs)
    print(f"_propagate, {N} orbits x {EPOCHS} epochs: {mod * 1e3:.1f} ms")
    print(f"ctypes tarsel_propagate:                  {ref * 1e3:.1f} ms")
    print(f"module overhead: {(mod - ref) * 1e6 / N:.2f} us per orbit, {(mod - ref) * 1e6 / (N * EPOCHS):.2f} us per row")
    lib.tarsel_context_free(ctx)


if __name__ == "__main__":
    main()
