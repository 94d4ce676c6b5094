"""The Python reference (docs/python.md) against the module it describes.

The document is parsed, not trusted: its headings must be exactly the
module's functions, classes and their methods, each with the module's own
text signature; every key table must hold exactly the keys the module puts
in that result, or reads from that argument (docs_probe.py calls each
producer once on the example data directory, with argument keys that record
their lookups); every code and name must be one the module takes or gives,
and the renames between producers and writers must carry each producer's
columns to keys the writer reads. A key, code or function that disappears
from the module, or appears in it unnamed here, fails one of these tests."""
import json
import math
import pathlib
import re
import types

import pytest

from pymodule_support import ROOT, SUPPORT, import_module, run_python

DOC = ROOT / "docs" / "python.md"
PROBE = SUPPORT / "docs_probe.py"

HEADING = re.compile(r"^### `([A-Za-z_][\w.]*)`$")
MARKER = re.compile(r"^<!-- (keys|codes|renames): (\S+) -->$")
TICKED = re.compile(r"`([^`]+)`")


def reference_sections(text):
    """{name: signature} for every `### `name`` heading: the signature is
    the one line of the first ```text block after it (None without one)."""
    lines = text.splitlines()
    out = {}
    for i, line in enumerate(lines):
        m = HEADING.match(line)
        if not m:
            continue
        signature = None
        for j in range(i + 1, len(lines)):
            if lines[j].startswith("### ") or lines[j].startswith("## "):
                break
            if lines[j] == "```text":
                signature = lines[j + 1]
                assert lines[j + 2] == "```", f"line {j + 3}: a signature block holds one line"
                break
        assert m.group(1) not in out, f"{m.group(1)} is described twice"
        out[m.group(1)] = signature
    return out


def marked_tables(text):
    """{(kind, id): rows}, each row the list of a table's cells, for the
    table right after each `<!-- kind: id -->` marker (header and rule
    left out)."""
    lines = text.splitlines()
    out = {}
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        assert lines[i + 1].startswith("|"), f"line {i + 1}: a marker must sit on the line before its table"
        rows = []
        for row in lines[i + 3:]:
            if not row.startswith("|"):
                break
            rows.append([cell.strip() for cell in row.strip("|").split(" | ")])
        assert rows, f"line {i + 1}: an empty table"
        assert (m.group(1), m.group(2)) not in out, f"line {i + 1}: {m.group(2)} has two tables"
        out[(m.group(1), m.group(2))] = rows
    return out


def first_column_names(rows):
    return {name for row in rows for name in TICKED.findall(row[0])}


def test_the_parsers_read_what_is_written():
    text = ("### `_f`\n\nPurpose.\n\n```text\n_f(a, b=None)\n```\n\n<!-- keys: _f -->\n| key | value |\n|---|---|\n"
            "| `x`, `y` | au |\n| `z` | `not_a_key` |\n\nAfter.\n### `C.p`\n\nNo signature.\n")
    assert reference_sections(text) == {"_f": "_f(a, b=None)", "C.p": None}
    assert first_column_names(marked_tables(text)[("keys", "_f")]) == {"x", "y", "z"}
    # A marker parted from its table would leave the table unchecked.
    with pytest.raises(AssertionError):
        marked_tables("<!-- keys: a -->\n\n| k |\n|---|\n| `x` |\n")


@pytest.fixture(scope="module")
def doc():
    return DOC.read_text()


@pytest.fixture(scope="module")
def tables(doc):
    return marked_tables(doc)


@pytest.fixture(scope="module")
def m(build_dir):
    return import_module(build_dir)


def names_of(tables, kind, ident, column=0):
    return [name for row in tables[(kind, ident)] for name in TICKED.findall(row[column])]


@pytest.fixture(scope="module")
def probe(build_dir, tables, tmp_path_factory):
    """What the module holds and reads, for the names the document gives."""
    folder = tmp_path_factory.mktemp("docs_probe")
    given = {
        "rejection_reasons": names_of(tables, "codes", "rejection_reasons", 1),
        "origins": [int(row[0]) for row in tables[("codes", "origins")]],
        "frames": names_of(tables, "codes", "frames", 1) + ["ecliptic", "eclipticj2000", "itrf_93"],
        "force_models": names_of(tables, "codes", "force_models", 1),
        "uncertainty_methods": names_of(tables, "codes", "uncertainty_methods", 1),
        "representations": names_of(tables, "codes", "representations", 1),
        "renames": {ident: {TICKED.findall(a)[0]: TICKED.findall(b)[0] for a, b in tables[("renames", ident)]}
                    for ident in ("residuals", "entries")},
    }
    (folder / "doc.json").write_text(json.dumps(given))
    out = folder / "found.json"
    code = (f"import runpy, sys\nsys.argv = {[str(PROBE), str(build_dir), str(ROOT), str(out), str(folder / 'doc.json')]!r}\n"
            f"runpy.run_path(sys.argv[0], run_name='__main__')\n")
    p = run_python(build_dir, code, timeout=300)
    assert p.returncode == 0, p.stderr
    return json.loads(out.read_text())


