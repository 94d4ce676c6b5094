"""What the extension module adds to an engine call: _transform_coordinates of
100,000 Keplerian rows with covariances to heliocentric Cartesian, beside one
tarsel_transform_coordinates call through ctypes on the same rows already in
C records (the module's time includes reading the NumPy columns and filling
the result arrays); _mjd_to_iso per epoch; and an empty call (_versions).
Run by hand, not in CI, on the tests' fixture data directory:

    build/trelline/trelline_context_probe fixture /tmp/fixture
    /usr/bin/python3 bench/module_calls_python.py build /tmp/fixture

Medians of five runs."""
import ctypes as C
import pathlib
import statistics
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tarsel-c" / "tests"))
import tarsel_ctypes as T  # noqa: E402

N = 100_000


def median_seconds(fn, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def alternating_medians(first, second, runs=5):
    """Medians of two calls made in turn, so that load drifting on a shared
    machine weighs on both alike."""
    times = ([], [])
    for _ in range(runs):
        for fn, out in zip((first, second), times):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def keplerian_rows(m, rng):
    """Bound heliocentric orbits, turned into Keplerian elements by the
    module itself, each with a covariance."""
    r = rng.uniform(0.8, 3.5, N)
    direction = rng.normal(size=(N, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    tangent = np.cross(direction, rng.normal(size=(N, 3)))
    tangent /= np.linalg.norm(tangent, axis=1)[:, None]
    elements = np.hstack([direction * r[:, None], tangent * (0.017202 / np.sqrt(r))[:, None]])
    a = rng.normal(size=(N, 6, 6)) * 1e-6
    rows = dict(epochs=rng.uniform(50800.0, 54500.0, N), elements=elements,
                covariances=a @ np.transpose(a, (0, 2, 1)), has_covariance=np.ones(N, bool),
                representations=np.zeros(N, np.int32), frames=np.zeros(N, np.int32),
                origins=np.full(N, 10, np.int32))
    keys = list(rows)
    out = m._transform_coordinates(*[rows[k] for k in keys], 1, 0, 10)
    rows.update({k: out[k] for k in keys})
    return [rows[k] for k in keys]


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    data_dir = sys.argv[2]
    sys.path.insert(0, str(build / "tarsel-py"))
    import _tarsel_rs as m
    m._initialize(data_dir, refresh=False)
    rng = np.random.default_rng(1)
    args = keplerian_rows(m, rng)

    lib = T.load(build / "tarsel-c" / "libtarsel.so")
    options = T.TarselDataDirOptions(2, 3)
    ctx = lib.tarsel_context_from_data_dir_with(data_dir.encode(), C.byref(options))
    assert ctx, T.last_error(lib)
    states = (T.TarselState * N)()
    epochs, elements, covariances = args[0], args[1], args[2]
    for i in range(N):
        s = states[i]
        s.epoch_mjd_tdb = epochs[i]
        s.elements[:] = elements[i].tolist()
        s.covariance[:] = covariances[i].reshape(36).tolist()
        s.has_covariance = 1
        s.representation = 1
        s.origin = 10
    out = (T.TarselState * N)()

    def capi():
        assert lib.tarsel_transform_coordinates(ctx, states, N, 0, 0, 10, out) == 0

    module, direct = alternating_medians(lambda: m._transform_coordinates(*args, 0, 0, 10), capi)
    print(f"_transform_coordinates, {N} Keplerian rows with covariance: {module * 1e3:.1f} ms")
    print(f"tarsel_transform_coordinates through ctypes, same rows:     {direct * 1e3:.1f} ms "
          f"(module / export = {module / direct:.3f})")

    mjd = np.linspace(50000.0, 60000.0, N)
    per_epoch = median_seconds(lambda: m._mjd_to_iso(mjd, "utc")) / N
    print(f"_mjd_to_iso: {per_epoch * 1e9:.0f} ns per epoch")

    calls = 100_000
    empty = median_seconds(lambda: [m._versions() for _ in range(calls)]) / calls
    print(f"_versions (an empty call with one engine round trip): {empty * 1e9:.0f} ns")
    fast = median_seconds(lambda: [m._convert_epochs(mjd[:0], "utc", "utc") for _ in range(calls)]) / calls
    print(f"_convert_epochs of no epochs (argument handling only): {fast * 1e9:.0f} ns")
    lib.tarsel_context_free(ctx)


if __name__ == "__main__":
    main()
