"""Contexts, the data directory and built systems through the C interface, as
a foreign caller sees them. Nothing here touches the network: data
directories are used in strict offline mode only, and downloads only where
they fail before any request."""
import ctypes as C
import math
import os
import shutil
import subprocess
import threading

import pytest

import tarsel_ctypes as T
from conftest import ROOT

KERNELS = ROOT / "tests" / "data" / "kernels"
# A planetary excerpt with every chain a force model reads (Mercury and Venus
# through their barycentres included); the long DE405 file lacks those two.
PLANETS = KERNELS / "de430-2015-03-02.bsp"
LONG_SPK = KERNELS / "de405_casacore_1959_2060.bsp"
GM = KERNELS / "gm_de440.tpc"

# The files a Standard-tier data directory needs, with the debiasing table,
# in the order they are reported missing.
STANDARD_FILES = ["de440.bsp", "gm_de440.tpc", "earth_latest_high_prec.bpc", "earth_620120_260806.bpc",
                  "earth_2026_260806_2126_predict.bpc", "moon_pa_de440_200625.bpc", "sb441-n16.bsp",
                  "obscodes_extended.json", "bias.dat"]

# The bodies of a system without asteroids, in the order of its body table:
# Sun, Mercury, Venus, Earth with the Moon, the Mars to Pluto barycentres.
PLANETARY_BODIES = [10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9]

SHARED_SPK = ("load_spk failed: Invalid argument: cannot load an SPK after the context's kernels have been shared; "
              "load all SPKs before using the context")
FULL_TIER = ("ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
             "pass 2 for Standard tier")
DATA_TIER_FULL = ("data-dir tier FULL is not exposed at this ABI: the propagation surface has no Full force-model "
                  "tier in this release, so its ~290 MB of spherical-harmonics kernels could be acquired but never "
                  "integrated under. Pass TARSEL_DATA_TIER_STANDARD (or 0 for the default).")
REFRESH_3 = "unknown data-dir refresh mode: 3 (expected 0 = DEFAULT, 1 = ON, or 2 = OFF / strict offline)"
STRICT_OFFLINE = 2


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


def b(path):
    return os.fsencode(str(path))


def sha256sum(path):
    return subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]


def minimal(lib, spk=PLANETS, gm=GM):
    ctx = lib.tarsel_context_new_minimal(b(spk), b(gm))
    assert ctx, T.last_error(lib)
    return ctx


def build(lib, ctx, tier=1, frame=1, divisor=0.0):
    handle = C.c_void_p()
    status = lib.tarsel_builtsystem_new(ctx, tier, frame, C.byref(handle), divisor)
    assert status == 0, T.last_error(lib)
    return handle


def describe(lib, handle):
    d = T.TarselBuiltSystemDescription()
    assert lib.tarsel_builtsystem_describe(handle, C.byref(d)) == 0, T.last_error(lib)
    return d


def kernels_of(d):
    return [(d.kernels[i].kind, d.kernels[i].provenance, d.kernels[i].path, d.kernels[i].sha256,
             d.kernels[i].bytes, d.kernels[i].name) for i in range(d.n_kernels)]


def file_record(kind, path):
    return (kind, 0, b(path), sha256sum(path).encode(), os.path.getsize(path), None)


def missing(lib):
    lst = T.TarselStringList()
    assert lib.tarsel_missing_data_files(C.byref(lst)) == 0
    names = [lst.items[i].decode() for i in range(lst.count)]
    lib.tarsel_missing_data_files_free(C.byref(lst))
    assert (lst.count, bool(lst.items)) == (0, False)
    return names


def options(refresh, tier):
    return C.byref(T.TarselDataDirOptions(refresh, tier))


# --- built systems -------------------------------------------------------------


