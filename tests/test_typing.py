"""Types for host scripts and for the tooling: the installed stubs of channel and account, checked
by mypy --strict in a fresh environment that holds nothing but what installing tickwire put there;
the generated stubs against their committed references; the tickwire package itself."""
from __future__ import annotations

import difflib
import importlib.metadata
import re
import shutil
import socket
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterable, List, Tuple

import pytest

from host_script import write_host_script

ROOT = Path(__file__).resolve().parent.parent
REFERENCES = Path(__file__).resolve().parent / "stubs"
MODULES = ("channel", "account")


def tickwire_files() -> List[Path]:
    """What installing tickwire put into site-packages, as paths relative to it."""
    files = importlib.metadata.distribution("tickwire").files or []
    return [Path(f) for f in files if ".." not in Path(f).parts]


def installed(path: str) -> Path:
    return Path(importlib.metadata.distribution("tickwire").locate_file(path))


@pytest.fixture(scope="module")
def fresh_env(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A new virtual environment with only tickwire's installed files in its site-packages;
    returns its interpreter."""
    env = tmp_path_factory.mktemp("env")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True)
    python = env / ("Scripts/python.exe" if sys.platform == "win32" else "bin/python")
    site = Path(subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        check=True, capture_output=True, text=True).stdout.strip())
    for relative in tickwire_files():
        source = installed(str(relative))
        if source.is_file():
            (site / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, site / relative)
    return python


def mypy(python: Path, directory: Path, *targets: str) -> subprocess.CompletedProcess[str]:
    """mypy --strict (from this environment) on ``targets`` in ``directory``, resolving imports
    in the environment of ``python`` only."""
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(python),
         "--cache-dir", str(directory / ".mypy_cache"), *targets],
        cwd=directory, capture_output=True, text=True, timeout=300)


def test_the_host_script_passes_strict_checking_with_only_tickwire_installed(fresh_env: Path, tmp_path: Path) -> None:
    write_host_script(tmp_path)
    done = mypy(fresh_env, tmp_path, "host_script.py")
    assert done.returncode == 0, done.stdout + done.stderr


# expression in the snippet -> (type mypy reveals, without "builtins.", check of the value at run time)
INSTANCE_ATTRIBUTES = {
    "ch.s": ("socket.socket", lambda v: isinstance(v, socket.socket)),
    "ch.rtn_status": ("int", lambda v: type(v) is int),
    "ch.products": ("dict[int, channel.Format]",
                    lambda v: type(v) is dict and v and all(
                        type(k) is int and type(f).__name__ == "Format" for k, f in v.items())),
    "login.check_time": ("str", lambda v: type(v) is str),
}

SNIPPET = """\
import account
import channel

def attributes(ch: channel.Channel, login: account.Login) -> None:
{reveals}
"""


def revealed_types(fresh_env: Path, tmp_path: Path, snippet: str,
                   expressions: Iterable[str]) -> Tuple[Dict[str, str], str]:
    """What mypy reveals for each expression, put into ``snippet``'s ``{reveals}``: {expression:
    type without ``builtins.``}, and mypy's output."""
    reveals = "\n".join(f"    reveal_type({e})  # {e}" for e in expressions)
    (tmp_path / "snippet.py").write_text(snippet.format(reveals=reveals), encoding="utf-8")
    done = mypy(fresh_env, tmp_path, "snippet.py")
    lines = (tmp_path / "snippet.py").read_text(encoding="utf-8").splitlines()
    revealed: Dict[str, str] = {}
    for match in re.finditer(r'^snippet\.py:(\d+): note: Revealed type is "(.*)"$', done.stdout, re.M):
        revealed[lines[int(match.group(1)) - 1].split("# ")[1]] = match.group(2).replace("builtins.", "")
    return revealed, done.stdout


