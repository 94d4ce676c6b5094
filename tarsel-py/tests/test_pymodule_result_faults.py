"""Propagation, impact-probability and B-plane results that no real engine
returns, answered by the scripted stand-in engine: each case runs in its own
interpreter with the module loaded on the stand-in (TARSEL_LIB), scripts the
engine's records, and checks what the module makes of them and that every
record the stand-in handed out went back exactly once."""
import json

import pytest

from pymodule_support import SUPPORT, run_python, scripted_stand_in

SCRIPT = r"""
import ctypes as C
import json
import sys

sys.path.insert(0, SUPPORT)
import numpy as np
import pymodule_support  # noqa: F401  (puts the ctypes declarations on the path)
import tarsel_ctypes as T
import _tarsel_rs as m


class Blob(C.Structure):
    _fields_ = [("bytes", C.c_void_p), ("size", C.c_size_t)]


class Allocation(C.Structure):
    _fields_ = [("free_name", C.c_char_p), ("token", C.c_void_p), ("count", C.c_size_t)]


class Answer(C.Structure):
    _fields_ = [("status", C.c_int32), ("error", C.c_char_p), ("outs", Blob * 4), ("n_outs", C.c_size_t),
                ("allocations", Allocation * 4), ("n_allocations", C.c_size_t)]


stub = C.CDLL(STUB)
stub.tarsel_stub_answer.argtypes = [C.c_char_p, C.POINTER(Answer)]
stub.tarsel_stub_answer.restype = C.c_int32
for name in ("tarsel_stub_calls", "tarsel_stub_released"):
    getattr(stub, name).argtypes = [C.c_char_p]
    getattr(stub, name).restype = C.c_size_t
stub.tarsel_stub_faults.restype = C.c_size_t
stub.tarsel_stub_report.restype = C.c_char_p

# Everything a scripted record points at lives until the process ends.
KEEP = []


def keep(*objects):
    KEEP.extend(objects)
    return objects[0]


def answer(export, record, free_name=None, token=None):
    # The record's bytes go out through the export's out argument; `token`
    # is what its free function must be handed back.
    keep(record)
    a = Answer()
    a.outs[0] = Blob(C.addressof(record), C.sizeof(record))
    a.n_outs = 1
    if free_name is not None:
        a.allocations[0] = Allocation(free_name.encode(), token, 0)
        a.n_allocations = 1
    assert stub.tarsel_stub_answer(export.encode(), C.byref(a)) == 0, export


# The global context: an address the stand-in hands out and never reads.
context = keep(C.create_string_buffer(8))
answer("tarsel_context_from_data_dir_with", C.c_void_p(C.addressof(context)))
m._initialize("/stand-in", refresh=False)


def propagate_args(n, t):
    z = np.zeros(n)
    return dict(orbit_ids=[f"o{i}" for i in range(n)], object_ids=[f"b{i}" for i in range(n)],
                epochs=np.full(n, 60000.0), elements=np.tile([1.0, 0.0, 0.0, 0.0, 0.017, 0.0], (n, 1)),
                covariances=np.tile(np.eye(6) * 1e-12, (n, 1, 1)), has_covariance=np.ones(n, bool),
                representations=np.zeros(n, np.int32), frames=np.zeros(n, np.int32),
                origins=np.full(n, 10, np.int32), times_mjd_tdb=60000.0 + np.arange(1.0, t + 1.0),
                force_model=1, uncertainty_method=0, a1s=z, a2s=z, a3s=z, phot_h=z + 3.5, phot_slope1=z + 0.15,
                phot_system=np.zeros(n, np.int32))


def encounter_args():
    return dict(epochs=np.array([60000.0]), elements=np.array([[1.0, 0.0, 0.0, 0.0, 0.017, 0.0]]),
                covariances=np.eye(6)[None] * 1e-12, has_covariance=np.ones(1, bool),
                representations=np.zeros(1, np.int32), frames=np.zeros(1, np.int32), origins=np.zeros(1, np.int32),
                end_mjd_tdb=60010.0, a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1), method_tags=[0],
                method_sigma_n_sigma=[1.0], method_sigma_samples_per_plane=[8], method_mc_n_samples=[10],
                method_mc_seed=[None], method_gm_threshold=[1.0], method_gm_max_depth=[3],
                method_gm_components_per_split=[3], method_auto_threshold_first=[0.1],
                method_auto_threshold_mixture=[10.0], method_auto_threshold_ip_skip=[1e-12],
                method_auto_gmm_max_depth=[3], method_auto_gmm_components_per_split=[3])


def propagation(rows, chains=()):
    # A propagation record of `rows` states, all of orbit "orbit_0" as far as
    # the record says (the rows carry no orbit), with the engine's retained
    # result standing in as a byte of ours.
    states = keep((T.TarselPropagationRow * max(rows, 1))())
    for k in range(rows):
        states[k].epoch_mjd_tdb = 60001.0 + k
        states[k].state[0] = 1.0 + k
        states[k].origin_naif_id = 10
    ids = keep((C.c_char_p * max(rows, 1))(*[b"orbit_0"] * rows))
    retained = keep(C.create_string_buffer(1))
    record = T.TarselPropagationResult()
    record.rows, record.n_rows, record.object_ids = states, rows, ids
    record.handle = C.addressof(retained)
    if chains:
        record.mixtures = keep((T.TarselMixtureChain * len(chains))(*chains))
        record.n_mixtures = len(chains)
    answer("tarsel_propagate", record, "tarsel_propagation_result_free", C.addressof(retained))


def series(markers, kinds=None):
    # One orbit's tagged-covariance series; row k's covariance starts with
    # markers[k].
    rows = keep((T.TarselTaggedCovariance * len(markers))())
    for k, marker in enumerate(markers):
        rows[k].epoch_mjd_tdb = 60001.0 + k
        rows[k].covariance[0] = marker
        rows[k].origin_naif_id = 10
        rows[k].solved_width = 6
        rows[k].kind = (kinds or [0] * len(markers))[k]
    record = keep(T.TarselTaggedCovarianceSeries(rows, len(markers)))
    answer("tarsel_propagation_covariance_series_cartesian", C.c_void_p(C.addressof(record)),
           "tarsel_tagged_covariance_series_free", C.addressof(record))


def joints(n):
    for _ in range(n):
        answer("tarsel_propagation_joint_at", T.TarselOrbitCovariance())


def impacts(*rows):
    # (method tag, body NAIF id) per row.
    c = keep((T.TarselImpactProbabilityRow * len(rows))())
    for k, (tag, naif) in enumerate(rows):
        c[k].method_tag, c[k].body_naif_id, c[k].epoch_mjd_tdb = tag, naif, 60005.0 + k
        c[k].orbit_id, c[k].object_id, c[k].body = b"orbit_0", b"", b"Earth"
    answer("tarsel_compute_impact_probabilities", T.TarselImpactProbabilityResult(c, len(rows)),
           "tarsel_compute_impact_probabilities_result_free", C.addressof(c))


def b_planes(*rows):
    # (method tag, body text) per row.
    c = keep((T.TarselBPlaneRow * len(rows))())
    for k, (tag, body) in enumerate(rows):
        c[k].method_tag, c[k].body, c[k].epoch_mjd_tdb, c[k].b_mag_km = tag, body, 60005.0 + k, 7000.0 + k
    answer("tarsel_compute_b_planes", T.TarselBPlaneResult(c, len(rows)), "tarsel_compute_b_planes_result_free",
           C.addressof(c))


def orbits(*codes):
    # An orbit read's batch: one record per (representation, frame, origin)
    # code triple, with ids "o0", "o1", ... and no object ids.
    n = len(codes)
    records = keep((T.TarselOrbit * n)())
    for k, (representation, frame, origin) in enumerate(codes):
        state = records[k].state
        state.representation, state.frame, state.origin = representation, frame, origin
        state.epoch_mjd_tdb = 60000.0 + k
        state.elements[0] = 1.0 + k
        records[k].phot_system = -1
    ids = keep((C.c_char_p * n)(*[f"o{k}".encode() for k in range(n)]))
    answer("tarsel_orbits_read_parquet", T.TarselOrbitBatch(records, ids, None, n), "tarsel_orbits_batch_free",
           C.addressof(records))


def chain(epochs, counts, offsets, components):
    c = T.TarselMixtureChain()
    c.orbit_id = b"orbit_0"
    c.ca_epochs_mjd_tdb = keep((C.c_double * len(epochs))(*epochs))
    c.n_close_approaches = len(epochs)
    c.component_counts = keep((C.c_uint64 * len(counts))(*counts))
    c.component_offsets = keep((C.c_uint64 * len(offsets))(*offsets))
    parts = keep((T.TarselMixtureComponent * components)())
    for p in parts:
        p.weight, p.origin_naif_id = 1.0 / components, 10
    c.components, c.n_components = parts, components
    return c


def run(call):
    try:
        d = call()
    except Exception as e:
        return {"error": [type(e).__name__, str(e)]}
    return {"dict": d}


def plain(d):
    # The dict's values as JSON: arrays as lists, sub-dicts in turn.
    return {k: plain(v) if isinstance(v, dict) else v.tolist() if isinstance(v, np.ndarray) else v
            for k, v in d.items()}


SCRIPTED()
out = run(CALL)
if "dict" in out:
    out["dict"] = plain(out["dict"])
frees = ["tarsel_propagation_result_free", "tarsel_tagged_covariance_series_free",
         "tarsel_compute_impact_probabilities_result_free", "tarsel_compute_b_planes_result_free",
         "tarsel_orbits_batch_free"]
out["released"] = {f: stub.tarsel_stub_released(f.encode()) for f in frees}
out["frees"] = {f: stub.tarsel_stub_calls(f.encode()) for f in frees}
out["joint_calls"] = stub.tarsel_stub_calls(b"tarsel_propagation_joint_at")
out["faults"] = stub.tarsel_stub_faults()
out["report"] = stub.tarsel_stub_report().decode()
print(json.dumps(out))
"""

