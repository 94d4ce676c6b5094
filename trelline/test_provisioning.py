"""Provisioning against a loopback HTTPS server.

The server (http.server over ssl, with a certificate signed by a CA that
`openssl` makes for the test) serves the fixture data directory's files at
the manifest's paths: plain files as they are, the gunzipped entry as .gz and
the archive entry as a .tgz. `trelline_provisioning_probe` runs provisioning
with every host of its settings pointed at the server and the test CA
trusted. The probes run with a scratch HOME and XDG_CACHE_HOME, and with an
HTTPS proxy on a closed loopback port for every other host, so that nothing a
test starts can reach a public server.
"""
import base64
import gzip
import hashlib
import http.server
import io
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import tarfile
import threading

import pytest

STANDARD_TIER = 2  # the engine's Standard force-model tier
OLD_STAMP = "Mon, 01 Jan 2024 00:00:00 GMT"
NEW_STAMP = "Tue, 02 Jan 2024 00:00:00 GMT"


class Route:
    def __init__(self, body):
        self.body = body
        self.last_modified = OLD_STAMP
        self.mode = "ok"  # how a GET is answered: ok, truncate, redirect_http, silent, partial
        self.headers = {}  # extra headers, or overrides of the digest headers

    def digest_headers(self):
        return {
            "Content-MD5": base64.b64encode(hashlib.md5(self.body).digest()).decode(),
            "Repr-Digest": "sha-256=:" + base64.b64encode(hashlib.sha256(self.body).digest()).decode() + ":",
        }


