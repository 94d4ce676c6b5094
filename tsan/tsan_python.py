"""A workload for ThreadSanitizer (scripts/tsan): eight Python threads
calling the module on its one process-wide context at once.

    python3 tsan_python.py BUILD_DIR SOURCE_ROOT CACHE_DIR

Each thread propagates a small batch with its own uncertainty method (half
of them on one shared built system), transforms coordinates, asks for orbits
the response cache at CACHE_DIR holds (tarsel_tsan_driver filled it) and
makes a refused call, a few rounds over. The interpreter must have the
ThreadSanitizer runtime preloaded (the module and libtarsel are
instrumented, the interpreter is not). Exits 1 when a call failed.
"""
import pathlib
import sys
import threading

import numpy as np

build, root, cache = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
sys.path.insert(0, str(build / "tarsel-py"))
import _tarsel_rs as m  # noqa: E402

kernels = root / "tests" / "data" / "kernels"
m._initialize(de440_path=str(kernels / "de405s_littleendian.bsp"), gm_path=str(kernels / "gm_de440.tpc"),
              refresh=False)

T0 = 54000.0  # MJD TDB (2006), inside the DE405 subset
COV = np.diag([1e-12] * 3 + [1e-16] * 3)


def orbits(n):
    a = 2.2 + 0.01 * np.arange(n)
    v = 0.01720209895 / np.sqrt(a)
    elements = np.column_stack([a, np.full(n, 0.1), np.full(n, 0.05), np.full(n, -0.001), v * 0.917, v * 0.397])
    return dict(orbit_ids=[f"o{i}" for i in range(n)], object_ids=[f"b{i}" for i in range(n)],
                epochs=np.full(n, T0), elements=elements, covariances=np.array([COV] * n),
                has_covariance=np.ones(n, bool), representations=np.zeros(n, np.int32),
                frames=np.zeros(n, np.int32), origins=np.full(n, 10, np.int32), a1s=np.zeros(n), a2s=np.zeros(n),
                a3s=np.zeros(n), phot_h=np.full(n, np.nan), phot_slope1=np.zeros(n),
                phot_system=np.full(n, -1, np.int32))


system = m.BuiltSystem(1, 0)
errors = []


def work(t):
    try:
        batch = orbits(4)
        for round_ in range(3):
            method = (t + round_) % 6
            extra = dict(builtsystem=system) if t % 2 else {}
            m._propagate(**batch, times_mjd_tdb=np.array([T0 + 5.0 + t, T0 + 30.0]), force_model=1,
                         uncertainty_method=method, num_threads=2, mc_n_samples=24, mc_seed=7,
                         gm_max_depth=2, **extra)
            m._transform_coordinates(batch["epochs"], batch["elements"], batch["covariances"],
                                     batch["has_covariance"], batch["representations"], batch["frames"],
                                     batch["origins"], 1, 1, 0)
            m._query_sbdb(["99942", "3200"][round_ % 2:], cache_dir=cache)
            try:
                m._propagate(**batch, times_mjd_tdb=np.array([T0 + 1.0, np.nan]), force_model=1,
                             uncertainty_method=0)
                errors.append(f"thread {t}: a NaN target epoch was accepted")
            except RuntimeError:
                pass
    except Exception as e:  # reported below
        errors.append(f"thread {t}: {e!r}")


threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
for th in threads:
    th.start()
for th in threads:
    th.join()
for e in errors:
    print("tsan python:", e, file=sys.stderr)
print("python: 8 threads propagating (every method, half on one built system), transforming and querying the "
      "cache")
sys.exit(1 if errors else 0)
