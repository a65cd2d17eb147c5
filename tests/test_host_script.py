"""The documentation's host script runs as it stands and its process exits cleanly, with the heartbeat
thread still running (or still waiting for its reply) when the script ends."""
from __future__ import annotations

import subprocess
import sys
import time

import pytest

from host_script import write_host_script
from samples import first
from tickwire.sim.web_api import ONLINE_CHECK_PATH

pytest.importorskip("channel")
pytest.importorskip("account")

I020 = first("i020").record
AAA_LINE = "AAA," + first("i020").line.split(",", 1)[1]   # the sample's line, read as AAA


@pytest.mark.parametrize("heartbeat_reply_delay", [None, 1.0], ids=["pausing", "in-request"])
def test_the_host_script_exits_cleanly_beside_its_heartbeat(web_api, quote_server, tmp_path,
                                                               heartbeat_reply_delay):
    web_api.catalogue["AAA"] = (2, 1)
    server = quote_server(feed=[I020], end="marker")
    if heartbeat_reply_delay is not None:
        # the single check is answered at once, the heartbeat's first post only after the
        # script has ended
        def online_check(request):
            if len(web_api.requests_to(ONLINE_CHECK_PATH)) > 1:
                time.sleep(heartbeat_reply_delay)
            return (200, "1")
        web_api.set_reply(ONLINE_CHECK_PATH, online_check)
    script = write_host_script(tmp_path, server.address[1])
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert AAA_LINE in done.stdout.splitlines()
    assert done.stderr == ""
