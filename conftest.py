"""Shared pytest fixtures: where the build and the engine library are, the
certificates of the loopback HTTPS tests, and the Node tools of the Parquet
tests."""
import fcntl
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent

# The test command preloads the AddressSanitizer runtime into this
# interpreter, for the instrumented libtarsel it loads; the programs the tests
# start (probes linked with the runtime themselves, Node, reference scripts)
# must not inherit it.
_PRELOAD = os.environ.pop("LD_PRELOAD", None)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_setupnodes(config, specs):
    """The parallel workers are interpreters that load libtarsel too: they
    start with the preload, and each takes it out of its own environment when
    it reads this file. The process that starts them runs no test."""
    if _PRELOAD:
        os.environ["LD_PRELOAD"] = _PRELOAD


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("TARSEL_BUILD_DIR", ROOT / "build")).resolve()


@pytest.fixture(scope="session")
def libtarsel_path(build_dir) -> pathlib.Path:
    path = pathlib.Path(os.environ.get("TARSEL_LIB", build_dir / "tarsel-c" / "libtarsel.so"))
    if not path.exists():
        pytest.fail(f"libtarsel not built: {path}")
    return path


def _openssl(*args):
    subprocess.run(["openssl", *[str(a) for a in args]], capture_output=True, text=True, check=True)


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A CA and a server certificate for 127.0.0.1 signed by it, and a second
    CA (other.pem) that signed nothing the server shows."""
    d = tmp_path_factory.mktemp("tls")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2",
             "-subj", "/CN=tarsel loopback test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign")
    _openssl("req", *ec, "-keyout", d / "server.key", "-out", d / "server.csr", "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
             "-CAcreateserial", "-out", d / "server.pem", "-days", "2", "-extfile", d / "ext.cnf")
    _openssl("req", "-x509", *ec, "-keyout", d / "other.key", "-out", d / "other.pem", "-days", "2",
             "-subj", "/CN=tarsel unrelated CA", "-addext", "basicConstraints=critical,CA:TRUE")
    return d


# The independent Parquet readers and writers: npm packages pinned by the
# committed lockfile, installed on first use.
NODE_DIR = ROOT / "trelline" / "io" / "parquet" / "node"


@pytest.fixture(scope="session")
def node_tools() -> pathlib.Path:
    if shutil.which("node") is None or shutil.which("npm") is None:
        pytest.fail("Node and npm are needed for the independent Parquet readers")
    # Parallel workers share the folder: the first installs while the others
    # wait, and none sees a half-installed tree. The lockfile is only read.
    with open(NODE_DIR / "package-lock.json") as lockfile:
        fcntl.flock(lockfile, fcntl.LOCK_EX)
        if not (NODE_DIR / "node_modules" / "hyparquet").exists():
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_DIR, check=True,
                           capture_output=True, timeout=600)
    return NODE_DIR