def module_names(m):
    """The module's functions and classes, and each class's own methods and
    properties as Class.name."""
    names = set(m.__all__)
    for name in m.__all__:
        obj = getattr(m, name)
        if isinstance(obj, type):
            names |= {f"{name}.{attr}" for attr in vars(obj) if not attr.startswith("__")}
    return names


def test_the_reference_names_every_function_class_and_method_and_nothing_else(m, doc):
    documented = set(reference_sections(doc))
    # A reference that lost its headings would pass the other tests vacuously.
    assert len(documented) > 50
    assert documented == module_names(m), (sorted(documented - module_names(m)),
                                           sorted(module_names(m) - documented))


def signature_of(m, name):
    """The text signature as a caller writes it: no $self."""
    owner, _, attr = name.partition(".")
    obj = getattr(m, owner)
    if attr:
        if isinstance(vars(obj)[attr], (property, types.GetSetDescriptorType, types.MemberDescriptorType)):
            return name  # a property: no call, no signature
        obj = getattr(obj, attr)
    text = obj.__text_signature__
    assert text, f"{name} carries no text signature"
    return name + text.replace("($self, ", "(").replace("($self)", "()")


def test_every_signature_is_the_modules(m, doc):
    sections = reference_sections(doc)
    for name, signature in sections.items():
        assert signature is not None, f"{name} has no signature block"
        assert signature == signature_of(m, name), name


# Results whose keys the reference gives as a difference from a fit's.
FIT = "_determine/objects"
DERIVED = {
    "_refine_single": {"delivered", "object_id", "covariance_trust"},
    "Session.refine": {"delivered", "object_id"},
    "Session.history": {"delivered", "object_id"},
}


def test_every_key_table_holds_exactly_the_modules_keys(tables, probe):
    read = probe["read_keys"]
    checked = set()
    for (kind, ident), rows in tables.items():
        if kind != "keys":
            continue
        documented = first_column_names(rows)
        if ident in read:
            actual = set(read[ident])
        else:
            assert ident in probe, f"the table {ident} names nothing the probe calls"
            actual = set(probe[ident])
        assert documented == actual, (ident, sorted(documented - actual), sorted(actual - documented))
        checked.add(ident)
    # Every result and argument the probe saw has its table, but the ones
    # the reference describes by their relation to another.
    results = {k for k, v in probe.items() if isinstance(v, list) and not k.startswith(("codes/", "names/"))}
    described_elsewhere = set(DERIVED) | {"_read_orbits_csv", "_read_orbits_json", "_read_orbits_parquet",
                                          "propagation_config_dict", "propagation_config_dict/events"}
    missing = (results | set(read)) - checked - described_elsewhere
    assert not missing, sorted(missing)


def test_results_described_by_their_relation_to_another(tables, probe):
    fit = first_column_names(tables[("keys", FIT)])
    for ident, without in DERIVED.items():
        assert set(probe[ident]) == fit - without, ident
    # The orbit readers give back a batch, the orbit writers' input.
    batch = first_column_names(tables[("keys", "batch")])
    for fmt in ("csv", "json", "parquet"):
        assert set(probe[f"_read_orbits_{fmt}"]) == batch, fmt
    # _propagate's settings are read by the parser the ephemeris settings use.
    read = probe["read_keys"]
    assert set(read["propagation_config_dict"]) <= first_column_names(tables[("keys", "ephemeris_config_dict/propagation")])
    assert set(read["propagation_config_dict/events"]) <= set(read["ephemeris_config_dict/propagation/events"])


def test_renames_carry_each_producers_columns_to_the_writers_keys(tables, probe):
    read = probe["read_keys"]
    producers = {"residuals": set(probe[FIT]), "entries": set(probe["_generate_ephemeris"])}
    for ident, produced in producers.items():
        renames = {TICKED.findall(a)[0]: TICKED.findall(b)[0] for a, b in tables[("renames", ident)]}
        assert set(renames) <= produced, ident
        assert set(renames.values()) <= set(read[ident]), ident
        # Every key the writer reads is a producer key, as it is or renamed:
        # nothing the writer wants is left for the user to find.
        carried = {renames.get(k, k) for k in produced}
        assert set(read[ident]) <= carried, (ident, sorted(set(read[ident]) - carried))
    # The events writers take _propagate's events as they are.
    assert set(read["events"]) == set(probe["_propagate/events"])