def test_description_of_a_minimal_context(lib):
    ctx = minimal(lib)
    h = build(lib, ctx, tier=1, frame=1)
    d = describe(lib, h)
    assert (d.force_model, d.frame, d.relativistic, d.asteroids, d.has_bpc) == (1, 1, 1, 0, 0)
    assert [d.perturber_origins[i] for i in range(d.n_perturber_origins)] == PLANETARY_BODIES
    # The kernels in load order, their digests and sizes as the system's own
    # tools see the files.
    assert kernels_of(d) == [file_record(0, PLANETS), file_record(2, GM)]

    lib.tarsel_builtsystem_description_free(C.byref(d))
    assert (bool(d.perturber_origins), d.n_perturber_origins, bool(d.kernels), d.n_kernels) == (False, 0, False, 0)
    assert (d.force_model, d.frame, d.encounter_timescale_divisor) == (1, 1, 1000.0)  # scalars stay
    lib.tarsel_builtsystem_description_free(C.byref(d))  # a second release is harmless
    lib.tarsel_builtsystem_description_free(None)
    lib.tarsel_builtsystem_free(h)
    lib.tarsel_builtsystem_free(None)
    lib.tarsel_context_free(ctx)


@pytest.mark.parametrize("tier, frame, relativistic", [(0, 0, 0), (1, 0, 1), (0, 1, 0)])
def test_description_follows_the_tier_and_frame(lib, tier, frame, relativistic):
    ctx = minimal(lib)
    h = build(lib, ctx, tier=tier, frame=frame)
    lib.tarsel_context_free(ctx)  # the handle outlives its context
    d = describe(lib, h)
    assert (d.force_model, d.frame, d.relativistic, d.asteroids) == (tier, frame, relativistic, 0)
    assert [d.perturber_origins[i] for i in range(d.n_perturber_origins)] == PLANETARY_BODIES
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h)


@pytest.mark.parametrize("divisor, frozen", [(math.nan, 1000.0), (0.0, 1000.0), (-5.0, 1000.0), (250.0, 250.0)])
def test_only_a_positive_divisor_replaces_the_default(lib, divisor, frozen):
    ctx = minimal(lib)
    h = build(lib, ctx, divisor=divisor)
    d = describe(lib, h)
    assert d.encounter_timescale_divisor == frozen
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h)
    lib.tarsel_context_free(ctx)


def test_handle_for_orbit_determination_is_ecliptic_with_the_default_divisor(lib):
    ctx = minimal(lib)
    h = C.c_void_p()
    assert lib.tarsel_builtsystem_new_for_od(ctx, 0, C.byref(h)) == 0, T.last_error(lib)
    d = describe(lib, h)
    assert (d.force_model, d.frame, d.encounter_timescale_divisor) == (0, 1, 1000.0)
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h)
    lib.tarsel_context_free(ctx)


def test_builtsystem_refusals(lib):
    ctx = minimal(lib)
    sentinel = C.c_void_p(0x1234)
    cases = [
        (ctx, 3, 1, -2, FULL_TIER),
        (ctx, 7, 1, -2, "unknown force model tier: 7"),
        (ctx, 2**32 - 1, 1, -2, "unknown force model tier: 4294967295"),
        (ctx, 1, 4, -2, "Invalid argument: unknown frame code: 4"),
        (ctx, 3, 4, -2, FULL_TIER),  # the tier is checked first
        (None, 1, 1, -1, "null pointer argument"),
    ]
    for context, tier, frame, status, message in cases:
        out = C.c_void_p(sentinel.value)
        assert lib.tarsel_builtsystem_new(context, tier, frame, C.byref(out), 0.0) == status, message
        assert T.last_error(lib) == message
        assert out.value == sentinel.value  # untouched on failure
    assert lib.tarsel_builtsystem_new(ctx, 1, 1, None, 0.0) == -1
    assert T.last_error(lib) == "null pointer argument"
    assert lib.tarsel_builtsystem_new_for_od(ctx, 1, None) == -1
    assert lib.tarsel_builtsystem_describe(None, C.byref(T.TarselBuiltSystemDescription())) == -1
    assert T.last_error(lib) == "null pointer argument"
    h = build(lib, ctx)
    assert lib.tarsel_builtsystem_describe(h, None) == -1
    lib.tarsel_builtsystem_free(h)

    # The Standard tier reads asteroid perturbers a planetary kernel lacks:
    # the engine's build error, unchanged.
    out = C.c_void_p(sentinel.value)
    assert lib.tarsel_builtsystem_new(ctx, 2, 1, C.byref(out), 0.0) == -2
    assert T.last_error(lib).startswith("System build error: "), T.last_error(lib)
    assert out.value == sentinel.value
    lib.tarsel_context_free(ctx)


