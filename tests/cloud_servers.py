"""Local cloud-store emulators for the tests, each started once per test run on 127.0.0.1.

  moto (S3)            tests/moto_serial_server.py
  fake-gcs-server      honours the create-only precondition ifGenerationMatch=0
  Azurite (blob only)  from npm, account devstoreaccount1 with its published key

A server whose program is missing is skipped, except under CI=true, where it fails the run.
"""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def under_ci() -> bool:
    return os.environ.get("CI", "").lower() == "true"


def missing(what: str) -> None:
    """Skips the test that needs `what`, or fails it under CI."""
    if under_ci():
        pytest.fail(f"{what} is not available (CI requires every cloud emulator)")
    pytest.skip(f"{what} is not available")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, process: subprocess.Popen, name: str, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{name} exited with status {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{name} did not listen on port {port} within {timeout:.0f} s")


@dataclass
class Server:
    name: str
    endpoint: str
    process: subprocess.Popen
    log: Path

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start(name: str, argv: list[str], port: int, workdir: Path) -> Server:
    log = workdir / f"{name}.log"
    with open(log, "wb") as out:
        process = subprocess.Popen(
            argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=workdir
        )
    server = Server(name, f"http://127.0.0.1:{port}", process, log)
    try:
        wait_for_port(port, process, name)
    except RuntimeError as e:
        server.stop()
        raise RuntimeError(f"{e}\n{log.read_text(errors='replace')[-2000:]}") from None
    return server


def find_fake_gcs_server() -> str | None:
    """On PATH, or where scripts/setup.sh installs it: `go env GOPATH`/bin."""
    found = shutil.which("fake-gcs-server")
    if found:
        return found
    go = shutil.which("go") or "/usr/local/go/bin/go"
    gopath = str(Path.home() / "go")
    if Path(go).exists():
        result = subprocess.run([go, "env", "GOPATH"], capture_output=True, text=True)
        if result.returncode == 0 and result.stdout.strip():
            gopath = result.stdout.strip().split(os.pathsep)[0]
    candidate = Path(gopath) / "bin" / "fake-gcs-server"
    return str(candidate) if candidate.exists() else None


def start_moto(workdir: Path) -> Server | None:
    try:
        import moto.server  # noqa: F401
    except ImportError:
        return None
    port = free_port()
    argv = [sys.executable, str(ROOT / "tests" / "moto_serial_server.py"), "127.0.0.1", str(port)]
    return start("moto", argv, port, workdir)


def start_fake_gcs(workdir: Path) -> Server | None:
    program = find_fake_gcs_server()
    if program is None:
        return None
    port = free_port()
    argv = [
        program, "-backend", "memory", "-scheme", "http", "-host", "127.0.0.1",
        "-port", str(port), "-public-host", f"127.0.0.1:{port}",
        "-external-url", f"http://127.0.0.1:{port}", "-log-level", "warn",
    ]
    return start("fake-gcs-server", argv, port, workdir)


def start_azurite(workdir: Path) -> Server | None:
    program = shutil.which("azurite-blob")
    if program is None:
        return None
    port = free_port()
    argv = [
        program, "--inMemoryPersistence", "--blobHost", "127.0.0.1", "--blobPort", str(port),
        "--skipApiVersionCheck", "--disableProductStyleUrl", "--silent",
    ]
    return start("azurite", argv, port, workdir)


STARTERS = {"s3": start_moto, "gcs": start_fake_gcs, "azure": start_azurite}
PROGRAMS = {"s3": "moto[server]", "gcs": "fake-gcs-server", "azure": "azurite-blob"}


class ServerSet:
    """Starts each emulator on first request and stops them all at the end of the run."""

    def __init__(self) -> None:
        self.workdir = Path(tempfile.mkdtemp(prefix="zelkra-cloud-"))
        self.servers: dict[str, Server | None] = {}

    def get(self, kind: str) -> Server:
        if kind not in self.servers:
            self.servers[kind] = STARTERS[kind](self.workdir)
        server = self.servers[kind]
        if server is None:
            missing(PROGRAMS[kind])
        return server

    def close(self) -> None:
        for server in self.servers.values():
            if server is not None:
                server.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)
