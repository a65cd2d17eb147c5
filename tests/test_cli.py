"""The tickwire command: streaming from the bundled simulator and from a server started apart,
one-line errors and exit statuses, the password rules, pipes, Ctrl-C, SIGTERM and the status line."""
from __future__ import annotations

import hashlib
import io
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

import children
import tickwire
from tickwire import exits, feeds, protocol
from tickwire.commands import _password
from tickwire.commands._password import PASSWORD_VAR
from tickwire.commands import _options
from tickwire.main import main
from tickwire.sim.market import MARKET_CATALOGUE
from tickwire.status import CLEAR

FAST = ["--seed", "2", "--speed", "1000"]
ROOT = pathlib.Path(tickwire.__file__).resolve().parent.parent

try:
    import account
    HAVE_ACCOUNT = hasattr(account, "Login")
except ImportError:
    HAVE_ACCOUNT = False


def run(capsys, *argv):
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out.splitlines(), err


def run_any(capsys, *argv):
    """Like run(), for argument errors too (argparse leaves through SystemExit)."""
    try:
        code = main(list(argv))
    except SystemExit as exc:
        code = exc.code
    out, err = capsys.readouterr()
    return code, out.splitlines(), err


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT)] + [p for p in [env.get("PYTHONPATH")] if p])
    # Dependencies may warn about the interpreter's age on stderr; the tests read stderr for
    # what the command itself says.
    env["PYTHONWARNINGS"] = "ignore::DeprecationWarning,ignore::UserWarning"
    env.update(extra)
    return env