class ServerState:
    def __init__(self):
        self.routes = {}
        self.log = []
        self.lock = threading.Lock()
        self.release = threading.Event()  # ends the waits of silent answers


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(with_body=False)

    def do_GET(self):
        self.answer(with_body=True)

    def answer(self, with_body):
        state = self.server.state
        with state.lock:
            state.log.append((self.command, self.path))
        route = state.routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        mode = route.mode if with_body else "ok"
        if mode == "silent":
            state.release.wait(20)
            self.close_connection = True
            return
        if mode == "redirect_http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if mode == "partial" else 200)
        self.send_header("Content-Length", str(len(route.body)))
        self.send_header("Last-Modified", route.last_modified)
        for k, v in {**route.digest_headers(), **route.headers}.items():
            if v is not None:
                self.send_header(k, v)
        self.end_headers()
        if not with_body:
            return
        if mode == "truncate":
            self.wfile.write(route.body[: len(route.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(route.body)


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def probes(build_dir):
    probe = build_dir / "trelline" / "trelline_provisioning_probe"
    fixture = build_dir / "trelline" / "trelline_context_probe"
    for p in (probe, fixture):
        if not p.exists():
            pytest.fail(f"probe not built: {p}")
    return probe, fixture


def manifest(probe):
    """(name, path, gunzip, member or None, immutable) of every entry."""
    out = []
    for line in run([probe, "manifest"], check=True).stdout.splitlines():
        name, path, gunzip, member, immutable = line.split()
        out.append((name, path, gunzip == "1", None if member == "-" else member, immutable == "1"))
    return out


def tgz(members):
    """A gzip-compressed tar archive of (tarinfo, bytes or None) members."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def regular(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, data


@pytest.fixture(scope="module")
def source(probes, tmp_path_factory):
    """The fixture data directory the server serves, and the manifest."""
    probe, fixture = probes
    d = tmp_path_factory.mktemp("served")
    run([fixture, "fixture", d], check=True)
    return d, manifest(probe)


_SERVED = {}


def served_bodies(source_dir, entries):
    """Manifest path -> what the server sends for it. Compressing the
    kernels takes about a second, so it is done once per source directory
    (the module's fixture never changes); each caller gets its own dict."""
    key = (str(source_dir), repr(entries))
    if key not in _SERVED:
        _SERVED[key] = _compress_bodies(source_dir, entries)
    return dict(_SERVED[key])


def _compress_bodies(source_dir, entries):
    bodies = {}
    for name, path, gunzip, member, _ in entries:
        f = source_dir / name
        if not f.exists():
            continue  # a file of the Full tier, which the fixture lacks
        data = f.read_bytes()
        if member:
            bodies[path] = tgz([regular("debias_2018/" + member, data)])
        elif gunzip:
            bodies[path] = gzip.compress(data)
        else:
            bodies[path] = data
    return bodies


@pytest.fixture(scope="module")
def listener(tls):
    """One loopback HTTPS server for the module, at one address: a directory
    provisioned from it once can stand in for one provisioned in a test (its
    sidecars name the server's address). Each test gives it fresh routes."""
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls / "server.pem", tls / "server.key")
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    httpd.state = ServerState()
    # A short poll interval: shutdown() waits up to one interval.
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    yield httpd
    httpd.state.release.set()
    httpd.shutdown()
    httpd.server_close()


def fresh_state(httpd, source):
    """Every served file at its first Last-Modified, and an empty log."""
    state = ServerState()
    source_dir, entries = source
    for path, body in served_bodies(source_dir, entries).items():
        state.routes[path] = Route(body)
    state.base = f"https://127.0.0.1:{httpd.server_address[1]}"
    return state


@pytest.fixture
def server(listener, source):
    state = fresh_state(listener, source)
    listener.state = state
    yield state
    # Ends the waits of silent answers still held by this test's requests.
    state.release.set()


def probe_env(scratch):
    """The probes' environment: scratch home and cache under `scratch`, no
    data-directory variables, and every host but the loopback one behind a
    closed proxy."""
    e = {k: v for k, v in os.environ.items()
         if k not in ("TARSEL_DATA_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME")
         and not k.lower().endswith("_proxy")}
    (scratch / "home").mkdir()
    e["HOME"] = str(scratch / "home")
    e["XDG_CACHE_HOME"] = str(scratch / "cache")
    e["https_proxy"] = e["HTTPS_PROXY"] = e["all_proxy"] = "http://127.0.0.1:9"
    e["no_proxy"] = e["NO_PROXY"] = "127.0.0.1"
    return e


@pytest.fixture
def env(tmp_path):
    return probe_env(tmp_path)


def provision(probes, tls, server, env, d, *extra, command="ensure"):
    probe, _ = probes
    return run([probe, command, d, STANDARD_TIER, server.base, tls / "ca.pem", *extra], env=env, timeout=120)


def standard_entries(entries, source_dir):
    return [e for e in entries if (source_dir / e[0]).exists()]


def sidecar(path):
    return json.loads(pathlib.Path(str(path) + ".meta.json").read_text())


def leftovers(d):
    return sorted(p.name for p in d.iterdir() if p.name.endswith(".tmp"))


def test_every_request_goes_to_the_loopback_server(probes, server):
    probe, _ = probes
    lines = run([probe, "urls", server.base], check=True).stdout.splitlines()
    assert lines
    for line in lines:
        assert line.split()[1].startswith(server.base + "/"), line
    # The defaults are the public servers, which every test above overrides.
    for line in run([probe, "urls", "public"], check=True).stdout.splitlines():
        url = line.split()[1]
        assert url.startswith("https://") and "127.0.0.1" not in url, line


def test_an_empty_directory_fills_verifies_and_loads(probes, tls, server, env, source, tmp_path):
    source_dir, entries = source
    d = tmp_path / "data" / "nested"  # created, with its parent
    r = provision(probes, tls, server, env, d)
    assert r.returncode == 0 and r.stdout == "OK\n", (r.stdout, r.stderr)
    wanted = standard_entries(entries, source_dir)
    bodies = served_bodies(source_dir, entries)
    for name, path, _, _, _ in wanted:
        got = (d / name).read_bytes()
        assert got == (source_dir / name).read_bytes(), name
        meta = sidecar(d / name)
        assert meta["md5"] == hashlib.md5(got).hexdigest(), name
        assert meta["url"] == server.base + path
        # The transfer's size: compressed for the .gz and .tgz entries.
        assert meta["content_length"] == len(bodies[path]), name
        assert meta["last_modified"] == OLD_STAMP
    assert [l for l in r.stderr.splitlines() if l.startswith("Downloading")] == \
        [f"Downloading {e[0]}..." for e in wanted]
    assert f"  de440.bsp ({len(bodies[wanted[0][1]]) / 1048576:.1f} MB)" in r.stderr.splitlines()
    assert leftovers(d) == []
    assert all(m == "GET" for m, _ in server.log)
    # A test directory never takes over the legacy cache location.
    assert not (tmp_path / "cache" / "tarsel" / "data").exists()

    loaded = provision(probes, tls, server, env, d, command="load")
    assert loaded.returncode == 0 and loaded.stdout.startswith("OK "), (loaded.stdout, loaded.stderr)


@pytest.fixture(scope="module")
def provisioned_once(probes, tls, listener, source, tmp_path_factory):
    """A directory provisioned from the module's server with the stall and
    HEAD limits and the extra mutable entry. Provisioning takes seconds, so
    it is done once; each test gets a copy (contents, sidecars and times)."""
    scratch = tmp_path_factory.mktemp("provisioned_once")
    d = scratch / "data"
    held = listener.state
    state = listener.state = fresh_state(listener, source)
    try:
        r = provision(probes, tls, state, probe_env(scratch), d, "30", "10000", "mutable-extra")
    finally:
        listener.state = held
    assert r.returncode == 0, r.stdout
    assert leftovers(d) == []
    return d


@pytest.fixture
def provisioned(provisioned_once, server, tmp_path):
    d = tmp_path / "data"
    shutil.copytree(provisioned_once, d, symlinks=True)
    return d


def test_a_second_call_probes_each_mutable_file_once(probes, tls, server, env, source, provisioned):
    _, entries = source
    r = provision(probes, tls, server, env, provisioned)
    assert r.returncode == 0, r.stdout
    mutable = sorted(path for name, path, _, _, immutable in entries if not immutable and (provisioned / name).exists())
    assert mutable  # the high-precision Earth orientation and the observatory codes
    assert sorted(server.log) == [("HEAD", p) for p in mutable]
    assert r.stderr == ""

    # A new Last-Modified downloads that one file again.
    name, path = "earth_latest_high_prec.bpc", next(p for n, p, *_ in entries if n == "earth_latest_high_prec.bpc")
    server.routes[path].last_modified = NEW_STAMP
    server.log.clear()
    r = provision(probes, tls, server, env, provisioned)
    assert r.returncode == 0, r.stdout
    assert ("GET", path) in server.log
    assert [m for m, _ in server.log].count("GET") == 1
    assert f"Updating {name} (remote changed)..." in r.stderr.splitlines()
    assert sidecar(provisioned / name)["last_modified"] == NEW_STAMP


def link_member(member, data):
    info = tarfile.TarInfo(member)
    info.type = tarfile.SYMTYPE
    info.linkname = "/etc/passwd"
    return tgz([(info, None), regular("later/" + member, data)])


def escaping_member(member, data):
    return tgz([regular("../" + member, data)])


def break_route(route, how):
    kind, value = how
    if kind == "mode":
        route.mode = value
    elif kind == "header":
        route.headers.update(value)
    elif kind == "body":
        route.body = value(route)


WRONG_MD5 = base64.b64encode(hashlib.md5(b"something else").digest()).decode()
WRONG_SHA = "sha-256=:" + base64.b64encode(hashlib.sha256(b"something else").digest()).decode() + ":"
HTML = b"<!DOCTYPE html>\n<html><body>Moved</body></html>\n"

# (case, file, how the server misbehaves on the refresh, text of the error)
FAILURES = [
    ("broken transfer", "earth_latest_high_prec.bpc", ("mode", "truncate"), "bytes remaining"),
    ("redirect to http", "earth_latest_high_prec.bpc", ("mode", "redirect_http"),
     "redirected to http://127.0.0.1:9/"),
    ("silent server", "earth_latest_high_prec.bpc", ("mode", "silent"), "Operation too slow"),
    ("Content-MD5 mismatch", "earth_latest_high_prec.bpc", ("header", {"Content-MD5": WRONG_MD5}),
     "does not match the Content-MD5 md5 digest"),
    ("Repr-Digest mismatch", "obscodes_extended.json", ("header", {"Repr-Digest": WRONG_SHA}),
     "does not match the Repr-Digest sha-256 digest"),
    ("Repr-Digest mismatch under a content coding", "obscodes_extended.json",
     ("header", {"Repr-Digest": WRONG_SHA, "Content-Encoding": "gzip"}),
     "does not match the Repr-Digest sha-256 digest"),
    ("a 206 part for the whole file", "earth_latest_high_prec.bpc", ("mode", "partial"), "http status: 206"),
    ("gzip with bytes after its end", "obscodes_extended.json", ("body", lambda r: r.body + b"trailing"),
     "gzip: bytes follow the end of the compressed stream"),
    ("HTML page as a kernel", "earth_latest_high_prec.bpc", ("body", lambda r: HTML),
     'not a DAF/PCK kernel: its identification word is "<!DOCTYP"'),
    ("HTML page as JSON", "obscodes_extended.json", ("body", lambda r: gzip.compress(HTML)),
     "not a JSON document"),
    ("archive link member", "bias.dat", ("body", lambda r: link_member("bias.dat", b"x\n")),
     "holds 'bias.dat' as a link or special entry, not a regular file"),
    ("archive ../ path", "bias.dat", ("body", lambda r: escaping_member("bias.dat", b"x\n")),
     "holds 'bias.dat' at \"../bias.dat\", a path that leaves the directory"),
]


@pytest.mark.parametrize("case,name,how,text", FAILURES, ids=[c[0] for c in FAILURES])
def test_a_failed_refresh_keeps_the_old_file_and_sidecar(probes, tls, server, env, source, provisioned,
                                                         case, name, how, text):
    _, entries = source
    path = next(p for n, p, *_ in entries if n == name)
    old = (provisioned / name).read_bytes()
    old_meta = pathlib.Path(str(provisioned / name) + ".meta.json").read_bytes()
    route = server.routes[path]
    route.last_modified = NEW_STAMP
    break_route(route, how)
    # A one-second stall limit for the silent server.
    r = provision(probes, tls, server, env, provisioned, "1", "10000", "mutable-extra")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stdout.startswith("ERR "), r.stdout
    assert text in r.stdout, r.stdout
    assert r.stdout.rstrip().endswith(f"(file: {provisioned / name})"), r.stdout
    assert f"Updating {name} (remote changed)..." in r.stderr.splitlines()
    assert (provisioned / name).read_bytes() == old
    assert pathlib.Path(str(provisioned / name) + ".meta.json").read_bytes() == old_meta
    assert leftovers(provisioned) == []


def test_a_first_download_that_fails_leaves_nothing(probes, tls, server, env, source, tmp_path):
    _, entries = source
    path = next(p for n, p, *_ in entries if n == "de440.bsp")
    server.routes[path].body = HTML
    d = tmp_path / "data"
    r = provision(probes, tls, server, env, d)
    assert r.returncode == 1
    assert r.stdout.startswith(f"ERR HTTP error: GET {server.base}{path}: not a DAF/SPK kernel"), r.stdout
    assert list(d.iterdir()) == []
    # The first entry failed: no later one was attempted.
    assert server.log == [("GET", path)]


def test_a_failed_probe_only_warns(probes, tls, server, env, source, provisioned):
    _, entries = source
    for n, p, *_ in entries:
        if n == "obscodes_extended.json":
            del server.routes[p]  # 404 to the HEAD request
            path = p
    r = provision(probes, tls, server, env, provisioned)
    assert r.returncode == 0, r.stdout
    assert r.stderr.splitlines() == [
        f"Warning: staleness check failed for obscodes_extended.json: HTTP error: HEAD {server.base}{path}: "
        "http status: 404"]


def test_the_default_directory_keeps_the_legacy_link(probes, tls, server, env, tmp_path):
    d = tmp_path / "default-data"
    env = dict(env, TARSEL_DATA_DIR=str(d))
    r = provision(probes, tls, server, env, d)
    assert r.returncode == 0, r.stdout
    link = tmp_path / "cache" / "tarsel" / "data"
    assert link.is_symlink() and pathlib.Path(os.readlink(link)) == d


def test_two_processes_filling_one_directory_both_end_whole(probes, tls, server, env, source, tmp_path):
    source_dir, entries = source
    d = tmp_path / "data"
    probe, _ = probes
    cmd = [str(c) for c in [probe, "ensure", d, STANDARD_TIER, server.base, tls / "ca.pem"]]
    procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(2)]
    outs = [p.communicate(timeout=120) for p in procs]
    for p, (out, err) in zip(procs, outs):
        assert p.returncode == 0 and out == "OK\n", (out, err)
    for name, *_ in standard_entries(entries, source_dir):
        got = (d / name).read_bytes()
        assert got == (source_dir / name).read_bytes(), name
        assert sidecar(d / name)["md5"] == hashlib.md5(got).hexdigest(), name
    assert leftovers(d) == []


@pytest.mark.parametrize("ca,text", [
    ("other.pem", "SSL certificate problem"),  # the server's CA is not trusted
    ("absent.pem", "could not be read"),
], ids=["untrusted certificate", "unreadable CA file"])
def test_the_certificate_is_always_verified(probes, tls, server, env, tmp_path, ca, text):
    probe, _ = probes
    d = tmp_path / "data"
    r = run([probe, "ensure", d, STANDARD_TIER, server.base, tls / ca], env=env, timeout=60)
    assert r.returncode == 1
    assert r.stdout.startswith(f"ERR HTTP error: GET {server.base}/pub/naif/generic_kernels/spk/planets/de440.bsp: ")
    assert text in r.stdout, r.stdout
    assert server.log == []  # no request reached the server
    assert list(d.iterdir()) == []
