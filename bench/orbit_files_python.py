"""What the extension module adds to the orbit-file exports: 100,000 orbits
written and read as JSON and Parquet through the module's functions, beside
the bare exports through ctypes on the same orbits already in C records (the
module's write includes reading the dictionary's columns, its read building
the result dictionary). Run by hand, not in CI, on an optimised build without
the sanitisers, pinned to one core:

    taskset -c 7 /usr/bin/python3 bench/orbit_files_python.py build-rel [runs]

The module and the export run in turn, so a change in the machine's load
falls on both; the least and the median of `runs` (default 7) runs each, in
milliseconds, written to a scratch directory under $TMPDIR (else /tmp). The
least is the steadier figure on a shared host.

A write builds the engine's records (912 bytes an orbit) in place, row by
row, from the dictionary's columns read where they are, into one array
advised onto huge pages and kept for the next call, so only a process's
first large write (here the warm-up) pays for its first touch; a read fills
the dictionary's columns in one pass straight from the engine's records,
into memory the columns of earlier results gave back when they died (here
the warm-up's and the previous run's). Where a first touch of a page is dear
(a virtual machine) the page faults of what is still freshly allocated (a
read's id strings, the id and name copies of a write) remain part of the
module's time, and so does dropping a read's dictionary here. Running with the allocator keeping its
memory,

    GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=17179869184

shows the conversion's own cost."""
import ctypes as C
import os
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tarsel-c" / "tests"))
import tarsel_ctypes as T  # noqa: E402

N = 100_000
RUNS = 7


def orbit_dict(rng):
    """Heliocentric Cartesian orbits with a covariance on every other row and
    Marsden terms: what the JSON file holds, so both formats write the same
    dictionary."""
    a = rng.normal(size=(N, 6, 6)) * 1e-6
    return {
        "orbit_ids": [f"orbit_{k}" for k in range(N)],
        "object_ids": [None if k % 3 == 0 else f"{2000000 + k}" for k in range(N)],
        "epoch_mjd_tdb": rng.uniform(50000.0, 60000.0, N),
        "elements": rng.normal(size=(N, 6)),
        "covariance": a @ np.transpose(a, (0, 2, 1)),
        "has_covariance": (np.arange(N) % 2).astype(np.uint8),
        "representation": ["cartesian"] * N,
        "frame": ["ecliptic_j2000"] * N,
        "origin": np.full(N, 10, dtype=np.int32),
        "a1": rng.normal(size=N) * 1e-9, "a2": rng.normal(size=N) * 1e-10, "a3": np.zeros(N),
        "ng_alpha": np.full(N, 0.1112620426), "ng_r0": np.full(N, 2.808), "ng_m": np.full(N, 2.15),
        "ng_n": np.full(N, 5.093), "ng_k": np.full(N, 4.6142),
    }


def alternating(first, second, runs):
    """Timings of runs calls of each, run in turn."""
    a, b = [], []
    for _ in range(runs):
        for fn, out in ((first, a), (second, b)):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return a, b


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else RUNS
    lib_path = build / "tarsel-c" / "libtarsel.so"
    os.environ["TARSEL_LIB"] = str(lib_path)  # read at the module's first engine call
    sys.path.insert(0, str(build / "tarsel-py"))
    import _tarsel_rs as m
    lib = T.load(lib_path)
    d = orbit_dict(np.random.default_rng(55))
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="orbit_files_bench_"))
    for fmt in ("json", "parquet"):
        write, read = getattr(m, f"_write_orbits_{fmt}"), getattr(m, f"_read_orbits_{fmt}")
        c_write, c_read = getattr(lib, f"tarsel_orbits_write_{fmt}"), getattr(lib, f"tarsel_orbits_read_{fmt}")
        ours = str(scratch / f"module.{fmt}")
        bare = str(scratch / f"export.{fmt}").encode()
        write(ours, d)
        # The export's input: the same orbits in C records, read back from
        # the module's file.
        batch = T.TarselOrbitBatch()
        assert c_read(ours.encode(), C.byref(batch)) == 0, T.last_error(lib)

        def c_write_once():
            assert c_write(bare, C.byref(batch)) == 0, T.last_error(lib)

        def c_read_once():
            back = T.TarselOrbitBatch()
            assert c_read(bare, C.byref(back)) == 0, T.last_error(lib)
            lib.tarsel_orbits_batch_free(C.byref(back))

        module_write, export_write = alternating(lambda: write(ours, d), c_write_once, runs)
        module_read, export_read = alternating(lambda: read(ours), c_read_once, runs)
        lib.tarsel_orbits_batch_free(C.byref(batch))
        for what, module, export in (("write", module_write, export_write), ("read", module_read, export_read)):
            for name, stat in (("least", min), ("median", statistics.median)):
                print(f"{fmt:8s} {what:5s} {name:6s} module {stat(module) * 1e3:8.1f} ms   "
                      f"export {stat(export) * 1e3:8.1f} ms   module / export = {stat(module) / stat(export):.3f}")
    for path in scratch.iterdir():
        path.unlink()
    scratch.rmdir()


if __name__ == "__main__":
    main()
