"""Fixtures shared by the engine's Python tests that talk to a loopback HTTPS
server."""
import subprocess

import pytest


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
