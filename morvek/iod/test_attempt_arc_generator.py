"""The arcs held by attempt_test.cpp are the ones attempt_arc_generator.py prints today."""
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def test_tables_match_the_generator():
    out = subprocess.run([sys.executable, str(HERE / "attempt_arc_generator.py")], capture_output=True, text=True,
                         check=True).stdout
    held = (HERE / "attempt_test.cpp").read_text()
    lines = [line for line in out.splitlines() if line.strip()]
    assert len(lines) > 10
    missing = [line for line in lines if line not in held]
    assert not missing, missing[:3]
