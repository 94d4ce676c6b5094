"""Web-service queries against a loopback HTTPS server.

The server replays canned answers chosen by path and query string and
records every request (method, path, query string, headers, body), so the
tests check the exact wire form. The probe runs with every host of its
settings pointed at the server, the test CA trusted, and an HTTPS proxy on a
closed loopback port for anything else: no test reaches a public host.
"""
import http.server
import json
import math
import os
import pathlib
import ssl
import subprocess
import threading
import urllib.parse

import numpy as np
import pytest

DATA = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data"


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)


class Answer:
    def __init__(self, body, status=200, mode="ok", content_type="application/json"):
        self.body = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.status = status
        self.mode = mode  # ok, silent, truncate, redirect_http, huge, or "redirect:<path>"
        self.content_type = content_type


class State:
    def __init__(self):
        self.answers = {}  # (path, query) -> Answer, or path -> Answer for any query
        self.log = []
        self.lock = threading.Lock()
        self.release = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        state = self.server.state
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        with state.lock:
            state.log.append({"method": self.command, "path": path, "query": query,
                              "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        a = state.answers.get((path, query)) or state.answers.get(path)
        if a is None:
            a = Answer(b"not here", status=404, content_type="text/plain")
        if a.mode == "silent":
            state.release.wait(20)
            self.close_connection = True
            return
        if a.mode.startswith("redirect:"):
            self.send_response(302)
            self.send_header("Location", a.mode.partition(":")[2])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if a.mode == "redirect_http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(a.status)
        self.send_header("Content-Type", a.content_type)
        self.send_header("Content-Length", str(len(a.body)))
        self.end_headers()
        if a.mode == "truncate":
            self.wfile.write(a.body[: len(a.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(a.body)


@pytest.fixture(scope="module")
def probe(build_dir):
    p = build_dir / "trelline" / "trelline_web_query_probe"
    if not p.exists():
        pytest.fail(f"probe not built: {p}")
    return p


@pytest.fixture
def server(tls):
    state = State()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls / "server.pem", tls / "server.key")
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    httpd.state = state
    # shutdown() waits for the serving loop to look at its flag, which it
    # does once per poll interval: the default half second would be most of
    # a short test's time.
    threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
    state.base = f"https://127.0.0.1:{httpd.server_address[1]}"
    yield state
    state.release.set()
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def env(tmp_path):
    e = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    e["https_proxy"] = e["HTTPS_PROXY"] = e["all_proxy"] = "http://127.0.0.1:9"
    e["no_proxy"] = e["NO_PROXY"] = "127.0.0.1"
    return e


@pytest.fixture
def query(probe, tls, server, env):
    def q(kind, *args, cache="-", total="-", limit="-"):
        r = run([probe, kind, server.base, tls / "ca.pem", cache, total, limit, *args], env=env, timeout=60)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    return q


def test_settings_point_only_at_the_loopback_server(probe, server):
    got = json.loads(run([probe, "settings", server.base], check=True).stdout)
    assert got["hosts"] == [server.base] * 4
    # The public defaults are HTTPS and carry the agreed limits.
    pub = json.loads(run([probe, "settings", "public"], check=True).stdout)
    assert all(h.startswith("https://") for h in pub["hosts"])
    assert (pub["connect_ms"], pub["stall_s"], pub["total_ms"], pub["vectors_total_ms"], pub["body_limit"]) == \
        (15000, 60, 120000, 30000, 64 << 20)


# ---- small-body database ---------------------------------------------------------

SBDB_FILES = {"99942": "sbdb_apophis.json", "1": "sbdb_ceres.json", "67P": "sbdb_67P.json",
              "3200": "sbdb_phaethon.json"}


def sbdb_query_string(des):
    return "sstr=" + urllib.parse.quote(des, safe="!()*-._~") + "&cov=mat&phys-par=true&full-prec=true"


def serve_sbdb(server, des, doc):
    server.answers[("/sbdb.api", sbdb_query_string(des))] = Answer(doc)


def load(name):
    return json.loads((DATA / "orbits" / name).read_text())


def oracle_cometary(doc, elements_list, rows):
    """Engine-ordered elements and covariance, written independently with NumPy."""
    vals = {e["name"]: float(e["value"]) for e in elements_list}
    d = math.pi / 180
    el = [vals["q"], vals["e"], vals["i"] * d, vals["om"] * d, vals["w"] * d, vals["tp"] - 2400000.5]
    if rows is None:
        return el, None
    c = np.array([[float(v) for v in r[:6]] for r in rows[:6]])
    # service e, q, tp, node, peri, i -> engine q, e, i, node, peri, tp
    perm = [1, 0, 5, 3, 4, 2]
    s = np.diag([1, 1, d, d, d, 1])
    return el, (s @ c[np.ix_(perm, perm)] @ s).tolist()


def test_sbdb_real_answers_against_numpy(query, server):
    for des, f in SBDB_FILES.items():
        serve_sbdb(server, des, load(f))
    got = query("sbdb", *SBDB_FILES)["ok"]
    assert [g["orbit_id"] for g in got] == ["99942 Apophis (2004 MN4)#199", "1 Ceres#34",
                                            "67P/Churyumov-Gerasimenko#K154/2", "3200 Phaethon (1983 TB)#628"]
    for g, f in zip(got, SBDB_FILES.values()):
        doc = load(f)
        o = doc["orbit"]
        cov = o["covariance"]
        assert (g["representation"], g["frame"], g["origin_sun"], g["epoch_scale"]) == (2, 1, True, 1)
        if cov["epoch"] != o["epoch"]:
            # The matrix comes with elements of its own epoch: the orbit moves there.
            el, c = oracle_cometary(doc, cov["elements"], cov["data"])
            assert g["epoch_mjd"] == float(cov["epoch"]) - 2400000.5
        else:
            el, c = oracle_cometary(doc, o["elements"], cov["data"])
            assert g["epoch_mjd"] == float(o["epoch"]) - 2400000.5
        # Same arithmetic on the same text: products of one or two factors of
        # pi/180, each rounded once, so equality is exact up to the order of
        # two multiplications (one ulp).
        np.testing.assert_allclose(g["elements"], el, rtol=2e-16, atol=0)
        np.testing.assert_allclose(g["covariance"], c, rtol=3e-16, atol=0)
    apophis, ceres, comet, phaethon = got
    # Ceres: elements and matrix at JD 2449731.5, not the 2458200.5 of "orbit".
    assert ceres["epoch_mjd"] == 2449731.5 - 2400000.5
    assert ceres["elements"][0] == 2.556624726195814
    # 67P: A1..A3 with their covariance and the cross block from rows 6..8,
    # DT with its variance rows[9][9], and the water-ice g(r).
    rows = np.array([[float(v) for v in r] for r in load("sbdb_67P.json")["orbit"]["covariance"]["data"]])
    ng = comet["non_grav"]
    assert ng["a"] == [1.066669918189136e-9, -3.689152186829759e-11, 2.483436017455598e-10]
    assert ng["covariance"] == rows[6:9, 6:9].tolist()
    assert ng["dt"] == 35.07142445377104 and ng["dt_variance"] == rows[9][9]
    assert ng["g"] == [0.1113, 2.808, 2.15, 5.093, 4.6142]
    d = math.pi / 180
    cross = rows[np.ix_([1, 0, 5, 3, 4, 2], [6, 7, 8])] * np.array([1, 1, d, d, d, 1])[:, None]
    np.testing.assert_allclose(comet["cross"], cross, rtol=2e-16, atol=0)  # one multiplication by pi/180
    assert comet["cross_params"] == ng["covariance"]
    # Apophis and Phaethon: A2 at row 6, g(r) = 1/r^2.
    for body, f in ((apophis, "sbdb_apophis.json"), (phaethon, "sbdb_phaethon.json")):
        r = load(f)["orbit"]["covariance"]["data"]
        assert body["non_grav"]["g"] == [1.0, 1.0, 2.0, 0.0, 0.0]
        assert body["non_grav"]["covariance"] == [[0, 0, 0], [0, float(r[6][6]), 0], [0, 0, 0]]
    # Apophis: HG with H 19.7 and sigma 0.4 (variance 0.16 to rounding), G without sigma.
    ph = apophis["phot"]
    assert (ph["model"], ph["h"], ph["g1"]) == (0, 19.7, 0.25)
    assert ph["covariance"] == [[0.4 * 0.4, 0, 0], [0, 0, 0], [0, 0, 0]]
    assert "srp" not in apophis
    # The wire form: one GET per name with the four pairs in order.
    assert [(r["method"], r["path"]) for r in server.log] == [("GET", "/sbdb.api")] * 4


def test_sbdb_encodes_the_designation(query, server):
    doc = load("sbdb_apophis.json")
    serve_sbdb(server, "2024 YR4", doc)
    got = query("sbdb", "2024 YR4")
    assert "ok" in got, got
    assert server.log[0]["query"] == "sstr=2024%20YR4&cov=mat&phys-par=true&full-prec=true"


def test_sbdb_cache_serves_repeats_and_keeps_services_apart(query, server, tmp_path):
    cache = tmp_path / "cache"
    serve_sbdb(server, "99942", load("sbdb_apophis.json"))
    first = query("sbdb", "99942", "99942", cache=str(cache))
    assert len(first["ok"]) == 2 and first["ok"][0] == first["ok"][1]
    assert len(server.log) == 1  # the repeat came from the cache
    server.answers.clear()
    assert query("sbdb", "99942", cache=str(cache))["ok"] == first["ok"][:1]
    # A radar document stored under the same designation is not served here.
    (cache / "sb_radar").mkdir(exist_ok=True)
    (cache / "sb_radar" / "433.json").write_text(json.dumps({"key": "433", "response": {"count": 0}}))
    got = query("sbdb", "433", cache=str(cache))
    assert got["error"] == "HTTP error: http status: 404"


def mutated(f, edit):
    doc = load("sbdb_apophis.json")
    edit(doc)
    return doc


def drop(path):
    def edit(doc):
        x = doc
        for k in path[:-1]:
            x = x[k]
        del x[path[-1]]
    return edit


def set_(path, value):
    def edit(doc):
        x = doc
        for k in path[:-1]:
            x = x[k]
        x[path[-1]] = value
    return edit


def set_model_par(name, value):
    def edit(doc):
        doc["orbit"]["model_pars"].append({"name": name, "value": value})
    return edit


def phys_par(edit):
    """The recorded Apophis answer with its photometric list edited (H 19.7
    with sigma 0.4, and G 0.25 without a sigma, as recorded)."""
    def apply(doc):
        entries = {e["name"]: e for e in doc["phys_par"]}
        edit(entries)
        doc["phys_par"] = [e for e in entries.values() if e is not None]
    return mutated("a", apply)


def with_(**pairs):
    def edit(entries):
        for name, (value, sigma) in pairs.items():
            entries[name] = {"name": name, "value": value, "sigma": sigma}
    return edit


def without_(*names):
    def edit(entries):
        for n in names:
            entries[n] = None
    return edit


def both(*edits):
    def edit(entries):
        for e in edits:
            e(entries)
    return edit


HG, HG1G2, HG12 = 0, 1, 2
# (name, document, (model, h, g1, g2 or None when not checked), covariance diagonal or None)
PHOTOMETRY_CASES = [
    ("as recorded: HG, G without sigma", phys_par(lambda e: None), (HG, 19.7, 0.25, None), [0.4 * 0.4, 0, 0]),
    ("G_1 and G_2 win over G_12 and G", phys_par(with_(G_1=("0.3", "0.02"), G_2=("0.4", "0.03"),
                                                       G_12=("0.5", "0.05"))),
     (HG1G2, 19.7, 0.3, 0.4), [0.4 * 0.4, 0.02 * 0.02, 0.03 * 0.03]),
    ("G_1 without a parsable G_2 is not HG1G2", phys_par(with_(G_1=("0.3", "0.02"), G_2=("x", "0.03"),
                                                                G_12=("0.5", "0.05"))),
     (HG12, 19.7, 0.5, None), [0.4 * 0.4, 0.05 * 0.05, 0]),
    ("G_12 alone", phys_par(with_(G_12=("0.5", None))), (HG12, 19.7, 0.5, None), [0.4 * 0.4, 0, 0]),
    ("G of x: the default slope and no G sigma", phys_par(with_(G=("x", "0.1"))), (HG, 19.7, 0.15, None),
     [0.4 * 0.4, 0, 0]),
    ("G with a sigma", phys_par(with_(G=("0.2", "0.1"))), (HG, 19.7, 0.2, None), [0.4 * 0.4, 0.1 * 0.1, 0]),
    ("only H, with sigma 0: no covariance", phys_par(both(without_("G"), with_(H=("19.7", "0")))),
     (HG, 19.7, 0.15, None), None),
    ("H of x: no photometry", phys_par(with_(H=("x", "0.4"))), None, None),
]


@pytest.mark.parametrize("name,doc,want,diagonal", PHOTOMETRY_CASES, ids=[c[0] for c in PHOTOMETRY_CASES])
def test_sbdb_photometric_model_and_sigmas(query, server, name, doc, want, diagonal):
    serve_sbdb(server, "99942", doc)
    got = query("sbdb", "99942")["ok"][0]
    if want is None:
        assert "phot" not in got
        return
    ph = got["phot"]
    model, h, g1, g2 = want
    assert (ph["model"], ph["h"], ph["g1"]) == (model, h, g1)
    if g2 is not None:
        assert ph["g2"] == g2
    # The squares of the sigmas' decimal values, computed alike: exact.
    if diagonal is None:
        assert ph["covariance"] is None
    else:
        assert ph["covariance"] == np.diag(diagonal).tolist()


def marsden(pars, keep_covariance=False):
    """The recorded Apophis answer with the given Marsden entries in place of
    its A2, and without its covariance matrix unless kept."""
    def apply(doc):
        doc["orbit"]["model_pars"] = [p for p in doc["orbit"]["model_pars"] if p["name"] != "A2"] + pars
        if not keep_covariance:
            del doc["orbit"]["covariance"]
    return mutated("a", apply)


RECORDED_A2 = load("sbdb_apophis.json")["orbit"]["model_pars"][0]
# Without a matrix to index, each coefficient's first entry gives its
# variance from its sigma; nothing else does.
MARSDEN_SIGMA_CASES = [
    ("A1 sigma only", marsden([{"name": "A1", "value": "1e-9", "sigma": "1e-10"}]), [1e-10 ** 2, 0, 0]),
    ("A1 sigma of x", marsden([{"name": "A1", "value": "1e-9", "sigma": "x"}]), None),
    ("A1 without sigma", marsden([{"name": "A1", "value": "1e-9", "sigma": None}]), None),
    ("the first A1 entry decides", marsden([{"name": "A1", "value": "1e-9", "sigma": "x"},
                                           {"name": "A1", "value": "1e-9", "sigma": "1e-10"}]), None),
    ("recorded A2 without its matrix", marsden([RECORDED_A2]), [0, float(RECORDED_A2["sigma"]) ** 2, 0]),
    ("A1 and A3 sigmas", marsden([{"name": "A1", "value": "1e-9", "sigma": "2e-10"},
                                  {"name": "A3", "value": "1e-10", "sigma": "3e-11"}]), [2e-10 ** 2, 0, 3e-11 ** 2]),
]


@pytest.mark.parametrize("name,doc,diagonal", MARSDEN_SIGMA_CASES, ids=[c[0] for c in MARSDEN_SIGMA_CASES])
def test_sbdb_marsden_covariance_from_sigmas(query, server, name, doc, diagonal):
    serve_sbdb(server, "99942", doc)
    got = query("sbdb", "99942")["ok"][0]
    ng = got["non_grav"]
    if diagonal is None:
        assert ng["covariance"] is None
    else:
        # The squares of the sigmas' decimal values: Python's float of the
        # same text squared the same way, so exact.
        assert ng["covariance"] == np.diag(diagonal).tolist()
    assert got["covariance"] is None and "cross" not in got


HTTP_CASES = [
    ("status 404", Answer(b"gone", status=404, content_type="text/plain"), "HTTP error: http status: 404"),
    ("status 500", Answer(b"boom", status=500, content_type="text/plain"), "HTTP error: http status: 500"),
    ("status 429", Answer(b"slow down", status=429, content_type="text/plain"), "HTTP error: http status: 429"),
    # A good document under another success status is not the answer asked
    # for (a proxy's, a partial one): it is refused and never cached.
    ("status 203", Answer(load("sbdb_apophis.json"), status=203), "HTTP error: http status: 203"),
    ("html", Answer(b"<html><body>maintenance</body></html>", content_type="text/html"),
     "JSON error: syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1"),
]


SBDB_DOC_CASES = [
    ("code as text", {"code": "200", "message": "specified object was not found"},
     'API error: 99942: specified object was not found (code \"200\")'),
    ("code as number", {"code": 300}, "API error: 99942: unknown API error (code 300)"),
    ("no fullname", mutated("a", drop(["object", "fullname"])), "sbdb: missing field 'object.fullname'"),
    ("epoch x", mutated("a", set_(["orbit", "epoch"], "x")), "sbdb: missing field 'orbit.epoch'"),
    ("no q", mutated("a", lambda d: d["orbit"].__setitem__(
        "elements", [e for e in d["orbit"]["elements"] if e["name"] != "q"])), "sbdb: missing field 'element q'"),
    ("amrat abc", mutated("a", set_model_par("AMRAT", "abc")),
     "API error: sbdb: model_pars AMRAT value 'abc' is not a number"),
    ("bad labels", mutated("a", set_(["orbit", "covariance", "labels"], ["q", "e", "tp", "node", "peri", "i", "A2"])),
     "sbdb: missing field 'covariance.labels'"),
    ("short rows", mutated("a", lambda d: d["orbit"]["covariance"].__setitem__(
        "data", d["orbit"]["covariance"]["data"][:5])), "sbdb: missing field 'covariance.data shape'"),
    ("short row for A2", mutated("a", lambda d: d["orbit"]["covariance"]["data"][6].pop()),
     "sbdb: missing field 'covariance.data shape'"),
    ("row not a list", mutated("a", lambda d: d["orbit"]["covariance"]["data"].__setitem__(0, "x")),
     "sbdb: missing field 'covariance.data row'"),
]


@pytest.mark.parametrize("name,answer,message", HTTP_CASES, ids=[c[0] for c in HTTP_CASES])
def test_sbdb_transport_failures_leave_nothing_cached(query, server, tmp_path, name, answer, message):
    cache = tmp_path / "cache"
    server.answers["/sbdb.api"] = answer
    assert query("sbdb", "99942", cache=str(cache))["error"] == message
    assert not list(cache.rglob("*.json"))


@pytest.mark.parametrize("name,doc,message", SBDB_DOC_CASES, ids=[c[0] for c in SBDB_DOC_CASES])
def test_sbdb_refused_answers_leave_nothing_cached(query, server, tmp_path, name, doc, message):
    cache = tmp_path / "cache"
    serve_sbdb(server, "99942", doc)
    assert query("sbdb", "99942", cache=str(cache))["error"] == message
    assert not list(cache.rglob("*.json"))


def test_sbdb_an_error_on_a_later_name_discards_the_batch(query, server, tmp_path):
    cache = tmp_path / "cache"
    serve_sbdb(server, "99942", load("sbdb_apophis.json"))
    serve_sbdb(server, "433", {"orbit": {}})
    got = query("sbdb", "99942", "433", "1", cache=str(cache))
    assert got["error"] == "sbdb: missing field 'object.fullname'"
    assert len(server.log) == 2  # the third name is never asked
    assert [p.name for p in cache.rglob("*.json")] == ["99942.json"]


TRANSPORT_CASES = [
    ("redirect to http", Answer(b"", mode="redirect_http"), {},
     "HTTP error: redirected to http://127.0.0.1:9/sbdb.api?sstr=99942&cov=mat&phys-par=true&full-prec=true, "
     "which is not HTTPS"),
    ("silent server", Answer(b"", mode="silent"), {"total": "1000"}, "HTTP error: no answer in time ("),
    ("body past the limit", Answer(json.dumps(load("sbdb_apophis.json"))), {"limit": "1000"},
     "HTTP error: the body is larger than 1000 bytes"),
    ("closed mid-body", Answer(json.dumps(load("sbdb_apophis.json")), mode="truncate"), {}, "HTTP error: "),
]


@pytest.mark.parametrize("name,answer,opts,message", TRANSPORT_CASES, ids=[c[0] for c in TRANSPORT_CASES])
def test_sbdb_hostile_servers_end_in_http_errors(query, server, tmp_path, name, answer, opts, message):
    cache = tmp_path / "cache"
    server.answers["/sbdb.api"] = answer
    got = query("sbdb", "99942", cache=str(cache), **opts)
    assert got["error"].startswith(message), got
    assert got["kind"] == 0
    assert not list(cache.rglob("*.json"))


# ---- radar astrometry ---------------------------------------------------------------

def radar_doc(name):
    return json.loads((DATA / "astrometry" / name).read_text())


def test_radar_real_answers_pair_fields_with_rows(query, server, tmp_path):
    cache = tmp_path / "cache"
    server.answers[("/sb_radar.api", "des=99942")] = Answer(radar_doc("99942_RADAR_2005_2013.json"))
    server.answers[("/sb_radar.api", "des=433")] = Answer(radar_doc("433.json"))
    got = query("radar", "99942", "433", cache=str(cache))["ok"]
    assert len(got) == 46 + 6
    expected = []
    for f in ("99942_RADAR_2005_2013.json", "433.json"):
        d = radar_doc(f)
        expected += [dict(zip(d["fields"], row)) for row in d["data"]]
    assert got == expected
    # Served again from the cache, without a request.
    server.log.clear()
    assert query("radar", "99942", "433", cache=str(cache))["ok"] == expected
    assert server.log == []


def test_radar_short_row_and_no_data(query, server):
    server.answers[("/sb_radar.api", "des=1")] = Answer({"fields": ["des", "epoch", "value"], "data": [["1", "x"], 7]})
    server.answers[("/sb_radar.api", "des=2")] = Answer({"signature": {}})
    assert query("radar", "1", "2")["ok"] == [{"des": "1", "epoch": "x"}]
    assert server.log[0]["query"] == "des=1"


RADAR_ERRORS = [
    ("error answer", {"code": "400", "message": "bad des"}, 'API error: 99942: bad des (code "400")'),
    ("data without fields", {"data": [[1]]}, "sb_radar: missing field 'fields'"),
    ("not JSON", "<html>", "JSON error: "),
]


@pytest.mark.parametrize("name,doc,message", RADAR_ERRORS, ids=[c[0] for c in RADAR_ERRORS])
def test_radar_refusals_leave_nothing_cached(query, server, tmp_path, name, doc, message):
    cache = tmp_path / "cache"
    server.answers["/sb_radar.api"] = Answer(doc)
    assert query("radar", "99942", cache=str(cache))["error"].startswith(message)
    assert not list(cache.rglob("*.json"))


# ---- MPC observations ------------------------------------------------------------------

def ades_rows():
    """The 2023 MQ5 rows of the ADES example, every value as text."""
    lines = (DATA / "astrometry" / "ades" / "2023MQ5.psv").read_text().splitlines()
    head = next(i for i, l in enumerate(lines) if l.startswith("permID"))
    names = [n.strip().lower() for n in lines[head].split("|")]
    rows = []
    for l in lines[head + 1:]:
        if l.strip():
            rows.append({n: v.strip() for n, v in zip(names, l.split("|"))})
    return rows


NUMERIC = {"ra", "dec", "rmsra", "rmsdec", "rmscorr", "mag", "rmsmag", "pos1", "pos2", "pos3", "ctr", "photap",
           "exp", "seeing", "rmsfit", "rmstime", "precra", "precdec"}


def test_mpc_sends_the_body_on_a_get_and_converts_numbers(query, server):
    rows = ades_rows()
    rows[0]["ra"] = " 1.5"
    rows[0]["dec"] = "nan"
    rows[1]["mag"] = 3.25
    server.answers["/api/get-obs"] = Answer([{"ADES_DF": rows}, {"ignored": True}])
    got = query("mpc", '2024 "YR4"')["ok"]
    r = server.log[0]
    assert r["method"] == "GET" and r["query"] == ""
    assert r["body"] == b'{"desigs":["2024 \\"YR4\\""],"output_format":["ADES_DF"]}'
    assert r["headers"]["content-type"] == "application/json"
    assert len(got) == len(rows)
    assert got[0]["ra"] == " 1.5" and got[0]["dec"] is None and got[1]["mag"] == 3.25
    for g, src in zip(got[1:], rows[1:]):
        for k, v in src.items():
            if k in NUMERIC and isinstance(v, str):
                try:
                    want = float(v)
                except ValueError:
                    want = v  # empty cells stay text
                assert g[k] == want, (k, v)
            else:
                assert g[k] == v
    # "stn" and the other text fields are untouched.
    assert got[1]["stn"] == "J95"


MPC_ERRORS = [
    ("object", {"ADES_DF": []}, "unexpected response: expected top-level JSON array"),
    ("empty", [], "API error: 99942: no results returned"),
    ("error", [{"error": "unknown object"}], "API error: 99942: unknown object"),
    ("no ADES_DF", [{"other": 1}], "unexpected response: 99942: missing or invalid ADES_DF field"),
    ("status 429", Answer(b"later", status=429), "HTTP error: http status: 429"),
]


def test_mpc_body_follows_a_redirect(query, server):
    # A body sent with a GET must reach the server the service moved to, not
    # be dropped as the client would drop a redirected POST's.
    server.answers["/api/get-obs"] = Answer(b"", mode="redirect:/api/moved")
    server.answers["/api/moved"] = Answer([{"ADES_DF": ades_rows()}])
    assert len(query("mpc", '2024 "YR4"')["ok"]) == len(ades_rows())
    moved = [r for r in server.log if r["path"] == "/api/moved"]
    assert len(moved) == 1 and moved[0]["method"] == "GET"
    assert moved[0]["body"] == b'{"desigs":["2024 \\"YR4\\""],"output_format":["ADES_DF"]}'


@pytest.mark.parametrize("name,doc,message", MPC_ERRORS, ids=[c[0] for c in MPC_ERRORS])
def test_mpc_refusals_leave_nothing_cached(query, server, tmp_path, name, doc, message):
    cache = tmp_path / "cache"
    server.answers["/api/get-obs"] = doc if isinstance(doc, Answer) else Answer(doc)
    assert query("mpc", "99942", cache=str(cache))["error"] == message
    assert not list(cache.rglob("*.json"))


# ---- Horizons observer tables and state vectors -------------------------------------

import decimal  # noqa: E402
import erfa  # noqa: E402  (python3-erfa: TDB - TT independently of the engine)

CERES_TABLE = (DATA / "orbits" / "ceres_observer_table_2000.txt").read_text()
CERES_VECTORS = (DATA / "orbits" / "ceres_vectors_2000.txt").read_text()


def header_of(text):
    """The real answer's header, up to its data block."""
    return text[: text.index("$$SOE")]


def tt_jd_text(mjd_tdb):
    # TT = TDB - (TDB - TT); the series changes by < 1e-8 s/s, so evaluating
    # it at the TDB date is exact to far below the 1e-10 d of the text.
    tt = mjd_tdb - erfa.dtdb(2400000.5, mjd_tdb, 0.0, 0.0, 0.0, 0.0) / 86400.0
    # The exact decimal value of the TT MJD, moved to a Julian date.
    return str((decimal.Decimal(tt) + decimal.Decimal("2400000.5")).quantize(decimal.Decimal("1e-10")))


# Values of the real table (RA, Dec, rates, magnitude, r, delta, light time
# from delta, elongation, phase) placed in the requested quantities' columns.
def observer_line(jd, dec="9.09829", light="n.a.", elong="96.17083"):
    p = [jd, "", "", "188.70280", dec, "34.40955", "-2.68359", "8.459", "6.999", "2.548", "0.22",
         "1.968", "-15.123", light, elong, "/L", "22.6777"]
    return ", ".join(p)


def observer_doc(lines, header=None):
    return {"result": (header_of(CERES_TABLE) if header is None else header) + "$$SOE\n" +
            "\n".join(lines) + "\n$$EOE\nafter\n", "signature": {}}


def test_observer_rows_units_names_and_epochs(query, server):
    epochs = [51544.5, 51545.25]
    tts = [tt_jd_text(e) for e in epochs]
    server.answers["/api/horizons.api"] = Answer(observer_doc(
        [observer_line(tts[0], light="10.95"), observer_line(tts[1], dec="90.0"), "1, 2, 3"]))
    got = query("observer", "500", ",".join(map(repr, epochs)), "Ceres")["ok"]
    expected_query = ("format=json&COMMAND=%27Ceres%27&OBJ_DATA=NO&MAKE_EPHEM=YES&EPHEM_TYPE=OBSERVER&CENTER=%27500%27"
                      "&TLIST=" + "%2C".join(tts) + "&TLIST_TYPE=JD&CAL_FORMAT=JD&TIME_TYPE=TT&ANG_FORMAT=DEG"
                      "&EXTRA_PREC=YES&CSV_FORMAT=YES&QUANTITIES=%271%2C3%2C9%2C19%2C20%2C21%2C23%2C24%27")
    assert server.log[0]["query"] == expected_query
    assert len(got) == 2
    a, b = got
    assert a["object_name"] == "1 Ceres (A801 AA)#48" and a["target_name"] == "1 Ceres (A801 AA)"
    assert a["observer_code"] == "500"
    d = math.pi / 180
    per_day = math.pi / 180 / 3600 * 24  # arcsec/hour -> rad/day
    assert a["ra"] == pytest.approx(188.70280 * d, rel=1e-15)  # one rounding of the factor
    assert a["dec_rate"] == pytest.approx(-2.68359 * per_day, rel=1e-15)
    assert a["ra_rate"] == pytest.approx(34.40955 * per_day / math.cos(9.09829 * d), rel=1e-14)
    assert a["delta_rate"] == pytest.approx(-15.123 * 86400 / 149597870.7, rel=1e-15)
    assert a["light_time"] == pytest.approx(10.95 / 1440, rel=1e-15)
    assert (a["mag"], a["r"], a["delta"]) == (8.459, 2.548, 1.968)
    assert a["phase_angle"] == pytest.approx(22.6777 * d, rel=1e-15)
    assert b["light_time"] is None  # "n.a." leaves the field absent
    assert b["ra_rate"] == 0.0  # at the pole the rate without cos(dec) is undefined
    # The TT dates of the answer come back at the requested TDB: 10 decimals of
    # a Julian date are 5e-11 d, the series pair agrees far better.
    for row, e in zip(got, epochs):
        assert abs(row["epoch_mjd"] - e) < 2e-10


def test_observer_cache_stores_only_parsed_answers(query, server, tmp_path):
    cache = tmp_path / "cache"
    server.answers["/api/horizons.api"] = Answer(observer_doc([observer_line("n.a.")]))
    assert query("observer", "500", "51544.5", "Ceres", cache=str(cache))["error"] == \
        "horizons: missing field 'JDTT'"
    assert not list(cache.rglob("*.json"))
    server.answers["/api/horizons.api"] = Answer(observer_doc([observer_line(tt_jd_text(51544.5))]))
    first = query("observer", "500", "51544.5", "Ceres", cache=str(cache))["ok"]
    server.log.clear()
    assert query("observer", "500", "51544.5", "Ceres", cache=str(cache))["ok"] == first
    assert server.log == []


HORIZONS_ERRORS = [
    ("no SOE", {"result": "API VERSION: 1.0\nline two\nline three\n    No ephemeris for target \"Ceres\" after A.D. 2100\n"},
     'API error: Ceres:     No ephemeris for target "Ceres" after A.D. 2100'),
    ("no SOE, no service line", {"result": "x\n"}, "API error: Ceres: No ephemeris data in response"),
    ("no EOE", {"result": header_of(CERES_TABLE) + "$$SOE\n" + observer_line("2451544.5") + "\n"},
     "horizons: missing field '$$EOE marker'"),
    ("no result", {"signature": {}}, "horizons: missing field 'result'"),
]


@pytest.mark.parametrize("name,doc,message", HORIZONS_ERRORS, ids=[c[0] for c in HORIZONS_ERRORS])
def test_observer_refusals_leave_nothing_cached(query, server, tmp_path, name, doc, message):
    cache = tmp_path / "cache"
    server.answers["/api/horizons.api"] = Answer(doc)
    assert query("observer", "500", "51544.5", "Ceres", cache=str(cache))["error"] == message
    assert not list(cache.rglob("*.json"))


def vectors_doc(block, after=""):
    return {"result": header_of(CERES_VECTORS) + "$$SOE\n" + block + "$$EOE\n" + after}


def test_vectors_request_key_and_labels(query, server, tmp_path):
    cache = tmp_path / "cache"
    block = ("2460000.500000000 = A.D. 2023-Feb-25 00:00:00.0000 TDB\n"
             " X = 1.0E+00 Y = 2.0E+00 Z = 3.0E+00\n VX= 4.0E-03 VY= 5.0E-03 VZ= 6.0E-03\n"
             "2460001.500000000 = A.D. 2023-Feb-26 00:00:00.0000 TDB\n"
             " X =-2.377530298472460E+00 Y = 8.007772252240262E-01 Z = 4.628376138999674E-01\n"
             " VX=-3.605422185454561E-03 VY=-1.057883338099071E-02 VZ= 3.379790360574805E-04\n"
             " x = 9.0 VZ= 1.0D-03\n")
    server.answers["/api/horizons.api"] = Answer(vectors_doc(block, after=" X = 7.0 Y = 7.0\n"))
    got = query("vectors", "433", "60000.5", cache=str(cache))["ok"]
    # The last epoch wins; lower-case x and a D exponent set nothing; text
    # after $$EOE is not read.
    assert got == [[-2.377530298472460, 0.8007772252240262, 0.4628376138999674],
                   [-3.605422185454561e-03, -1.057883338099071e-02, 3.379790360574805e-04]]
    assert server.log[0]["query"] == (
        "format=json&COMMAND=%27433%27&OBJ_DATA=NO&MAKE_EPHEM=YES&EPHEM_TYPE=VECTORS&CENTER=%400&REF_PLANE=FRAME"
        "&VEC_TABLE=2&TLIST=2460001.00000000&VEC_LABELS=YES&CSV_FORMAT=NO&OUT_UNITS=AU-D")
    stored = [json.loads(p.read_text()) for p in cache.rglob("*.json")]
    assert [s["key"] for s in stored] == ["433|60000.50000000"]
    server.log.clear()
    assert query("vectors", "433", "60000.5", cache=str(cache))["ok"] == got
    assert server.log == []


VECTOR_ERRORS = [
    ("no SOE", {"result": "Ceres\n  Cannot interpret date\n"}, "API error: 433:   Cannot interpret date"),
    ("no EOE", {"result": "$$SOE\n X = 1 Y = 2 Z = 3\n VX= 4 VY= 5 VZ= 6\n"}, "horizons: missing field '$$EOE marker'"),
    ("component missing", vectors_doc(" X = 1 Y = 2 Z = 3\n VX= 4 VY= 5\n"),
     "horizons: missing field 'vector component'"),
]


@pytest.mark.parametrize("name,doc,message", VECTOR_ERRORS, ids=[c[0] for c in VECTOR_ERRORS])
def test_vectors_refusals_leave_nothing_cached(query, server, tmp_path, name, doc, message):
    cache = tmp_path / "cache"
    server.answers["/api/horizons.api"] = Answer(doc)
    assert query("vectors", "433", "60000.5", cache=str(cache))["error"] == message
    assert not list(cache.rglob("*.json"))


def test_vectors_cached_document_without_result(query, server, tmp_path):
    cache = tmp_path / "cache"
    server.answers["/api/horizons.api"] = Answer(vectors_doc(" X = 1 Y = 2 Z = 3\n VX= 4 VY= 5 VZ= 6\n"))
    assert "ok" in query("vectors", "433", "60000.5", cache=str(cache))
    (f,) = list(cache.rglob("*.json"))
    f.write_text(json.dumps({"key": "433|60000.50000000", "response": {"other": 1}}))
    assert query("vectors", "433", "60000.5", cache=str(cache))["error"] == \
        "horizons: missing field 'result (cached)'"


def with_model_pars(pars):
    doc = load("sbdb_apophis.json")
    keep = [p for p in doc["orbit"]["model_pars"] if p["name"] == "A2"]
    doc["orbit"]["model_pars"] = keep + [{"name": k, "value": v} for k, v in pars.items()]
    return doc


# (model parameters besides A2, expected alpha, r0, m, n, k)
G_OF_R = [
    ({"NM": "2"}, [1.0, 1.0, 2.0, 0.0, 0.0]),
    ({"NM": "2", "ALN": "0.5", "R0": "3.0"}, [0.5, 3.0, 2.0, 0.0, 0.0]),
    ({"NM": "3", "NK": "0"}, [1.0, 1.0, 3.0, 0.0, 0.0]),  # an asteroid law with another power
    ({"NM": "2", "NK": "1.5", "ALN": "0.2", "R0": "2.0", "NN": "4.0"}, [0.2, 2.0, 2.0, 4.0, 1.5]),
    ({"NK": "1"}, [0.1113, 2.808, 2.15, 5.093, 4.6142]),
    ({}, [0.1113, 2.808, 2.15, 5.093, 4.6142]),
]


def test_sbdb_g_of_r_laws(query, server):
    for i, (pars, _) in enumerate(G_OF_R):
        serve_sbdb(server, f"n{i}", with_model_pars(pars))
    got = query("sbdb", *[f"n{i}" for i in range(len(G_OF_R))])["ok"]
    assert [g["non_grav"]["g"] for g in got] == [want for _, want in G_OF_R]


def test_sbdb_covariance_at_another_epoch_without_its_elements_is_dropped(query, server):
    doc = load("sbdb_ceres.json")
    del doc["orbit"]["covariance"]["elements"]
    serve_sbdb(server, "1", doc)
    (got,) = query("sbdb", "1")["ok"]
    assert got["epoch_mjd"] == float(doc["orbit"]["epoch"]) - 2400000.5
    assert got["covariance"] is None and "cross" not in got
