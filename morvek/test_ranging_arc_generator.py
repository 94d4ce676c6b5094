"""The ranging test arcs: the tables committed in systematic_ranging_test.cpp
are what ranging_arc_generator.py prints, and the generator's two-body
motion keeps its energy and angular momentum."""
import pathlib
import re
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import ranging_arc_generator as gen  # noqa: E402


NUMBER = re.compile(r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?")


def test_committed_tables_match_the_generator():
    out = subprocess.run([sys.executable, str(HERE / "ranging_arc_generator.py")], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    source = (HERE / "systematic_ranging_test.cpp").read_text().splitlines()
    start = source.index(out[0])
    committed = source[start:start + len(out)]
    for printed, kept in zip(out, committed):
        # The text around the numbers is the same; the numbers agree to a few
        # ulp: NumPy's vectorised sin and cos round differently by an ulp on
        # different processors, and the tables were printed on one of them.
        assert NUMBER.sub("#", printed) == NUMBER.sub("#", kept), printed
        a = np.array([float(x) for x in NUMBER.findall(printed)])
        b = np.array([float(x) for x in NUMBER.findall(kept)])
        assert np.allclose(a, b, rtol=1e-14, atol=1e-17), printed


def test_generator_orbits_conserve_energy_and_angular_momentum():
    for elements in [(1.3, 0.3, 12.0, 40.0, 0.0, 6.0), (2.7, 0.12, 8.0, 80.0, 30.0, 4.64)]:
        a = elements[0]
        states = [gen.body_state(elements, gen.T_REF + dt) for dt in np.linspace(-5.0, 5.0, 11)]
        for p, v in states:
            energy = 0.5 * v @ v - gen.MU / np.linalg.norm(p)
            # vis-viva: -mu/(2a); relative 1e-13 is the rounding of the
            # Kepler solve and the trigonometry.
            assert abs(energy + gen.MU / (2 * a)) < 1e-13 * gen.MU / (2 * a)
        h0 = np.cross(*states[0])
        for p, v in states[1:]:
            assert np.allclose(np.cross(p, v), h0, rtol=0, atol=1e-15)