# name: (what the stand-in is scripted with and the call, as Python source;
# the error the call must raise, or a check of its dictionary; how many
# records each free function must release).
CASES = {
    "impact row with NAIF id 3": (
        "lambda: impacts((0, 399), (0, 3))", "lambda: m._compute_impact_probabilities(**encounter_args())",
        ["RuntimeError", "C ABI returned unknown NAIF id for body: 3 (code -1)"],
        {"tarsel_compute_impact_probabilities_result_free": 1}),
    "unparsable B-plane body": (
        "lambda: b_planes((0, b'Earth'), (0, b'Planet X'))", "lambda: m._compute_b_planes(**encounter_args())",
        ["RuntimeError", "C ABI returned unrecognized body name: Planet X (code -1)"],
        {"tarsel_compute_b_planes_result_free": 1}),
    "B-plane tag byte 7": (
        "lambda: b_planes((7, b'Earth'), (5, b'Moon'))", "lambda: m._compute_b_planes(**encounter_args())",
        lambda d: d["method_tag"] == [0, 5] and d["body"] == ["Earth", "Moon"] and d["b_mag_km"] == [7000.0, 7001.0],
        {"tarsel_compute_b_planes_result_free": 1}),
    "impact tag byte 7": (
        "lambda: impacts((7, 399), (5, 301))", "lambda: m._compute_impact_probabilities(**encounter_args())",
        lambda d: d["method_tag"] == [0, 5] and d["body_naif_id"] == [399, 301],
        {"tarsel_compute_impact_probabilities_result_free": 1}),
    # The C chain has one count and one offset per close-approach epoch, so
    # its groups cannot outnumber its epochs; the way a chain's groups can
    # overrun is past its component table.
    "mixture group past the components": (
        "lambda: propagation(1, [chain([60001.5], [2], [0], 1)])",
        "lambda: m._propagate(**propagate_args(1, 1))",
        ["RuntimeError", "mixture chain 0: components_offset[0] = 0 + components_per_epoch[0] = 2 exceeds "
                         "num_components_total = 1 (code -1)"],
        {"tarsel_propagation_result_free": 1}),
    "more mixture chains than orbits": (
        "lambda: propagation(1, [chain([60001.5], [1], [0], 1)] * 2)",
        "lambda: m._propagate(**propagate_args(1, 1))",
        ["RuntimeError", "C ABI returned 2 mixture chains for 1 input orbits; the contract is one chain per orbit, "
                         "or none at all when the run produced no sensitivity data (code -1)"],
        {"tarsel_propagation_result_free": 1}),
    "series kind 9": (
        "lambda: (propagation(2), series([1.0, 2.0], kinds=[0, 9]))",
        "lambda: m._propagate(**propagate_args(1, 2), with_tagged_covariance=True)",
        ["RuntimeError", "C ABI returned unknown covariance kind tag: 9 (code -1)"],
        {"tarsel_propagation_result_free": 1, "tarsel_tagged_covariance_series_free": 1}),
    # Orbit 0's series has a third row; were it read, it would land on orbit
    # 1's first row and ask the stand-in for a fifth joint record.
    "series longer than T": (
        "lambda: (propagation(4), series([1.0, 2.0, 3.0]), series([4.0, 5.0]), joints(4))",
        "lambda: m._propagate(**propagate_args(2, 2), with_tagged_covariance=True)",
        lambda d: ([c[0][0] for c in d["tagged_covariance"]["matrix"]] == [1.0, 2.0, 4.0, 5.0] and
                   d["tagged_covariance"]["has_tagged"] == [True] * 4),
        {"tarsel_propagation_result_free": 1, "tarsel_tagged_covariance_series_free": 2}),
    # An orbit read checks each record as it fills the columns: a row whose
    # codes repeat the row before it passes as that row did, one whose codes
    # change is checked again.
    "orbit codes changing between rows": (
        "lambda: orbits((0, 0, 10), (0, 0, 10), (1, 1, 399), (1, 1, 399), (0, 0, 10))",
        "lambda: m._read_orbits_parquet('/stand-in/o.parquet')",
        lambda d: (d["representation"] == ["cartesian"] * 2 + ["keplerian"] * 2 + ["cartesian"] and
                   d["frame"] == ["icrf"] * 2 + ["ecliptic_j2000"] * 2 + ["icrf"] and
                   d["origin"] == [10, 10, 399, 399, 10] and d["orbit_ids"] == ["o0", "o1", "o2", "o3", "o4"] and
                   d["object_ids"] == [None] * 5 and [e[0] for e in d["elements"]] == [1.0, 2.0, 3.0, 4.0, 5.0]),
        {"tarsel_orbits_batch_free": 1}),
    "orbit row 2 with representation code 7": (
        "lambda: orbits((0, 0, 10), (0, 0, 10), (7, 0, 10), (0, 0, 10))",
        "lambda: m._read_orbits_parquet('/stand-in/o.parquet')",
        ["RuntimeError", "unknown representation code: 7 (code -1)"],
        {"tarsel_orbits_batch_free": 1}),
    "orbit row 1 with frame code 3": (
        "lambda: orbits((0, 0, 10), (0, 3, 10))", "lambda: m._read_orbits_parquet('/stand-in/o.parquet')",
        ["RuntimeError", "unknown frame code: 3 (code -1)"],
        {"tarsel_orbits_batch_free": 1}),
    "orbit row 1 with origin 3": (
        "lambda: orbits((0, 0, 10), (0, 0, 3))", "lambda: m._read_orbits_parquet('/stand-in/o.parquet')",
        ["RuntimeError", "C ABI returned unknown NAIF id for origin: 3 (code -1)"],
        {"tarsel_orbits_batch_free": 1}),
    # With no epochs requested, row r is orbit r.
    "T = 0": (
        "lambda: propagation(3)", "lambda: m._propagate(**propagate_args(3, 0))",
        lambda d: (d["orbit_ids"] == ["o0", "o1", "o2"] and d["object_ids"] == ["b0", "b1", "b2"] and
                   d["x"] == [1.0, 2.0, 3.0]),
        {"tarsel_propagation_result_free": 1}),
}


@pytest.mark.parametrize("name", list(CASES))
def test_engine_records_no_engine_returns(build_dir, name):
    script, call, expected, frees = CASES[name]
    stub = scripted_stand_in(build_dir)
    # The two lambdas name the script's helpers, which exist by the time
    # they are called.
    prelude = f"SUPPORT = {str(SUPPORT)!r}\nSTUB = {str(stub)!r}\nSCRIPTED = {script}\nCALL = {call}\n"
    done = run_python(build_dir, prelude + SCRIPT, env={"TARSEL_LIB": str(stub)}, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    if callable(expected):
        assert "dict" in out, out.get("error")
        assert expected(out["dict"]), out["dict"]
    else:
        assert out.get("error") == expected, out
    # Each record went back once, through its own free function, converted
    # or refused; nothing scripted was left unasked.
    for free_name, n in out["released"].items():
        assert n == frees.get(free_name, 0), (free_name, out)
        assert out["frees"][free_name] == n, (free_name, out)
    assert out["faults"] == 0, out["report"]
