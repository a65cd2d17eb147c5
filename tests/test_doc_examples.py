"""Every example of the documentation (docs/*.md) and of the README runs, type-checks and shows
what it says. The blocks are read from the pages themselves, never copied here.

- A ``python`` block runs as a program of its own against one simulator and one Redis for the
  whole module, and passes ``mypy --strict``. A block whose first line is
  ``# continues the previous block`` runs (and is checked) after the code of the block before it.
- A ``console`` block runs each ``$ command`` and compares what it printed (stdout, then
  stderr) with the lines shown under it, volatile fields masked on both sides (``MASKS``); a
  ``…`` in a shown line stands for the rest of what that line holds (``shows``).
- ``sh`` blocks and blocks of other languages are for reading only.

The one substitution: a block is written as a user would write it, with the quote server on
port 9000 and Redis on port 6379; the whole numbers ``9000`` and ``6379`` in a block's code (or
a console block's commands) are replaced by the ports the module's simulator and Redis listen
on. The simulator's ``HTTPS_PROXY`` and ``REQUESTS_CA_BUNDLE`` are in the environment, as the user
would have exported them; Redis holds the stream ``tickwire:i020`` (what ``tickwire stream i020
--to`` published), and the working directory holds ``day.twcap`` (a capture of i020) and
``data/`` (what ``tickwire archive data i020,i080`` wrote). docs/contributing.md says the same
to the authors of the pages.
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterator, List, Tuple

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
CONTINUES = "# continues the previous block"
QUOTE_PORT, REDIS_PORT = 9000, 6379
RUN_TIMEOUT = 90.0
#: volatile parts of shown output, masked on both sides before comparing
MASKS = [
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?([+-]\d\d:\d\d|Z)?"), "<timestamp>"),
    (re.compile(r"127\.0\.0\.1([ :])\d+"), r"127.0.0.1\1<port>"),
    (re.compile(r"(--port )\d+"), r"\1<port>"),
    (re.compile(r"(REQUESTS_CA_BUNDLE=)\S+"), r"\1<path>"),
    (re.compile(r"\b\d+\.\d+ s\b"), "<seconds> s"),
]
BIN = Path(sys.executable).parent


@dataclass(frozen=True)
class Block:
    page: Path
    line: int
    lang: str
    code: str

    @property
    def id(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks() -> Iterator[Block]:
    fence = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.S | re.M)
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for match in fence.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield Block(page, line, match.group(1), match.group(2))


def programs() -> List[Tuple[str, str]]:
    """(block id, the program it runs as): the block's code, after the code of the blocks it
    continues."""
    out: List[Tuple[str, str]] = []
    previous: Dict[Path, str] = {}
    for block in blocks():
        if block.lang != "python":
            continue
        code = block.code
        if code.startswith(CONTINUES):
            assert block.page in previous, f"{block.id} continues no block"
            code = previous[block.page] + "\n" + code
        previous[block.page] = code
        out.append((block.id, code))
    return out


def localized(text: str, ports: Tuple[int, int]) -> str:
    """The one substitution: the documented ports become the real ones."""
    text = re.sub(rf"\b{QUOTE_PORT}\b", str(ports[0]), text)
    return re.sub(rf"\b{REDIS_PORT}\b", str(ports[1]), text)


def masked(text: str) -> str:
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def shows(got: str, shown: str) -> bool:
    """Whether the output is what the block shows: masked alike, with each ``…`` of a shown
    line matching any text within that line."""
    pattern = ".*?".join(re.escape(part) for part in masked(shown).split("…"))
    return re.fullmatch(pattern, masked(got)) is not None


def console_steps(block: Block) -> List[Tuple[str, str]]:
    """(command, the output shown under it) of each ``$`` line."""
    steps: List[Tuple[str, List[str]]] = []
    for line in block.code.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            assert steps, f"{block.id}: output before any command"
            steps[-1][1].append(line)
    return [(command, "\n".join(shown)) for command, shown in steps]


PROGRAMS = programs()
CONSOLES = [b for b in blocks() if b.lang == "console"]


# -- the world the examples run in ------------------------------------------------------------

@dataclass
class World:
    directory: Path
    env: Dict[str, str]
    ports: Tuple[int, int]


@pytest.fixture(scope="module")
def world(tmp_path_factory: pytest.TempPathFactory) -> Iterator[World]:
    pytest.importorskip("trustme")
    pytest.importorskip("pyarrow")
    from redis_fixtures import RedisServer
    from test_capture import synthetic_capture
    from tickwire.sim import launcher

    directory = tmp_path_factory.mktemp("examples")
    redis = RedisServer(tmp_path_factory.mktemp("redis")).start()
    stack = launcher.market(seed=7, speed=None).start()
    try:
        env = {k: v for k, v in os.environ.items() if k not in launcher.PROXY_BYPASS_VARS}
        env.update(stack.env)
        env["PATH"] = f"{BIN}{os.pathsep}{env.get('PATH', '')}"
        ports = (stack.address[1], int(redis.url.rsplit(":", 1)[1].split("/")[0]))
        synthetic_capture(directory / "day.twcap")
        for argv in (["archive", "data", "i020,i080", "--duration", "1", "--seed", "1",
                      "--speed", "30"],
                     ["stream", "i020", "--count", "200", "--seed", "1", "--full-speed",
                      "--to", f"redis://127.0.0.1:{ports[1]}/0"]):
            done = subprocess.run([str(BIN / "tickwire"), *argv], cwd=directory, env=env,
                                  capture_output=True, text=True, timeout=RUN_TIMEOUT)
            assert done.returncode == 0, done.stderr
        yield World(directory, env, ports)
    finally:
        stack.stop()
        redis.stop()


# -- the tests --------------------------------------------------------------------------------

def test_every_page_has_examples_and_every_continuation_follows_a_block() -> None:
    pages = {block_id.split(":")[0] for block_id, _ in PROGRAMS}
    assert "README.md" in pages and "docs/host-scripts.md" in pages
    assert len(PROGRAMS) >= 20 and len(CONSOLES) >= 5


@pytest.mark.parametrize("code", [c for _, c in PROGRAMS], ids=[i for i, _ in PROGRAMS])
def test_the_python_example_runs(world: World, code: str, tmp_path: Path) -> None:
    program = tmp_path / "example.py"
    program.write_text(localized(code, world.ports), encoding="utf-8")
    done = subprocess.run([sys.executable, str(program)], cwd=world.directory, env=world.env,
                          capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert done.stdout.strip(), "the example prints nothing"


def test_every_python_example_passes_strict_checking(tmp_path: Path) -> None:
    names = {}
    for n, (block_id, code) in enumerate(PROGRAMS):
        name = f"example_{n}.py"
        (tmp_path / name).write_text(code, encoding="utf-8")
        names[name] = block_id
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         *sorted(names)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    errors = [f"{names.get(line.split(':')[0], '?')}: {line}" for line in done.stdout.splitlines()
              if ": error:" in line]
    assert not errors and done.returncode == 0, "\n".join(errors) or done.stdout + done.stderr


@pytest.mark.parametrize("block", CONSOLES, ids=[b.id for b in CONSOLES])
def test_the_console_example_shows_the_real_output(world: World, block: Block) -> None:
    for command, shown in console_steps(block):
        done = subprocess.run(["bash", "-c", localized(command, world.ports)],
                              cwd=world.directory, env=world.env, capture_output=True, text=True,
                              timeout=RUN_TIMEOUT)
        got = (done.stdout + done.stderr).rstrip("\n")
        assert shows(got, shown), f"$ {command}\n{got}"
