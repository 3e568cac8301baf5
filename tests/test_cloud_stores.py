"""Runs the C++ cloud-store cases (conformance table and back-end specific cases) against the
local emulators. The cases live in the storage test binaries (one per storage layer) and skip
themselves when their endpoint variable is absent; here every one of them must run and pass."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

from cloud_servers import ROOT, missing

# Per back end: the endpoint variable the C++ cases read and the gtest filter that selects
# them. Hidden ".zelkra" keys are the local-file store's own; every other case runs.
BACKENDS = {
    "s3": ("ZELKRA_TEST_S3_ENDPOINT",
           "S3/*:S3ObjectStore.*:ManifestStoreS3.*:CommitLostRepliesS3.*"
           ":-*ListingHidesZelkraKeys*"),
    "gcs": ("ZELKRA_TEST_GCS_ENDPOINT", "Gcs/*:GcsObjectStore.*:-*ListingHidesZelkraKeys*"),
    "azure": ("ZELKRA_TEST_AZURE_ENDPOINT", "Azure/*:AzureBlobObjectStore.*:-*ListingHidesZelkraKeys*"),
}


def storage_test_binaries() -> list[Path]:
    folder = Path(os.environ.get("ZELKRA_STORAGE_TEST_DIR", ROOT / "build/tree/src/zelkra/storage"))
    binaries = sorted(folder.rglob("zelkra_storage_*_tests"))
    if not binaries:
        missing(f"the storage test binaries under {folder} (run scripts/build.sh)")
    return binaries


@pytest.mark.parametrize("backend", sorted(BACKENDS))
def test_cloud_store_cases_pass_against_emulator(backend, cloud_servers, tmp_path):
    server = cloud_servers.get(backend)
    variable, gtest_filter = BACKENDS[backend]
    env = dict(os.environ)
    env[variable] = server.endpoint
    cases, outputs = [], []
    for index, binary in enumerate(storage_test_binaries()):
        report = tmp_path / f"report{index}.json"
        proc = subprocess.run(
            [str(binary), f"--gtest_filter={gtest_filter}", f"--gtest_output=json:{report}"],
            env=env, capture_output=True, text=True, timeout=900,
        )
        output = proc.stdout[-20000:] + proc.stderr[-5000:]
        assert report.exists(), output
        assert proc.returncode == 0, output
        results = json.loads(report.read_text())
        cases += [case for suite in results["testsuites"] for case in suite["testsuite"]]
        outputs.append(output)
    output = "\n".join(outputs)
    assert cases, f"no {backend} case ran\n{output}"
    skipped = [c["name"] for c in cases if c.get("result") == "SKIPPED"]
    failed = [c["name"] for c in cases if c.get("failures")]
    assert not skipped, f"skipped: {skipped}\n{output}"
    assert not failed, f"failed: {failed}\n{output}"
