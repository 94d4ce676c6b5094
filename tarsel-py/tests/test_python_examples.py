"""The kernel the build writes beside the C example for the module's
two-file context, read back by independent code, and what that context can
and cannot do."""
import pathlib

import numpy as np
import pytest
from jplephem.spk import SPK

from pymodule_support import run_python

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def data(build_dir):
    folder = pathlib.Path(build_dir) / "examples" / "data"
    if not (folder / "de405_1959_2060_with_inner_planets.bsp").exists():
        pytest.fail(f"the example's kernels are not built: {folder}")
    return folder


def test_the_merged_kernel_is_de405_with_mercury_and_venus(data):
    original = SPK.open(str(data / "de405_casacore_1959_2060.bsp"))
    merged = SPK.open(str(data / "de405_1959_2060_with_inner_planets.bsp"))
    try:
        assert [(s.center, s.target) for s in merged.segments] == \
            [(s.center, s.target) for s in original.segments] + [(1, 199), (2, 299)]
        # The planetary segments are copied word for word, so every state is
        # the same bits; the dates span the kernel, its ends included.
        dates = np.linspace(2437000.5, 2473400.5, 37)
        for a, b in zip(original.segments, merged.segments):
            assert np.array_equal(a.compute_and_differentiate(dates), b.compute_and_differentiate(dates))
        for planet, barycentre in ((199, 1), (299, 2)):
            assert not np.any(merged[barycentre, planet].compute(dates))
    finally:
        original.close()
        merged.close()



@pytest.mark.parametrize("kernel, outcome", [
    ("de405_1959_2060_with_inner_planets.bsp", "built"),
    # Without the two segments no force model can be built: the reason the
    # merged kernel exists.
    ("de405_casacore_1959_2060.bsp", "target=199, center=1"),
])
def test_the_modules_two_file_context_builds_the_basic_force_model(build_dir, data, kernel, outcome):
    p = run_python(build_dir, f"""
        import _tarsel_rs as m
        m._initialize(de440_path={str(data / kernel)!r}, gm_path={str(data / "gm_de440.tpc")!r})
        try:
            m.BuiltSystem(1, 0)  # Basic, ICRF
            print("built")
        except Exception as e:
            print(e)
        """)
    assert p.returncode == 0, p.stderr
    assert outcome in p.stdout



def test_the_two_file_context_has_no_observers(build_dir, data):
    # An ephemeris needs the observer's place from the observatory codes,
    # which only a data directory brings (the README says so).
    p = run_python(build_dir, f"""
        import numpy as np
        import _tarsel_rs as m
        m._initialize(de440_path={str(data / "de405_1959_2060_with_inner_planets.bsp")!r},
                      gm_path={str(data / "gm_de440.tpc")!r})
        one = np.ones(1, np.int32)
        try:
            m._generate_ephemeris(["ceres"], ["Ceres"], np.array([51544.5]), np.array([[-2.38, 0.80, 0.46, -3.6e-3,
                                  -1.06e-2, 3.4e-4]]), np.zeros((1, 6, 6)), np.zeros(1, bool), 0 * one, one,
                                  10 * one, np.zeros(1), np.zeros(1), np.zeros(1), np.array([3.53]),
                                  np.array([0.12]), 0 * one, ["500"], np.array([51544.5]), 1)
            print("computed")
        except RuntimeError as e:
            print(e)
        """)
    assert p.returncode == 0, p.stderr
    assert "observatory code registry not loaded" in p.stdout
