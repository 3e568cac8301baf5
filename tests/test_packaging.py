"""The package's declared requirements: the extras that the module's doc strings and the docs
name exist, an install pins none of a user's packages, and the exact versions the tests run with
(constraints.txt) lie within the declared ranges."""

import pathlib
import re
import tomllib

from pip._vendor.packaging.requirements import Requirement

import zelkra

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())


def declared_requirements():
    requirements = list(PROJECT["build-system"]["requires"]) + PROJECT["project"]["dependencies"]
    for extra in PROJECT["project"]["optional-dependencies"].values():
        requirements += extra
    return [Requirement(text) for text in requirements]


def pinned_versions():
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            name, version = line.split("==")
            pins[name.lower()] = version
    return pins


def test_every_extra_named_in_doc_strings_and_docs_exists():
    texts = [zelkra.QueryResult.to_polars.__doc__, zelkra.QueryResult.to_pandas.__doc__,
             (ROOT / "README.md").read_text(), (ROOT / "docs" / "cypher.md").read_text()]
    named = {m for text in texts for m in re.findall(r"zelkra\[(\w+)\]", text or "")}
    assert "polars" in named
    assert named <= set(PROJECT["project"]["optional-dependencies"])


def test_runtime_and_optional_requirements_are_ranges():
    runtime = PROJECT["project"]["dependencies"] + [
        r for extra in PROJECT["project"]["optional-dependencies"].values() for r in extra]
    assert [r for r in runtime if "==" in r] == []
    assert {Requirement(r).name for r in PROJECT["project"]["dependencies"]} == {"pyarrow"}


def test_pinned_test_versions_lie_within_the_declared_ranges():
    pins = pinned_versions()
    for requirement in declared_requirements():
        version = pins[requirement.name.lower()]
        assert requirement.specifier.contains(version), (str(requirement), version)


def test_pyarrow_range_is_the_major_version_the_build_links():
    # The module links libarrow.so.<major>00 of the pyarrow it is built with, so the range of
    # the build and of the run is one major version, the one the configure step accepts.
    cmake = (ROOT / "cmake" / "PyArrow.cmake").read_text()
    major = int(re.search(r"set\(ZELKRA_PYARROW_MAJOR (\d+)\)", cmake).group(1))
    ranges = [r.specifier for r in declared_requirements() if r.name == "pyarrow"]
    assert len(ranges) == 2
    for specifier in ranges:
        assert specifier.contains(pinned_versions()["pyarrow"])
        assert not specifier.contains(f"{major - 1}.99.0")
        assert not specifier.contains(f"{major + 1}.0.0")
