"""The Session instance shell before its constructors exist: confinement to
the creating thread (the panic exception elsewhere, which a handler for
Exception does not catch), the shared and exclusive borrows, and an instance
dropped on another thread reported through the unraisable hook."""
import gc
import sys

import pytest

from pymodule_support import import_seam, in_thread


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


def test_use_from_another_thread_is_a_panic_and_leaves_the_session_usable(seam):
    s = seam.session_shell()
    assert seam.session_borrow(s) == 0
    box = in_thread(lambda: seam.session_borrow(s, True))
    error = box["error"]
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert "another thread" in str(error) and "Session" in str(error)
    # Nothing was borrowed on the way out; the owner thread still uses it.
    assert seam.session_borrow(s, True) == -1
    assert seam.session_borrow(s) == 0


@pytest.mark.parametrize("first,second,result", [
    (False, None, 1),
    (True, None, -1),
    (False, False, 2),
    (True, True, "Already borrowed"),
    (False, True, "Already borrowed"),
    (True, False, "Already mutably borrowed"),
])
def test_borrows(seam, first, second, result):
    s = seam.session_shell()
    if isinstance(result, str):
        with pytest.raises(RuntimeError, match=f"^{result}$"):
            seam.session_borrow(s, first, second)
    else:
        assert seam.session_borrow(s, first, second) == result
    # Every borrow is released when the call returns, failed ones included.
    assert seam.session_borrow(s) == 0


def test_dropped_on_another_thread_is_reported_not_raised(seam):
    s = seam.session_shell()
    holder = [s]
    del s
    gc.collect()  # no earlier test's instance goes while the hook listens
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, str(u.exc_value)))
    try:
        box = in_thread(holder.clear)  # the last reference goes in the thread
    finally:
        sys.unraisablehook = old
    assert "error" not in box
    assert seen == [(RuntimeError,
                     "a Session belongs to the thread that created it and was dropped on another thread")]


def test_dropped_on_its_own_thread_says_nothing(seam):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        s = seam.session_shell()
        del s
    finally:
        sys.unraisablehook = old
    assert seen == []