def test_kernel_files_are_hashed_once_per_context(lib, tmp_path):
    planets, gm = tmp_path / PLANETS.name, tmp_path / GM.name
    shutil.copy(PLANETS, planets)
    shutil.copy(GM, gm)
    first_record = file_record(2, gm)
    ctx = minimal(lib, planets, gm)
    h1 = build(lib, ctx)
    # A changed file after the first handle: the second handle reports the
    # digest and size taken for the first, so it did not read the file again.
    with open(gm, "ab") as f:
        f.write(b"\n\\begintext\nchanged after the first handle\n")
    h2 = build(lib, ctx)
    d = describe(lib, h2)
    assert kernels_of(d)[1] == first_record
    assert first_record != file_record(2, gm)
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h1)
    lib.tarsel_builtsystem_free(h2)

    # Adding a kernel empties the cache: the next handle hashes every file.
    assert lib.tarsel_context_with_spk(ctx, b(LONG_SPK)) == 0, T.last_error(lib)
    h3 = build(lib, ctx)
    d = describe(lib, h3)
    assert kernels_of(d) == [file_record(0, planets), file_record(2, gm), file_record(0, LONG_SPK)]
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h3)
    lib.tarsel_context_free(ctx)


FOREIGN = ("BuiltSystem was not built from this context's ephemeris data — rebuild the handle after loading a new "
           "context or any kernel")


def replace_by_rename(path, text):
    spare = path.with_name("spare")
    spare.write_bytes(text)
    os.replace(spare, path)


def rewrite_in_place(path, text):
    with open(path, "r+b") as f:
        f.write(text)
        f.truncate()


@pytest.mark.parametrize("rewrite", [replace_by_rename, rewrite_in_place])
def test_a_rewritten_kernel_gets_a_new_digest_and_the_old_handle_stays_foreign(lib, tmp_path, rewrite):
    planets, gm = tmp_path / PLANETS.name, tmp_path / GM.name
    shutil.copy(PLANETS, planets)
    shutil.copy(GM, gm)
    old_record = file_record(2, gm)
    old_ctx = minimal(lib, planets, gm)
    old = build(lib, old_ctx)
    d = describe(lib, old)
    assert kernels_of(d)[1] == old_record
    lib.tarsel_builtsystem_description_free(C.byref(d))

    # The same path, other bytes, with the old modification time put back.
    stamp = os.stat(gm).st_mtime_ns
    rewrite(gm, GM.read_bytes() + b"\n\\begintext\nrewritten under its path\n")
    os.utime(gm, ns=(stamp, stamp))
    ctx = minimal(lib, planets, gm)
    h = build(lib, ctx)
    d = describe(lib, h)
    assert kernels_of(d)[1] == file_record(2, gm) != old_record
    lib.tarsel_builtsystem_description_free(C.byref(d))

    # The handle of the old data is refused with the new context, before the
    # request is even read.
    orbit, epoch = T.TarselOrbit(), C.c_double(60000.0)
    out = T.TarselPropagationResult()
    assert lib.tarsel_builtsystem_propagate(old, ctx, C.byref(orbit), 1, C.byref(epoch), 1,
                                            C.byref(T.TarselPropagationConfig()), C.byref(out)) == -20
    assert T.last_error(lib) == FOREIGN
    for handle, context in ((old, old_ctx), (h, ctx)):
        lib.tarsel_builtsystem_free(handle)
        lib.tarsel_context_free(context)


