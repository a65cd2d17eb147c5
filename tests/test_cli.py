"""The tickwire command: streaming from the bundled simulator and from a server started apart,
one-line errors and exit statuses, the password rules, pipes, Ctrl-C and the status line."""
from __future__ import annotations

import hashlib
import io
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import tickwire
from tickwire import cli
from tickwire.sim.market import MARKET_CATALOGUE, MarketFeed

FAST = ["--seed", "2", "--speed", "1000"]

#: fields per line of each feed with the market's records (i080: with or without derived entries)
FIELDS = {
    "i020": {10}, "i080": {23, 27}, "i030": {9}, "i060": {7, 8}, "i021": {5}, "kbar": {7},
    "ohl": {5}, "f06": {26}, "f04": {14}, "f03": {6}, "f03_tpex": {6},
}

try:
    import account
    HAVE_ACCOUNT = hasattr(account, "Login")
except ImportError:
    HAVE_ACCOUNT = False


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out.splitlines(), err


def child_env():
    env = dict(os.environ)
    root = str(pathlib.Path(tickwire.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    # Dependencies may warn about the interpreter's age on stderr; the tests read stderr for
    # what the command itself says.
    env["PYTHONWARNINGS"] = "ignore::DeprecationWarning,ignore::UserWarning"
    return env


def spawn(*args, env=None):
    return subprocess.Popen([sys.executable, "-m", "tickwire.cli", *args], env=env or child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# --- the bundled simulator, in this process --------------------------------------------------------

def test_demo_streams_twenty_i080_lines(capsys):
    code, lines, err = run(capsys, "demo", *FAST)
    assert code == 0 and err == ""
    assert len(lines) == 20
    assert all(len(line.split(",")) in FIELDS["i080"] for line in lines)
    assert {line.split(",")[0] for line in lines} <= set(cli.SIM_PRODUCTS)


def test_seed_gives_the_same_lines(capsys):
    first = run(capsys, "stream", "ohl", "--count", "30", *FAST)
    again = run(capsys, "stream", "ohl", "--count", "30", *FAST)
    other = run(capsys, "stream", "ohl", "--count", "30", "--seed", "3", "--speed", "1000")
    assert first == again
    assert first[1] != other[1]


@pytest.mark.parametrize("argv, message", [
    (["--ptype", "NOPE"], "product type 'NOPE' refused by the quote server"),
    (["--products", "NOPE,ZILCH"], "unknown product(s): NOPE, ZILCH"),
    (["--products", "TXF,NOPE"], "unknown product(s): NOPE"),
])
def test_refusals_are_one_line_errors(capsys, argv, message):
    code, lines, err = run(capsys, "stream", "i020", "--count", "1", *FAST, *argv)
    assert code == 1 and lines == []
    assert err == f"tickwire stream: error: {message}\n"


def test_environment_is_restored_after_the_simulator(capsys, monkeypatch):
    monkeypatch.setenv("NO_PROXY", "keep-me")
    monkeypatch.delenv("HTTPS_PROXY", raising=False)
    assert run(capsys, "stream", "i020", "--count", "1", *FAST)[0] == 0
    assert os.environ.get("NO_PROXY") == "keep-me" and "HTTPS_PROXY" not in os.environ


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


def test_status_line_on_a_terminal_is_cleared_at_the_end(capsys, monkeypatch):
    term = FakeTerminal()
    monkeypatch.setattr(sys, "stderr", term)
    monkeypatch.setattr(cli, "STATUS_PERIOD", 0.0)
    assert cli.main(["stream", "i020", "--count", "5", "--products", "TXF", *FAST]) == 0
    text = term.getvalue()
    assert "lines/s" in text and f"last seq {MARKET_CATALOGUE['TXF'][1]}" in text
    assert text.endswith("\r\x1b[K")
    assert len(capsys.readouterr().out.splitlines()) == 5


def test_stats_summary_when_stderr_is_not_a_terminal(capsys):
    code, lines, err = run(capsys, "stream", "kbar", "--count", "3", "--products", "2330", "--stats", *FAST)
    assert code == 0 and len(lines) == 3
    assert err.splitlines()[-1].startswith("tickwire stream: 3 lines ")
    assert err.splitlines()[-1].endswith(f"last seq {MARKET_CATALOGUE['2330'][1]}")
    assert "\r" not in err


@pytest.mark.parametrize("command", [[], ["stream"], ["demo"], ["sim"], ["record"]])
def test_help_has_examples(capsys, command):
    with pytest.raises(SystemExit) as exc:
        cli.main(command + ["--help"])
    assert exc.value.code == 0
    assert "examples:" in capsys.readouterr().out


@pytest.mark.parametrize("argv", [
    ["stream", "i020", "--password", "secret"],     # never on the command line
    ["stream", "i999"],
    ["stream", "i020", "--count", "-1"],
    ["record", "--upstream", "nohostport", "--out", "x"],
])
def test_usage_errors(capsys, argv):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv)
    assert exc.value.code == 2


# --- a remote server: the fixtures --------------------------------------------------------------

@pytest.fixture
def remote(quote_server, web_api, monkeypatch):
    web_api.catalogue.update(MARKET_CATALOGUE)
    server = quote_server(feed=MarketFeed(MARKET_CATALOGUE, seed=1, speed=None, limit=50),
                          accounts={"demo@example.test": "demo-password"}, feed_delay=0.3)
    monkeypatch.setenv(cli.PASSWORD_VAR, "demo-password")
    host, port = server.address
    server.argv = ["--host", host, "--port", str(port), "--account", "demo@example.test"]
    return server


def test_remote_stream_with_the_account_login(capsys, remote, web_api):
    code, lines, err = run(capsys, "stream", "i020", "--products", "TXF,2330", "--count", "10",
                           "--api-host", "api.example.test", *remote.argv)
    assert (code, err) == (0, "")
    assert len(lines) == 10
    assert remote.sessions[0].ptypes == ["I020"]
    logins = web_api.requests_to("/api/orvane/quorvel_login.php")
    assert len(logins) == (1 if HAVE_ACCOUNT else 0)
    if HAVE_ACCOUNT:
        assert logins[0].form_dict["email"] == "demo@example.test"


def test_password_prompt_when_the_environment_has_none(capsys, remote, monkeypatch):
    monkeypatch.delenv(cli.PASSWORD_VAR)
    prompts = []
    monkeypatch.setattr(cli.getpass, "getpass", lambda prompt: prompts.append(prompt) or "demo-password")
    code, lines, err = run(capsys, "stream", "i030", "--products", "0050", "--count", "2", *remote.argv)
    assert code == 0 and len(lines) == 2
    assert prompts == ["password for demo@example.test: "]
    assert remote.sessions[0].digest == hashlib.sha512(b"demo-password").hexdigest()
    assert lines[0].startswith("50,")  # this feed drops the code's leading zeros


@pytest.mark.parametrize("setup, message", [
    (lambda s, m, api: m.setenv(cli.PASSWORD_VAR, "wrong"), "login refused by the quote server (status 0)"),
    (lambda s, m, api: setattr(s, "login_reply", b"zz"), "login refused by the quote server (unreadable reply)"),
    (lambda s, m, api: s.refused_types.add("I021") or s.product_types.discard("I021"),
     "product type 'I021' refused by the quote server"),
    (lambda s, m, api: s.stop(), "cannot connect to"),
])
def test_remote_failures_are_one_line_errors(capsys, remote, monkeypatch, web_api, setup, message):
    setup(remote, monkeypatch, web_api)
    code, lines, err = run(capsys, "stream", "i021", "--products", "TXF", "--count", "2", *remote.argv)
    assert code == 1
    assert err.startswith(f"tickwire stream: error: {message}") and err.count("\n") == 1
    assert "demo-password" not in err and "wrong" not in err
    assert all(line == "連線錯誤，請重新登入" for line in lines)  # the channel's own message, if any


@pytest.mark.skipif(not HAVE_ACCOUNT, reason="the account module is not built")
def test_account_refusal_is_a_one_line_error(capsys, remote, web_api):
    web_api.accounts.clear()
    code, lines, err = run(capsys, "stream", "i020", "--products", "TXF", "--count", "2",
                           "--api-host", "api.example.test", *remote.argv)
    assert (code, lines) == (1, [])
    assert err.startswith("tickwire stream: error: login refused by the account service")
    assert remote.sessions == []  # the quote server is not tried


def test_remote_needs_products_and_port(capsys, remote):
    assert run(capsys, "stream", "i020", *remote.argv)[0] == 2
    code, _, err = run(capsys, "stream", "i020", "--products", "TXF", "--host", "127.0.0.1", "--account", "a")
    assert code == 1 and "--port is required" in err


# --- a simulator started apart: every feed, pipes, Ctrl-C -------------------------------------------

@pytest.fixture(scope="module")
def sim_process():
    proc = spawn("sim", "--seed", "4", "--speed", "200", "--rate", "50", "--duration", "120")
    try:
        lines = []
        while not (lines and lines[-1].startswith("export REQUESTS_CA_BUNDLE=")):
            line = proc.stdout.readline()
            assert line, "tickwire sim ended early"
            lines.append(line.rstrip("\n"))
        host, port = next(l for l in lines if l.startswith("quote server:")).split()[2:4]
        exports = dict(l[len("export "):].split("=", 1) for l in lines if l.startswith("export "))
        yield host, port, exports
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize("feed", cli.FEEDS)
def test_every_feed_from_tickwire_sim(capsys, monkeypatch, sim_process, feed):
    host, port, exports = sim_process
    for name, value in exports.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("https_proxy", exports["HTTPS_PROXY"])
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.setenv(cli.PASSWORD_VAR, cli.SIM_PASSWORD)
    code, lines, err = run(capsys, "stream", feed, "--host", host, "--port", port, "--account", "demo",
                           "--products", ",".join(MARKET_CATALOGUE), "--count", "12",
                           "--api-host", cli.SIM_API_HOST)
    assert (code, err) == (0, "")
    assert len(lines) == 12
    assert all(len(line.split(",")) in FIELDS[feed] for line in lines), lines


def test_reader_closing_the_pipe_ends_quietly():
    proc = spawn("stream", "i020", "--speed", "1000")
    try:
        assert proc.stdout.readline() and proc.stdout.readline()
        proc.stdout.close()  # what `| head -2` does
        assert proc.wait(timeout=30) == 0
        assert proc.stderr.read() == ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def test_ctrl_c_prints_a_summary_and_exits_130():
    proc = spawn("stream", "i080", "--rate", "5")
    try:
        assert proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 130
        err = proc.stderr.read()
        assert err.startswith("tickwire stream: interrupted: ") and err.count("\n") == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
