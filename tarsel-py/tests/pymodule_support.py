"""Where the extension module is, how to import it in this interpreter, and
how to run a fresh interpreter with it (for what a process can do once:
import, the global context, a failed engine load)."""
import importlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The ctypes declarations of the C interface, the tests' second road to the
# engine.
sys.path.insert(0, str(ROOT / "tarsel-c" / "tests"))


def module_dir(build_dir) -> pathlib.Path:
    return pathlib.Path(build_dir) / "tarsel-py"


def module_file(build_dir) -> pathlib.Path:
    found = sorted(module_dir(build_dir).glob("_tarsel_rs*.so"))
    if not found:
        pytest.fail(f"_tarsel_rs not built in {module_dir(build_dir)}")
    return found[0]


def import_module(build_dir):
    path = str(module_dir(build_dir))
    if path not in sys.path:
        sys.path.insert(0, path)
    return importlib.import_module("_tarsel_rs")


def _preload(module: pathlib.Path) -> str:
    """The sanitiser runtimes a fresh interpreter needs before it can load an
    instrumented module (the test command preloads them into this one)."""
    if b"libasan.so" not in module.read_bytes():
        return ""
    names = []
    for lib in ("libasan.so", "libstdc++.so"):
        names.append(subprocess.run(["gcc", f"-print-file-name={lib}"], capture_output=True, text=True,
                                    check=True).stdout.strip())
    return " ".join(names)


def run_python(build_dir, code, env=None, pythonpath=None, timeout=120):
    """Runs code in a fresh interpreter that finds the module; returns the
    completed process (text output). An env value of None removes the
    variable."""
    module = module_file(build_dir)
    full_env = dict(os.environ)
    full_env.pop("TARSEL_OFFLINE", None)
    full_env["PYTHONPATH"] = str(pythonpath or module.parent)
    full_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    preload = _preload(module)
    if preload:
        full_env["LD_PRELOAD"] = preload
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=timeout)


def fixture_data_dir(build_dir, directory: pathlib.Path) -> pathlib.Path:
    """The tests' fixture data directory (a DE405 excerpt standing in for the
    planetary kernel, with every file the Standard tier names)."""
    subprocess.run([str(pathlib.Path(build_dir) / "trelline" / "trelline_context_probe"), "fixture",
                    str(directory)], check=True)
    return directory


_DATA_DIRS = {}


def initialised_module(build_dir, tmp_path_factory):
    """The module with its process-global context built, strictly offline,
    from the fixture data directory (one per process: the first
    initialisation wins, later ones return at once)."""
    m = import_module(build_dir)
    if "dir" not in _DATA_DIRS:
        _DATA_DIRS["dir"] = fixture_data_dir(build_dir, tmp_path_factory.mktemp("pymodule_context"))
    m._initialize(str(_DATA_DIRS["dir"]), refresh=False)
    return m, _DATA_DIRS["dir"]
