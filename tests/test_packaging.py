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


def test_every_part_carries_the_package_version() -> None:
    channel = pytest.importorskip("channel")
    account = pytest.importorskip("account")
    import tickwire

    version = importlib.metadata.version("tickwire")
    assert channel.__version__ == account.__version__ == tickwire.__version__ == version


def test_the_lazy_names_are_listed_and_load_only_when_used() -> None:
    """dir() and __all__ name every public name, and `from tickwire import *` gives them all,
    while importing tickwire loads neither the native modules nor the modules behind them."""
    import subprocess
    import sys

    code = ("import sys, tickwire\n"
            "assert not {'channel', 'account', 'tickwire.session'} & set(sys.modules), sys.modules\n"
            "missing = set(tickwire.__all__) - set(dir(tickwire))\n"
            "assert not missing, missing\n"
            "assert {'Feeds', 'Session', 'Gap', 'Stats', 'Line', 'Batch'} <= set(tickwire.__all__)\n"
            "names = {}\n"
            "exec('from tickwire import *', names)\n"
            "assert set(tickwire.__all__) <= set(names), set(tickwire.__all__) - set(names)\n"
            "print('ok')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr
