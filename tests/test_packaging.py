"""The package carries its licence: LICENSE in the sdist and in the installed wheel's metadata."""
from __future__ import annotations

import importlib.metadata
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
LICENSE = (ROOT / "LICENSE").read_text(encoding="utf-8")


def test_the_license_is_mit_of_the_tickwire_developers() -> None:
    assert LICENSE.startswith("MIT License\n\nCopyright (c) 2026 the tickwire developers\n")
    assert importlib.metadata.metadata("tickwire")["License"] == "MIT"


def test_the_installed_wheel_carries_the_license() -> None:
    dist = importlib.metadata.distribution("tickwire")
    found = [f for f in dist.files or [] if f.name == "LICENSE" and ".dist-info" in str(f.parent)]
    assert found, "no LICENSE in the installed distribution's metadata"
    assert Path(dist.locate_file(found[0])).read_text(encoding="utf-8") == LICENSE


def test_the_sdist_carries_the_license(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    build = pytest.importorskip("scikit_build_core.build")
    monkeypatch.chdir(ROOT)
    name = build.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / name) as sdist:
        top = name[: -len(".tar.gz")]
        member = sdist.extractfile(f"{top}/LICENSE")
        assert member is not None
        assert member.read().decode("utf-8") == LICENSE
