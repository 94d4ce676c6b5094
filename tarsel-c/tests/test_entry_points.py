"""The module's entry-point list against the built library: every name
resolves, in the loader's order, and the library exports no other."""
import ctypes
import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIST = ROOT / "tarsel-sys" / "include" / "tarsel_sys" / "entry_points.def"


def entry_names():
    return re.findall(r"^TARSEL_ENTRY\((\w+)\)$", LIST.read_text(), re.MULTILINE)


def test_every_listed_name_resolves_in_order(libtarsel_path):
    lib = ctypes.CDLL(str(libtarsel_path))
    names = entry_names()
    assert len(names) == len(set(names))
    resolved = [name for name in names if getattr(lib, name, None) is not None]
    assert resolved == names
    lib.tarsel_abi_version.restype = ctypes.c_int32
    assert lib.tarsel_abi_version() == 1000


def test_list_equals_the_librarys_exports(libtarsel_path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(libtarsel_path)],
                         capture_output=True, text=True, check=True).stdout
    exported = {f[2] for f in (line.split() for line in out.splitlines())
                if len(f) == 3 and f[2].startswith("tarsel_")}
    assert exported == set(entry_names())
    assert len(entry_names()) == 98
