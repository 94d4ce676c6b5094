"""The ranging test arcs: the tables committed in systematic_ranging_test.cpp
are what ranging_arc_generator.py prints, and the generator's two-body
motion keeps its energy and angular momentum."""
import pathlib
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import ranging_arc_generator as gen  # noqa: E402


def test_committed_tables_match_the_generator():
    out = subprocess.run([sys.executable, str(HERE / "ranging_arc_generator.py")], capture_output=True, text=True,
                         check=True).stdout
    source = (HERE / "systematic_ranging_test.cpp").read_text()
    for line in out.splitlines():
        assert line in source, line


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
