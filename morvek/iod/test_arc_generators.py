"""The arcs the initial-orbit tests hold are the ones their generators print
today: a generator changed without its test's tables (or the reverse) fails."""
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent


@pytest.mark.parametrize("generator, test_source", [
    ("iod_arc_generator.py", "gauss_test.cpp"),
    ("attempt_arc_generator.py", "attempt_test.cpp"),
])
def test_tables_match_the_generator(generator, test_source):
    out = subprocess.run([sys.executable, str(HERE / generator)], capture_output=True, text=True,
                         check=True).stdout
    held = (HERE / test_source).read_text()
    lines = [line for line in out.splitlines() if line.strip()]
    assert len(lines) > 10
    missing = [line for line in lines if line not in held]
    assert not missing, missing[:3]