def test_the_instance_attributes_have_concrete_types(fresh_env: Path, tmp_path: Path) -> None:
    revealed, out = revealed_types(fresh_env, tmp_path, SNIPPET, INSTANCE_ATTRIBUTES)
    assert revealed == {e: t for e, (t, _) in INSTANCE_ATTRIBUTES.items()}, out


def test_the_declared_types_are_what_the_objects_hold(web_api, quote_server) -> None:
    channel = pytest.importorskip("channel")
    account = pytest.importorskip("account")
    web_api.catalogue["AAA"] = (0, 1)
    server = quote_server(feed=[], end="marker")
    ch = channel.Channel(*server.address, "demo", "demo-password")
    try:
        ch.set_product_info("I020", ["AAA"])
        login = account.Login("demo@example.test", "demo-password", "api.example.test")
        login.check_login_status("key", 0)
        for expression, (_, holds) in INSTANCE_ATTRIBUTES.items():
            value = eval(expression, {"ch": ch, "login": login})
            assert holds(value), f"{expression} = {value!r}"
    finally:
        ch.close()


@pytest.mark.skipif(sys.version_info < (3, 9), reason="built with nanobind 2.9, whose stub "
                    "generator lays stubs out differently (no module docstring, values kept)")
@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("where", ["{}-stubs/__init__.pyi", "{}.pyi"])
def test_the_generated_stubs_match_their_references(module: str, where: str) -> None:
    stub = installed(where.format(module))
    if not stub.exists():
        pytest.skip(f"{stub.name} is not installed (a build with TICKWIRE_STUBS=OFF)")
    reference = REFERENCES / f"{module}.pyi.ref"
    diff = list(difflib.unified_diff(
        reference.read_text(encoding="utf-8").splitlines(),
        stub.read_text(encoding="utf-8").splitlines(),
        fromfile=str(reference), tofile=str(stub), lineterm=""))
    assert not diff, (
        "\n".join(diff) + "\n\nThe generated stub differs from its reference. If the bindings "
        f"changed on purpose, check the new stub and copy it to {reference}.")


def test_the_tickwire_package_is_clean_under_strict(tmp_path: Path) -> None:
    """Checks the sources of this checkout, with the installed stubs of the modules."""
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), "-p", "tickwire"],
        cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# expression in a host's code -> the type mypy gives it (without "builtins.")
HOST_TYPES = {
    "next(feeds.lines())": "tuple[str, str, int, tuple[Any, ...] | None, fallback=tickwire.events.Line] | tickwire.events.Gap"
                           " | tickwire.events.Stale | tickwire.events.Fresh",
    "next(feeds.batches())": "tuple[str, channel.Batch, fallback=tickwire.events.Batch]"
                             " | tickwire.events.Gap | tickwire.events.Stale | tickwire.events.Fresh",
    "batch_item.batch": "channel.Batch",
    "next(session.batches())": "channel.Batch",
    "next(iter(session))": "str",
    "ch.i020().drain()": "list[Any]",
    "ch.i020().ended": "bool",
    "ch.i020(values=True).values": "tuple[Any, ...] | None",
    "ch.batches('i020').drain()": "channel.Batch | None",
    "ch.rows('i020').drain()": "list[tuple[Any, ...]]",
    "next(ch.batches('i020'))": "channel.Batch",
    "channel.__version__": "str",
    "account.__version__": "str",
}

HOST_SNIPPET = """\
import account
import channel
import tickwire

def types(feeds: tickwire.Feeds, session: tickwire.Session, ch: channel.Channel,
          batch_item: tickwire.Batch) -> None:
{reveals}
"""


def test_what_a_host_reads_has_precise_types(fresh_env: Path, tmp_path: Path) -> None:
    """The items of Feeds and Session, the typed batches and the streams' own methods: no Any
    where the library knows the type."""
    revealed, out = revealed_types(fresh_env, tmp_path, HOST_SNIPPET, HOST_TYPES)
    assert revealed == HOST_TYPES, out