def test_codes_are_the_modules(tables, probe):
    for ident in ("representations", "frames"):
        assert {int(row[0]) for row in tables[("codes", ident)]} >= {int(k) for k in probe[f"codes/{ident}"]}
        for code, back in probe[f"codes/{ident}"].items():
            assert int(code) == back, (ident, code)
    assert [int(row[0]) for row in tables[("codes", "representations")]] == [0, 1, 2, 3]
    assert [int(row[0]) for row in tables[("codes", "frames")]] == [0, 1, 2]
    assert all(int(k) == v for k, v in probe["codes/origins"].items())
    assert len(probe["codes/origins"]) == len(tables[("codes", "origins")])
    # Each documented name is taken; a misspelt one would have been refused.
    for ident in ("frames", "force_models", "uncertainty_methods", "representations"):
        assert probe[f"names/{ident}"] and all(probe[f"names/{ident}"].values()), (ident, probe[f"names/{ident}"])
    # The integer tiers and methods: the documented codes run, the codes
    # around them are refused.
    for ident in ("force_models", "uncertainty_methods"):
        documented = {row[0] for row in tables[("codes", ident)]}
        running = {code for code, ok in probe[f"codes/{ident}"].items() if ok}
        assert running == documented, (ident, sorted(running), sorted(documented))


def test_event_kinds_are_the_engines(tables, probe):
    documented = names_of(tables, "codes", "event_kinds")
    # The engine's own table of kind names; a propagation cannot meet every
    # kind cheaply, so the kinds it did meet are checked besides.
    source = (ROOT / "trelline" / "events" / "system.cpp").read_text()
    engine = re.findall(r'case EventKind::\w+: return "(\w+)";', source)
    assert engine and sorted(documented) == sorted(engine)
    assert set(probe["codes/event_types"]) <= set(documented)
    assert {"close_approach_start", "possible_impact", "atmospheric_entry", "impact"} <= set(probe["codes/event_types"])


def test_rejection_reasons_are_the_modules_and_the_c_interfaces(tables, probe):
    rows = tables[("codes", "rejection_reasons")]
    names = [TICKED.findall(row[1])[0] for row in rows]
    # Each name written to a residual file reads back as itself; a name the
    # writer does not know would read back as not_evaluated.
    assert probe["codes/rejection_reasons/round_trip"] == names
    # The integer codes are the C interface's, as its header lists them.
    header = (ROOT / "tarsel-c" / "include" / "tarsel.h").read_text()
    block = header[header.index("Residual status codes"):]
    block = " ".join(block[:block.index("*/")].split())
    listed = dict((name, int(code)) for code, name in re.findall(r"(-?\d+)(?: \(and any other value\))? (\w+)", block))
    assert {TICKED.findall(row[1])[0]: int(row[0]) for row in rows} == listed


def test_plan_codes_are_those_the_module_spells_out(tables, probe):
    refusals = " ".join(probe["codes/plan"])
    for column, code, meaning in tables[("codes", "plan")]:
        word = {"optical": "optical", "radar": "radar", "delay": "delay", "Doppler": "doppler", "both": "both",
                "Goldstone DSS-14 (code 253)": "Goldstone", "Green Bank (receive only)": "Green Bank",
                "Arecibo": "Arecibo"}[meaning]
        assert f"{code}={word}" in refusals, (column, code, meaning, refusals)


def test_a_nominal_that_hits_is_reported_as_the_reference_says(doc, probe):
    """2008 TC3 fitted to its first 120 records strikes the Earth: the
    reference's account of what each encounter function then gives."""
    assert "#### Which miss distance is which" in doc
    hit = probe["facts/hit"]
    kinds = [kind for kind, _, _, _ in hit["events"]]
    assert "impact" in kinds and "atmospheric_entry" in kinds and "periapsis" not in kinds, kinds
    (impact_t,) = [t for kind, t, _, _ in hit["events"] if kind == "impact"]
    ((epoch, miss, radius, ip),) = hit["ip"]
    # The row's date is the point mass's minimum inside the body: after the
    # impact, by minutes.
    assert 0.0 < (epoch - impact_t) * 1440.0 < 10.0
    # Its radius is the Earth's equatorial radius enlarged by focusing, with
    # the speed at infinity of the two-body motion at the top of the
    # atmosphere (the 100 km crossing; the Sun's pull over the minutes to
    # the surface changes v_inf by far less than the 1e-4 allowed), and the
    # nominal is inside it.
    (_, _, r, v), = [e for e in hit["events"] if e[0] == "atmospheric_entry"]
    gm, earth = 398600.435507, 6378.137  # km^3/s^2 (DE440), km
    v_kms = v * 149597870.7 / 86400.0
    v_inf2 = v_kms ** 2 - 2.0 * gm / r
    assert radius == pytest.approx(earth * math.sqrt(1.0 + 2.0 * gm / (earth * v_inf2)), rel=1e-4)
    assert miss < radius and ip > 0.99
    # The B-plane export takes its rows from periapses: none here.
    assert hit["b_planes"] == 0
