"""The account module's import-time values and the device key."""
from __future__ import annotations

import hashlib
import json
import os
import re
import subprocess
import sys
import textwrap
import uuid

import pytest

import account
from test_account_helpers import DEVICE_SALT

HEX64 = re.compile(r"[0-9a-f]{64}")


def key_of(node_text: bytes) -> str:
    return hashlib.pbkdf2_hmac("sha256", node_text, DEVICE_SALT, 100000, 32).hex()


def run_python(code: str, **env: str) -> dict:
    """Run ``code`` in a fresh interpreter (same sys.path); it prints one JSON value."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], check=True, text=True,
                         capture_output=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env})
    return json.loads(out.stdout)


def test_module_names_are_bound_in_order():
    names = ["get_node", "do_hash", "Login", "time_", "auth_id"]
    assert [n for n in vars(account) if n in names] == names
    assert callable(account.get_node) and callable(account.do_hash) and isinstance(account.Login, type)


def test_auth_id_is_the_device_key_of_this_machine():
    assert account.get_node() == str(uuid.getnode()).encode("utf-8")
    assert HEX64.fullmatch(account.auth_id)
    assert account.auth_id == key_of(account.get_node()) == account.do_hash() == account.do_hash()


def test_import_derives_the_key_once_and_notes_the_local_time():
    # a zone off UTC by a half hour, so that a UTC or a truncated time would show
    seen = run_python("""
        import hashlib, json, time
        calls = []
        real = hashlib.pbkdf2_hmac
        def counting(*args, **kwargs):
            calls.append([repr(a) for a in args] + sorted(kwargs))
            return real(*args, **kwargs)
        hashlib.pbkdf2_hmac = counting
        fmt = "%Y-%m-%d %H:%M:%S"
        before = time.strftime(fmt, time.localtime())
        import account
        after = time.strftime(fmt, time.localtime())
        print(json.dumps(dict(calls=calls, before=before, after=after, time_=account.time_,
                              node=repr(account.get_node()))))
    """, TZ="XYZ-05:30")
    salt = repr(DEVICE_SALT)
    assert seen["calls"] == [["'sha256'", seen["node"], salt, "100000", "32"]]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", seen["time_"])
    assert seen["before"] <= seen["time_"] <= seen["after"]


def test_import_needs_requests():
    seen = run_python("""
        import json, sys
        sys.modules["requests"] = None
        try:
            import account
        except ImportError as e:
            print(json.dumps([type(e).__name__, str(e.__cause__)]))
        else:
            print(json.dumps("imported"))
    """)
    assert seen[0] in ("ImportError", "ModuleNotFoundError")
    assert "requests" in seen[1]


@pytest.mark.parametrize("node, text", [
    (0x00001A2B3C4D, b"439041101"),          # leading zero bytes do not show
    (0xFFFFFFFFFFFF, b"281474976710655"),
    (0x010000000000, b"1099511627776"),      # the multicast bit of a random fallback
    (7, b"7"),
])
def test_node_text_is_the_plain_decimal_of_the_node(monkeypatch, node, text):
    monkeypatch.setattr(uuid, "getnode", lambda: node)
    assert account.get_node() == text
    assert account.do_hash() == key_of(text)


def test_do_hash_takes_the_node_text_from_get_node(monkeypatch):
    monkeypatch.setattr(account, "get_node", lambda: b"12345")
    assert account.do_hash() == key_of(b"12345")


def test_do_hash_outlives_its_module():
    # The function keeps the module it looks get_node up in, so it still works once the module
    # has left sys.modules and every other reference to it is gone.
    seen = run_python("""
        import gc, json, sys
        import account
        do_hash, want = account.do_hash, account.auth_id
        del sys.modules["account"], account
        gc.collect()
        print(json.dumps(do_hash() == want))
    """)
    assert seen is True