def test_kernel_file_gone_before_the_first_handle(lib, tmp_path):
    planets = tmp_path / PLANETS.name
    shutil.copy(PLANETS, planets)
    ctx = minimal(lib, planets, GM)
    planets.unlink()
    out = C.c_void_p()
    assert lib.tarsel_builtsystem_new(ctx, 1, 1, C.byref(out), 0.0) == -2
    assert T.last_error(lib) == (f"kernel manifest: I/O error: cannot open kernel file for hashing {planets}: "
                                 "No such file or directory (os error 2)")
    assert out.value is None
    lib.tarsel_context_free(ctx)


# --- adding an SPK --------------------------------------------------------------


def test_spk_is_refused_while_a_built_system_shares_the_kernels(lib):
    ctx = minimal(lib)
    h = build(lib, ctx)
    assert lib.tarsel_context_with_spk(ctx, b(LONG_SPK)) == -2
    assert T.last_error(lib) == SHARED_SPK
    # The refused call changed nothing the handle sees.
    d = describe(lib, h)
    assert d.n_kernels == 2
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h)

    assert lib.tarsel_context_with_spk(ctx, b(LONG_SPK)) == 0, T.last_error(lib)
    h = build(lib, ctx)
    d = describe(lib, h)
    assert [(d.kernels[i].kind, d.kernels[i].path) for i in range(d.n_kernels)] == [
        (0, b(PLANETS)), (2, b(GM)), (0, b(LONG_SPK))]
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h)
    lib.tarsel_context_free(ctx)


def test_spk_refusals(lib, tmp_path):
    ctx = minimal(lib)
    absent = tmp_path / "absent.bsp"
    cases = [
        (None, b(LONG_SPK), -1, "null pointer argument"),
        (ctx, None, -1, "null pointer argument"),
        (ctx, b"/tmp/\xffbad.bsp", -1, "invalid UTF-8 in spk_path: invalid utf-8 sequence of 1 bytes from index 5"),
    ]
    for context, path, status, message in cases:
        assert lib.tarsel_context_with_spk(context, path) == status
        assert T.last_error(lib) == message
    assert lib.tarsel_context_with_spk(ctx, b(absent)) == -2
    assert T.last_error(lib).startswith("load_spk failed: I/O error: "), T.last_error(lib)
    # A failed addition leaves the context usable and its kernel list as it was.
    h = build(lib, ctx)
    d = describe(lib, h)
    assert d.n_kernels == 2
    lib.tarsel_builtsystem_description_free(C.byref(d))
    lib.tarsel_builtsystem_free(h)
    lib.tarsel_context_free(ctx)


# --- data directories ----------------------------------------------------------


@pytest.mark.parametrize("tier", [0, 1, 2, 3])
def test_strict_offline_on_an_empty_directory_names_every_missing_file(lib, tmp_path, tier):
    empty = tmp_path / "data"
    empty.mkdir()
    assert lib.tarsel_context_from_data_dir_with(b(empty), options(STRICT_OFFLINE, tier)) is None
    names = missing(lib)
    assert names == STANDARD_FILES  # every tier the interface offers needs the same files
    # The directory searched is named too.
    assert T.last_error(lib) == "Missing data files: " + ", ".join(names) + f" (directory: {empty})"
    assert missing(lib) == names  # reading the list leaves it as it was
    assert not list(empty.iterdir())  # strict offline creates nothing

    # Any later failure empties the list, one of another export included.
    assert lib.tarsel_context_from_data_dir_with(b(empty), options(3, 0)) is None
    assert missing(lib) == []


