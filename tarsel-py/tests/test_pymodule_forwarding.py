"""The forwarding stand-in engine: every export reaches the real library
unless a test scripts the call's answer, which the module then reports like
any engine failure. Later tests use it for answers the real engine never
gives."""
import json

from pymodule_support import forwarding_stand_in, run_python

SCRIPT = r"""
import ctypes as C, json
import numpy as np
import _tarsel_rs as m

stub = C.CDLL(STUB)  # the same library the module opens as its engine
stub.tarsel_forward_script.argtypes = [C.c_char_p, C.c_int64, C.c_char_p]
stub.tarsel_forward_script.restype = C.c_int32
stub.tarsel_forward_calls.argtypes = [C.c_char_p]
stub.tarsel_forward_calls.restype = C.c_size_t
stub.tarsel_forward_pending.restype = C.c_size_t

def error(fn):
    try:
        fn()
    except Exception as e:
        return [type(e).__name__, str(e)]

rng = np.random.default_rng(3)
a = rng.normal(size=(6, 6))
matrix = a @ a.T
out = {}
out["forwarded"] = [m._eigenvector_max_6x6(matrix)[1].tolist(), m._default_data_dir()]
assert stub.tarsel_forward_script(b"tarsel_eigenvector_max_6x6", -3, b"scripted failure") == 0
assert stub.tarsel_forward_script(b"tarsel_default_data_dir", 0,
                                  b"default data dir contains non-UTF-8 bytes") == 0
assert stub.tarsel_forward_script(b"no_such_export", 0, None) == -1
out["scripted"] = [error(lambda: m._eigenvector_max_6x6(matrix)), error(m._default_data_dir)]
out["after"] = [m._eigenvector_max_6x6(matrix)[1].tolist(), m._default_data_dir()]
out["counts"] = [stub.tarsel_forward_calls(b"tarsel_eigenvector_max_6x6"), stub.tarsel_forward_pending()]
print(json.dumps(out))
"""


def test_forwarded_and_scripted_answers(build_dir, libtarsel_path):
    stub = forwarding_stand_in(build_dir)
    env = {"TARSEL_LIB": str(stub), "TARSEL_FORWARD_LIB": str(libtarsel_path), "TARSEL_DATA_DIR": "/forwarded"}
    proc = run_python(build_dir, f"STUB = {str(stub)!r}\n" + SCRIPT, env=env)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    # The same interpreter without the stand-in gives the forwarded answers.
    direct = run_python(build_dir, """
        import json
        import numpy as np
        import _tarsel_rs as m
        rng = np.random.default_rng(3)
        a = rng.normal(size=(6, 6))
        print(json.dumps([m._eigenvector_max_6x6(a @ a.T)[1].tolist(), m._default_data_dir()]))
    """, env={"TARSEL_LIB": str(libtarsel_path), "TARSEL_DATA_DIR": "/forwarded"})
    assert direct.returncode == 0, direct.stderr
    assert out["forwarded"] == json.loads(direct.stdout)
    assert out["scripted"] == [["RuntimeError", "scripted failure (code -3)"],
                               ["RuntimeError", "default data dir contains non-UTF-8 bytes (code -1)"]]
    # A scripted answer is used once; the next call is forwarded again.
    assert out["after"] == out["forwarded"]
    assert out["counts"] == [3, 0]
