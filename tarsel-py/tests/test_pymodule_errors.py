"""How failed calls become Python exceptions: the call-error text, the
built-system identity guard's codes, and C++ faults in a body, driven
through the test-only seam module."""

import pytest

from pymodule_support import assert_refused, import_seam


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


GUARD = {
    -25: "the config would move the frozen key mid-call \u2014 ODConfig.auto_force_model lets the fit re-pick its "
         "own force-model tier part-way through, which no frozen handle can follow; clear auto_force_model, or "
         "drop the handle and use the module-level call, which is free to choose the tier",
    -24: "stale handle \u2014 the context's data changed after this handle was built; rebuild the handle",
    -23: "divisor mismatch \u2014 the call's encounter-timescale divisor differs from the handle's frozen divisor; "
         "rebuild the handle",
    -22: "force-model mismatch \u2014 the call's force model differs from the handle's frozen force model; rebuild "
         "the handle for this force model",
    -21: "frame mismatch \u2014 the call's frame differs from the handle's frozen frame; rebuild the handle for "
         "this frame",
    -20: "data mismatch \u2014 this handle was built from different ephemeris data than the active context; "
         "rebuild the handle after any data (re)load",
}


@pytest.mark.parametrize("message, code, error, text", [
    ("boom", -3, RuntimeError, "boom (code -3)"),
    ("", -7, RuntimeError, "tarsel error (code -7)"),
    ("caf\u00e9 \u2014 x", 0, RuntimeError, "caf\u00e9 \u2014 x (code 0)"),
    ("big", -2147483648, RuntimeError, "big (code -2147483648)"),
])
def test_to_py_err(seam, message, code, error, text):
    refused = assert_refused(error, text, seam.to_py_err, message, code)
    # The missing files go with the error.
    assert not hasattr(refused, "missing_data_files")


@pytest.mark.parametrize("code", [-26, -25, -24, -23, -22, -21, -20, -19, -1, 0])
def test_the_identity_guard_turns_only_its_six_codes_into_value_errors(seam, code):
    with pytest.raises(Exception) as info:
        seam.to_py_err_guarded("engine says no", code)
    if code in GUARD:
        assert type(info.value) is ValueError
        assert str(info.value) == (f"BuiltSystem identity guard: {GUARD[code]} "
                                   f"(engine says no (code {code}))")
    else:
        assert type(info.value) is RuntimeError
        assert str(info.value) == f"engine says no (code {code})"


def test_an_empty_message_in_the_guard_uses_the_fallback_text(seam):
    with pytest.raises(ValueError) as info:
        seam.to_py_err_guarded("", -20)
    assert str(info.value).startswith("BuiltSystem identity guard: data mismatch \u2014 ")
    assert str(info.value).endswith("(tarsel error (code -20))")


def test_faults_in_a_body(seam):
    with pytest.raises(MemoryError):
        seam.fault("bad_alloc")
    for kind, text in [("runtime_error", "a fault inside the body"), ("unknown", "unknown internal fault")]:
        try:
            try:
                seam.fault(kind)
            except Exception:
                pytest.fail("the panic exception must not be an Exception")
        except BaseException as e:
            assert type(e).__name__ == "EngineFault" and str(e) == text
            assert type(e).__mro__[1] is BaseException
    # The module still answers afterwards.
    with pytest.raises(ValueError):
        seam.fault("other")


def test_the_shared_result_entries(seam):
    d = {}
    assert seam.set_items(d) is None
    assert d == {"com": [], "non_grav": {}, "stts": (), "bytes": 2**64 - 1, "body": "Earth",
                 "candidate_radar_provenance": [["a", "b"], [], ["c"]], "radar_kinds": ["delay", "doppler"],
                 "radar_dofs": [1, None, -3], "perturber_origins": [10, 2000433, -2**31],
                 "sensitivity_n_params": [0, 2**32 - 1]}
    # A failed insertion is the error the insertion raised.
    with pytest.raises(SystemError):
        seam.set_items([])