def test_a_failure_that_is_not_about_missing_files_leaves_the_list_empty(lib, tmp_path):
    assert lib.tarsel_context_from_data_dir_with(b(tmp_path / "none"), options(STRICT_OFFLINE, 0)) is None
    assert missing(lib) == STANDARD_FILES  # a directory that does not exist yet is only empty
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("x")
    assert lib.tarsel_context_from_data_dir_with(b(not_a_dir), options(STRICT_OFFLINE, 0)) is None
    assert T.last_error(lib) == f"I/O error: data directory {not_a_dir} exists but is not a directory"
    assert missing(lib) == []


def test_missing_files_are_per_thread_and_reading_stores_nothing(lib, tmp_path):
    assert lib.tarsel_context_from_data_dir_with(b(tmp_path), options(STRICT_OFFLINE, 0)) is None
    message = T.last_error(lib)
    seen = []
    t = threading.Thread(target=lambda: seen.append(missing(lib)))
    t.start()
    t.join()
    assert seen == [[]]
    assert lib.tarsel_missing_data_files(None) == -1
    assert T.last_error(lib) == message
    assert missing(lib) == STANDARD_FILES
    lib.tarsel_missing_data_files_free(None)


@pytest.mark.parametrize("refresh, tier, message", [
    (3, 0, REFRESH_3),
    (3, 4, REFRESH_3),  # the refresh code is judged before the tier
    (255, 0, "unknown data-dir refresh mode: 255 (expected 0 = DEFAULT, 1 = ON, or 2 = OFF / strict offline)"),
    (0, 4, DATA_TIER_FULL),
    (2, 4, DATA_TIER_FULL),
    (2, -1, "unknown data-dir tier: -1 (expected 0 = DEFAULT, 1 = APPROXIMATE, 2 = BASIC, or 3 = STANDARD)"),
    (2, 5, "unknown data-dir tier: 5 (expected 0 = DEFAULT, 1 = APPROXIMATE, 2 = BASIC, or 3 = STANDARD)"),
])
def test_data_dir_option_refusals(lib, tmp_path, refresh, tier, message):
    assert lib.tarsel_context_from_data_dir_with(b(tmp_path), options(refresh, tier)) is None
    assert T.last_error(lib) == message
    assert missing(lib) == []


def test_data_dir_path_must_be_utf8(lib):
    bad = b"/tmp/\xc3(tarsel"
    text = "invalid UTF-8 in data_dir: invalid utf-8 sequence of 1 bytes from index 5"
    assert lib.tarsel_context_from_data_dir(bad) is None
    assert T.last_error(lib) == text
    # The path is judged before the options.
    assert lib.tarsel_context_from_data_dir_with(bad, options(3, 4)) is None
    assert T.last_error(lib) == text
    assert lib.tarsel_download_data(bad) == -1
    assert T.last_error(lib) == text


def test_download_into_a_regular_file_fails_before_any_request(lib, tmp_path):
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("x")
    assert lib.tarsel_download_data(b(not_a_dir)) == -5
    assert T.last_error(lib) == f"I/O error: data directory {not_a_dir} exists but is not a directory"
    assert not_a_dir.read_text() == "x"


def test_default_data_dir(lib, tmp_path, monkeypatch):
    def default():
        p = lib.tarsel_default_data_dir()
        if p is None:
            return None
        text = C.string_at(p).decode()
        lib.tarsel_string_free(p)
        return text

    monkeypatch.setenv("TARSEL_DATA_DIR", str(tmp_path / "here"))
    assert default() == str(tmp_path / "here")
    monkeypatch.delenv("TARSEL_DATA_DIR")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    assert default() == str(tmp_path / "xdg" / "tarsel" / "data")
    os.environb[b"XDG_DATA_HOME"] = b"/tmp/\xff"
    try:
        assert default() is None
        assert T.last_error(lib) == "default data dir contains non-UTF-8 bytes"
    finally:
        del os.environb[b"XDG_DATA_HOME"]
