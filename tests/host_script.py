"""The documentation's host script, as a file a test can run or type-check (no tests here)."""
from __future__ import annotations

import re
from pathlib import Path

PAGE = Path(__file__).resolve().parent.parent / "docs" / "host-scripts.md"
PAGE_PORT = "9000"


def host_script(port: int | None = None) -> str:
    """The first Python block under the host scripts page's "A host script" heading, with the
    quote server's port replaced by ``port`` when given."""
    text = PAGE.read_text(encoding="utf-8")
    section = text.split("## A host script", 1)[1]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    assert match, "the host script section has no python block"
    code = match.group(1)
    if port is not None:
        assert f", {PAGE_PORT}," in code
        code = code.replace(f", {PAGE_PORT},", f", {port},")
    return code


def write_host_script(directory: Path, port: int | None = None) -> Path:
    path = directory / "host_script.py"
    path.write_text(host_script(port), encoding="utf-8")
    return path
