"""Shared pytest fixtures: where the build and the engine library are, the
certificates of the loopback HTTPS tests, and the Node tools of the Parquet
tests."""
import fcntl
import json
import os
import pathlib
import select
import shutil
import subprocess
import tempfile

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


class ParquetChecker:
    """check_written.mjs kept running for the session: a file's path goes in
    as one line and what the three readers saw comes back as one document.
    Starting Node and its readers took about a second, longer than most
    written files take to read; each file is read afresh, nothing is kept
    between them."""

    def __init__(self, node_dir):
        self._node_dir = node_dir
        self._proc = None
        self._stderr = None

    def _start(self):
        self.close()
        self._stderr = tempfile.TemporaryFile()
        self._proc = subprocess.Popen(["node", "--max-old-space-size=4096", str(self._node_dir / "check_written.mjs")],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
                                      text=True)

    def seen(self, path, timeout=900):
        """What the readers saw in the file at path (check_written.mjs's
        document)."""
        path = str(path)
        assert "\n" not in path, path
        if self._proc is None or self._proc.poll() is not None:
            self._start()
        self._proc.stdin.write(path + "\n")
        self._proc.stdin.flush()
        ready, _, _ = select.select([self._proc.stdout], [], [], timeout)
        line = self._proc.stdout.readline() if ready else ""
        if not line:
            self._stderr.seek(0)
            message = self._stderr.read().decode(errors="replace")[-3000:]
            self.close(kill=True)
            pytest.fail(f"the Parquet checker gave no answer for {path}: {message}")
        doc = json.loads(line)
        assert "error" not in doc, doc["error"]
        return doc

    def close(self, kill=False):
        if self._proc is not None:
            if kill:
                self._proc.kill()
            try:
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self._proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc.stdout.close()
            self._proc = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None


@pytest.fixture(scope="session")
def parquet_checker(node_tools):
    checker = ParquetChecker(node_tools)
    yield checker
    checker.close()
