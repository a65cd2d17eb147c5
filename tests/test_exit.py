"""A host whose objects are still alive when its interpreter exits: the process ends quietly.
Objects a host keeps past its end (a pyarrow reader in a module variable, an object held by a
daemon thread) are its own, not leaks of the modules, and nothing is said about them."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("channel")
pytest.importorskip("account")

SCRIPTS = {
    # the README's pull example, its reader kept in a module variable
    "batch-stream-reader": """
        import pyarrow as pa
        import channel
        from tickwire.sim import QuoteServer

        server = QuoteServer().start()
        ch = channel.Channel(*server.address, "demo", "demo-password")
        reader = pa.RecordBatchReader.from_stream(ch.batch_stream("i020", duration=60))
        print("ready")
    """,
    # a login held by a daemon thread of the host, which is never joined
    "login-on-a-daemon-thread": """
        import threading
        import account

        login = account.Login("demo@example.test", "demo-password", "127.0.0.1:1")
        threading.Thread(target=lambda held: threading.Event().wait(), args=(login,), daemon=True).start()
        del login
        print("ready")
    """,
}


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_objects_alive_at_exit_print_nothing(tmp_path, script):
    if "pyarrow" in script:
        pytest.importorskip("pyarrow")
    path = tmp_path / "host.py"
    path.write_text(textwrap.dedent(script), encoding="utf-8")
    done = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ready\n", "")
