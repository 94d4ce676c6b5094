"""The independent Parquet readers and writers the tests compare with: npm
packages pinned by the committed lockfile, installed on first use."""
import pathlib
import shutil
import subprocess

import pytest

NODE_DIR = pathlib.Path(__file__).resolve().parent / "node"


@pytest.fixture(scope="session")
def node_tools() -> pathlib.Path:
    if shutil.which("node") is None or shutil.which("npm") is None:
        pytest.fail("Node and npm are needed for the independent Parquet readers")
    if not (NODE_DIR / "node_modules" / "hyparquet").exists():
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_DIR, check=True,
                       capture_output=True, timeout=600)
    return NODE_DIR