def spawn(*args, env=None, **options):
    return children.popen([sys.executable, "-m", "tickwire", *args], env=env or child_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def finish(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


def assert_lines_of(feed, lines):
    """Each line has exactly the registry's fields for ``feed``."""
    for line in lines:
        feeds.get(feed).split(line)


# --- the bundled simulator, in this process --------------------------------------------------------

@pytest.mark.quick
def test_demo_streams_twenty_i080_lines(capsys):
    code, lines, err = run(capsys, "demo", *FAST)
    assert code == 0 and err == ""
    assert len(lines) == 20
    assert_lines_of("i080", lines)
    assert {line.split(",")[0] for line in lines} <= set(_options.SIM_PRODUCTS)


@pytest.mark.parametrize("feed", ["i020", "f04"])   # fixed-size records, and counted ones
def test_full_speed_gives_the_records_of_any_speed(capsys, feed):
    # at full speed the market is made in a worker process and sent in large writes
    paced = run(capsys, "stream", feed, "--count", "3000", "--seed", "4", "--rate", "1000",
                "--speed", "100000")
    fast = run(capsys, "stream", feed, "--count", "3000", "--seed", "4", "--rate", "1000",
               "--full-speed")
    assert paced[0] == fast[0] == 0
    assert fast[1] == paced[1] and len(fast[1]) == 3000


def test_seed_gives_the_same_lines(capsys):
    first = run(capsys, "stream", "ohl", "--count", "30", *FAST)
    again = run(capsys, "stream", "ohl", "--count", "30", *FAST)
    other = run(capsys, "stream", "ohl", "--count", "30", "--seed", "3", "--speed", "1000")
    assert first == again
    assert first[1] != other[1]


@pytest.mark.quick
@pytest.mark.parametrize("argv, message", [
    (["--ptype", "NOPE"], "product type 'NOPE' refused by the quote server"),  # the server decides
    (["--products", "NOPE,ZILCH"], "unknown product(s): NOPE, ZILCH"),
    (["--products", "AAA,NOPE"], "unknown product(s): NOPE"),
])
def test_refusals_are_one_line_errors(capsys, argv, message):
    code, lines, err = run(capsys, "stream", "i020", "--count", "1", *FAST, *argv)
    assert code == exits.ERROR and lines == []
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
    assert main(["stream", "i020", "--count", "5", "--products", "AAA", "--seed", "2", "--speed", "2"]) == 0
    text = term.getvalue()
    assert "connecting to 127.0.0.1:" in text
    assert "lines/s" in text and "last product AAA" in text
    assert text.endswith(CLEAR)
    assert len(capsys.readouterr().out.splitlines()) == 5


def test_stats_summary_when_stderr_is_not_a_terminal(capsys):
    code, lines, err = run(capsys, "stream", "kbar", "--count", "3", "--products", "ZX01", "--stats", *FAST)
    assert code == 0 and len(lines) == 3
    assert err.splitlines()[-1].startswith("tickwire stream: 3 lines ")
    assert "longest silence" in err.splitlines()[-1]
    assert err.splitlines()[-1].endswith("last product ZX01")
    assert "\r" not in err


def test_stats_keep_ticking_while_no_data_comes(capsys):
    # one record in hours of market time: the status must move on without data
    code, lines, err = run(capsys, "stream", "i020", "--stats", "--rate", "0.0001", "--seed", "1",
                           "--duration", "2.5")
    assert code == 0 and lines == []
    ticks = [line for line in err.splitlines() if line.startswith("streaming  0 lines")]
    assert len(ticks) >= 1 and "quiet" in ticks[-1]


@pytest.mark.quick
@pytest.mark.parametrize("command", [[], ["stream"], ["demo"], ["sim"], ["record"]])
def test_help_has_examples_and_the_exit_statuses(capsys, command):
    with pytest.raises(SystemExit) as exc:
        main(command + ["--help"])
    assert exc.value.code == 0
    out = capsys.readouterr().out
    assert "examples:" in out
    assert exits.help_text() in out


def test_version_and_python_dash_m():
    for argv in (["-m", "tickwire", "--version"], ["-m", "tickwire.main", "--version"]):
        done = subprocess.run([sys.executable, *argv], env=child_env(), capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, f"tickwire {tickwire.__version__}\n")


@pytest.mark.quick
@pytest.mark.parametrize("argv", [
    ["stream", "i020", "--password", "secret"],     # never on the command line
    ["stream", "i999"],
    ["stream", "i020", "--count", "-1"],
    ["stream", "i020", "--port", "70000", "--host", "h", "--account", "a", "--products", "AAA"],
    ["stream", "i020", "--duration", "0"],
    ["stream", "i020", "--idle-timeout", "nan"],
    ["sim", "--port", "99999"],
    ["sim", "--api-port", "-1"],
    ["record", "--upstream", "nohostport", "--out", "x"],
    ["record", "--upstream", "127.0.0.1:65536", "--out", "x"],
    # a product type that belongs to another feed: refused before connecting
    ["stream", "i020", "--ptype", "KBAR"],
    ["stream", "f03", "--ptype", "F04"],
    # options that only apply with --host, or only without it
    ["stream", "i020", "--port", "9000"],
    ["stream", "i020", "--account", "demo"],
    ["stream", "i020", "--api-host", "api.example.test"],
    ["stream", "i020", "--host", "127.0.0.1", "--port", "9", "--products", "AAA"],
    ["stream", "i020", "--host", "127.0.0.1", "--account", "a", "--products", "AAA"],
    ["stream", "i020", "--host", "127.0.0.1", "--port", "9", "--account", "a"],
    ["stream", "i020", "--host", "127.0.0.1", "--port", "9", "--account", "a", "--products", "AAA",
     "--seed", "1"],
    ["sim", "--as-fast-as-possible"],
    ["stream", "i020", "--full-speed", "--speed", "10"],
    ["stream", "i020", "--host", "127.0.0.1", "--port", "9", "--account", "a", "--products", "AAA",
     "--full-speed"],
    ["stream", "i020", "--to", "redis://127.0.0.1:1/0", "--entries", "rows"],
])
def test_usage_errors_exit_2_with_one_line(capsys, argv):
    code, lines, err = run_any(capsys, *argv)
    assert code == exits.USAGE
    assert lines == []
    assert err.count("\n") == 1 and err.startswith(f"tickwire {argv[0]}: error: ")


def test_debug_shows_the_traceback(capsys):
    code, _, err = run_any(capsys, "stream", "i020", "--products", "NOPE", "--debug", *FAST)
    assert code == exits.ERROR
    assert "Traceback" in err and err.endswith("tickwire stream: error: unknown product(s): NOPE\n")


def test_duration_stops_the_stream_with_status_0(capsys):
    t0 = time.monotonic()
    code, lines, err = run(capsys, "stream", "i020", "--duration", "1", "--rate", "20", "--seed", "1")
    assert (code, err) == (exits.OK, "")
    assert 1.0 <= time.monotonic() - t0 < 15
    assert len(lines) >= 1
    assert_lines_of("i020", lines)


@pytest.mark.quick
def test_idle_timeout_exits_4_with_one_line(capsys):
    code, lines, err = run(capsys, "stream", "i020", "--rate", "0.0001", "--seed", "1",
                           "--idle-timeout", "0.5")
    assert (code, lines) == (exits.IDLE, [])
    assert err == "tickwire stream: error: no data for 0.5 s (--idle-timeout)\n"


# --- a remote server: the fixtures --------------------------------------------------------------

@pytest.fixture
def remote(sim_stack, monkeypatch):
    stack = sim_stack(seed=1, speed=None, limit=50, feed_delay=0.3)
    monkeypatch.setenv(PASSWORD_VAR, protocol.DEMO_PASSWORD)
    host, port = stack.address
    stack.argv = ["--host", host, "--port", str(port), "--account", protocol.DEMO_WEB_ACCOUNT]
    return stack


def test_remote_stream_with_the_account_login(capsys, remote):
    code, lines, err = run(capsys, "stream", "i020", "--products", "AAA,ZX01", "--count", "10",
                           "--api-host", "api.example.test", *remote.argv)
    assert (code, err) == (0, "")
    assert len(lines) == 10
    assert remote.quote.sessions[0].ptypes == ["I020"]
    logins = remote.api.requests_to(protocol.LOGIN_PATH)
    assert len(logins) == (1 if HAVE_ACCOUNT else 0)
    if HAVE_ACCOUNT:
        assert logins[0].form_dict["email"] == protocol.DEMO_WEB_ACCOUNT


@pytest.mark.quick
def test_server_ending_the_session_before_count_exits_3(capsys, remote):
    code, lines, err = run(capsys, "stream", "i020", "--products", "AAA", "--count", "80", *remote.argv)
    assert code == exits.SERVER_ENDED
    assert len(lines) == 50
    assert_lines_of("i020", lines)  # the module's own "disconnected" is not among the data
    assert err == "tickwire stream: error: the server ended the session after 50 of 80 lines\n"


def test_server_resetting_the_session_exits_3(capsys, remote):
    remote.quote.end = "reset"
    code, lines, err = run(capsys, "stream", "i020", "--products", "AAA", *remote.argv)
    assert code == exits.SERVER_ENDED
    assert len(lines) <= 50
    assert err.endswith(f"tickwire stream: error: the server reset the session after {len(lines)} lines\n")


def test_stream_ending_without_count_exits_0(capsys, remote):
    code, lines, err = run(capsys, "stream", "i020", "--products", "AAA", *remote.argv)
    assert (code, len(lines), err) == (exits.OK, 50, "")


def test_password_prompt_when_the_environment_has_none(capsys, remote, monkeypatch):
    monkeypatch.delenv(PASSWORD_VAR)
    prompts = []
    monkeypatch.setattr(_password, "can_prompt", lambda: True)
    monkeypatch.setattr(_password.getpass, "getpass",
                        lambda prompt: prompts.append(prompt) or protocol.DEMO_PASSWORD)
    code, lines, err = run(capsys, "stream", "i030", "--products", "00K7", "--count", "2", *remote.argv)
    assert code == 0 and len(lines) == 2
    assert prompts == [f"password for {protocol.DEMO_WEB_ACCOUNT}: "]
    assert remote.quote.sessions[0].digest == hashlib.sha512(protocol.DEMO_PASSWORD.encode()).hexdigest()
    assert lines[0].startswith("K7,")  # this feed drops the code's leading zeros


def test_no_password_and_no_terminal_is_a_usage_error(remote):
    env = child_env()
    env.pop(PASSWORD_VAR, None)
    # a new session has no controlling terminal to prompt on
    proc = spawn("stream", "i020", "--products", "AAA", *remote.argv, env=env,
                 stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        finish(proc)
    assert proc.returncode == exits.USAGE and out == ""
    assert err == (f"tickwire stream: error: no password: set {PASSWORD_VAR} "
                   "(there is no terminal to ask on)\n")


@pytest.mark.parametrize("setup, message", [
    (lambda s, m: m.setenv(PASSWORD_VAR, "wrong"), "login refused by the quote server (status 0)"),
    (lambda s, m: setattr(s.quote, "login_reply", b"zz"), "login refused by the quote server (unreadable reply)"),
    (lambda s, m: s.quote.refused_types.add("I021") or s.quote.product_types.discard("I021"),
     "product type 'I021' refused by the quote server"),
    (lambda s, m: s.quote.stop(), "cannot connect to"),
])
def test_remote_failures_are_one_line_errors(capsys, remote, monkeypatch, setup, message):
    setup(remote, monkeypatch)
    code, lines, err = run(capsys, "stream", "i021", "--products", "AAA", "--count", "2", *remote.argv)
    assert code == exits.ERROR and lines == []  # the module's own messages are not data
    *before, last = err.splitlines()
    assert last.startswith(f"tickwire stream: error: {message}")
    assert before in ([], ["連線錯誤，請重新登入"])  # the channel's own message, if any
    assert "demo-password" not in err and "wrong" not in err


def test_the_status_line_names_each_step_in_order(capsys, remote, monkeypatch):
    term = FakeTerminal()
    monkeypatch.setattr(sys, "stderr", term)
    code = main(["stream", "i020", "--products", "AAA", "--count", "3",
                 "--api-host", "api.example.test", *remote.argv])
    assert code == 0
    phases = [piece.split("  ")[0] for piece in term.getvalue().split(CLEAR) if piece]
    steps = [p for i, p in enumerate(phases) if i == 0 or p != phases[i - 1]]
    host, port = remote.address
    assert steps == ["logging in to the account API…", f"connecting to {host}:{port}…",
                     "logging in…", "streaming"], phases


@pytest.mark.parametrize("argv, what", [
    ([], "the web API for the product format table"),
    (["--api-host", "api.example.test"], "the account API"),   # its login comes first
])
def test_an_unreachable_web_api_is_one_short_line_with_a_hint(capsys, remote, monkeypatch, argv,
                                                              what):
    if argv and not HAVE_ACCOUNT:
        pytest.skip("the account module is not built")
    with socket.socket() as closed:   # a proxy address where nothing listens
        closed.bind(("127.0.0.1", 0))
        for name in ("HTTPS_PROXY", "https_proxy"):
            monkeypatch.setenv(name, f"http://127.0.0.1:{closed.getsockname()[1]}")
    code, lines, err = run(capsys, "stream", "i020", "--products", "AAA", "--count", "2",
                           *argv, *remote.argv)
    assert (code, lines) == (exits.ERROR, [])
    last = err.splitlines()[-1]
    assert re.fullmatch(rf"tickwire stream: error: cannot reach {what} \([a-z.-]+, ProxyError\); "
                        r"hint: check the proxy settings \(HTTPS_PROXY, NO_PROXY\) and "
                        r"REQUESTS_CA_BUNDLE \('tickwire sim' prints its own\)", last), last


@pytest.mark.skipif(not HAVE_ACCOUNT, reason="the account module is not built")
def test_account_refusal_is_a_one_line_error(capsys, remote):
    remote.api.accounts.clear()
    code, lines, err = run(capsys, "stream", "i020", "--products", "AAA", "--count", "2",
                           "--api-host", "api.example.test", *remote.argv)
    assert (code, lines) == (1, [])
    assert err.startswith("tickwire stream: error: login refused by the account service")
    assert remote.quote.sessions == []  # the quote server is not tried


# --- a simulator started apart: every feed, pipes, Ctrl-C, SIGTERM ----------------------------------

def read_sim_banner(proc):
    lines = []
    while not (lines and lines[-1].startswith("export REQUESTS_CA_BUNDLE=")):
        line = proc.stdout.readline()
        assert line, "tickwire sim ended early: " + proc.stderr.read()
        lines.append(line.rstrip("\n"))
    host, port = next(l for l in lines if l.startswith("quote server:")).split()[2:4]
    exports = dict(l[len("export "):].split("=", 1) for l in lines if l.startswith("export "))
    return host, port, exports


@pytest.fixture(scope="module")
def sim_process():
    proc = spawn("sim", "--seed", "4", "--speed", "200", "--rate", "50", "--duration", "120")
    try:
        yield read_sim_banner(proc)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == exits.INTERRUPTED
        assert proc.stderr.read().startswith("tickwire sim: interrupted after ")
    finally:
        finish(proc)


@pytest.mark.parametrize("feed", feeds.NAMES)
def test_every_feed_from_tickwire_sim(capsys, monkeypatch, sim_process, feed):
    host, port, exports = sim_process
    for name, value in exports.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("https_proxy", exports["HTTPS_PROXY"])
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.setenv(PASSWORD_VAR, protocol.DEMO_PASSWORD)
    code, lines, err = run(capsys, "stream", feed, "--host", host, "--port", port, "--account", "demo",
                           "--products", ",".join(MARKET_CATALOGUE), "--count", "12",
                           "--api-host", protocol.DEFAULT_API_HOST)
    assert (code, err) == (0, "")
    assert len(lines) == 12
    assert_lines_of(feed, lines)


def test_reader_closing_the_pipe_ends_quietly():
    proc = spawn("stream", "i020", "--speed", "1000")
    try:
        assert proc.stdout.readline() and proc.stdout.readline()
        proc.stdout.close()  # what `| head -2` does
        assert proc.wait(timeout=30) == 0
        assert proc.stderr.read() == ""
    finally:
        finish(proc)


@pytest.mark.quick
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_and_sigterm_print_a_summary_and_exit_130(sig):
    proc = spawn("stream", "i080", "--rate", "5")
    try:
        assert proc.stdout.readline()
        proc.send_signal(sig)
        assert proc.wait(timeout=30) == exits.INTERRUPTED
        err = proc.stderr.read()
        assert err.startswith("tickwire stream: interrupted: ") and err.count("\n") == 1
    finally:
        finish(proc)


@pytest.mark.parametrize("argv", [["sim"], ["stream", "i020", "--rate", "5"]])
def test_sigterm_leaves_no_temporary_folder(tmp_path, argv):
    proc = spawn(*argv, env=child_env(TMPDIR=str(tmp_path)))
    try:
        if argv[0] == "sim":
            read_sim_banner(proc)
        else:
            assert proc.stdout.readline()
        assert list(tmp_path.glob("tickwire-webapi-*"))  # the CA of the web API stand-in
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == exits.INTERRUPTED
        assert proc.stderr.read().count("\n") == 1
    finally:
        finish(proc)
    assert list(tmp_path.glob("tickwire-webapi-*")) == []


def test_sim_on_a_busy_api_port_is_a_one_line_error(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        proc = spawn("sim", "--api-port", str(busy.getsockname()[1]), "--duration", "30",
                     env=child_env(TMPDIR=str(tmp_path)))
        try:
            out, err = proc.communicate(timeout=60)
        finally:
            finish(proc)
    assert proc.returncode == exits.ERROR and out == ""
    assert err.startswith("tickwire sim: error: cannot listen on port ") and err.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


# --- a terminal: status text never inside a data line ----------------------------------------------

STATUS_PREFIXES = ("starting", "connecting", "logging in", "subscribing", "streaming")


def run_on_pty(*args, timeout=60.0):
    """Run tickwire with stdout and stderr on one pseudo-terminal; its exit status and output."""
    master, slave = os.openpty()
    proc = children.popen([sys.executable, "-m", "tickwire", *args], env=child_env(),
                          stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the child closed its end
                break
            if not data:
                break
            chunks.append(data)
        code = proc.wait(timeout=10)
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return code, b"".join(chunks).decode("utf-8")


@pytest.mark.parametrize("argv, feed, count", [
    (["stream", "i020", "--count", "40", "--rate", "20", "--speed", "2", "--seed", "5"], "i020", 40),
    (["demo", "--rate", "10", "--speed", "2", "--seed", "5"], "i080", 20),
])
def test_no_status_text_inside_data_lines_on_a_terminal(argv, feed, count):
    code, text = run_on_pty(*argv)
    assert code == 0
    pieces = [p for p in re.split(r"[\r\n]+", text.replace(CLEAR, "\n")) if p]
    status = [p for p in pieces if p.startswith(STATUS_PREFIXES)]
    data = [p for p in pieces if not p.startswith(STATUS_PREFIXES)]
    assert any("lines/s" in p for p in status)  # the status line was drawn
    assert len(data) == count, data
    assert not any("lines/s" in p or "last product" in p for p in data)
    assert_lines_of(feed, data)
