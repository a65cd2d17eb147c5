"""The online check: single check with its retries, the heartbeat, what ends it (F4: only
ordinary failures are swallowed), Ctrl-C, and a heartbeat thread beside a channel stream."""
from __future__ import annotations

import contextlib
import io
import signal
import threading
import time

import pytest
import requests

import account
from test_account_helpers import ACCOUNT, API_HOST, PASSWORD, Pauses, Stop, replace_pause, wait_until
from samples import first
from tickwire.sim.web_api import ONLINE_CHECK_PATH


@pytest.fixture
def login(web_api):
    return account.Login(ACCOUNT, PASSWORD, API_HOST)


@pytest.fixture
def pauses(monkeypatch):
    """Replaces the pause on this thread with a recorder (see Pauses)."""
    def install(**options):
        p = Pauses(**options)
        replace_pause(monkeypatch, p)
        return p
    return install


def checks(web_api):
    return [(r.host, r.form) for r in web_api.requests_to(ONLINE_CHECK_PATH)]


@pytest.mark.parametrize("check", [0, 0.0, False])           # all equal to 0
@pytest.mark.parametrize("reply, text", [
    ("1", "1"),
    ("  online\r\n", "  online\r\n"),
    ((500, "<html>error</html>"), "<html>error</html>"),     # an error page is a reply too
    ("", ""),
])
def test_a_single_check_stores_the_first_reply(web_api, login, pauses, check, reply, text):
    pauses(stop_at=1)  # a pause would raise Stop
    web_api.set_reply(ONLINE_CHECK_PATH, reply)
    assert login.check_login_status("key-1", check) is None
    assert login.check_time == text
    assert checks(web_api) == [(API_HOST, [("UserKey", "key-1")])]


class FlakyCheck:
    """A `check` whose comparison fails the first time, then equals 0."""

    def __init__(self):
        self.calls = 0

    def __eq__(self, other):
        self.calls += 1
        if self.calls == 1:
            raise ArithmeticError("cannot compare yet")
        return other == 0


class PickyLogin(account.Login):
    """Refuses to store the first reply."""

    refused = 0

    @property
    def check_time(self):
        return self.__dict__["check_time"]

    @check_time.setter
    def check_time(self, value):
        if value and not self.refused:
            self.refused = 1
            raise AttributeError("not now")
        self.__dict__["check_time"] = value


def fail_first_post(monkeypatch, error):
    real_post = requests.post
    calls = []

    def post(*args, **kwargs):
        calls.append(args)
        if len(calls) == 1:
            raise error
        return real_post(*args, **kwargs)
    monkeypatch.setattr(requests, "post", post)


class Unreadable:
    @property
    def text(self):
        raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")


def setup_untrusted(web_api, login, monkeypatch):
    web_api.untrusted = True
    return login, 0, lambda: setattr(web_api, "untrusted", False), 1


def setup_bad_port(web_api, login, monkeypatch):
    login.ip = API_HOST + ":port"
    return login, 0, lambda: setattr(login, "ip", API_HOST), 1


def setup_post_error(error_type, *args):
    # the instance is made per test: a raised exception keeps the test's frame in its traceback
    def setup(web_api, login, monkeypatch):
        fail_first_post(monkeypatch, error_type(*args))
        return login, 0, lambda: None, 1
    setup.__name__ = "setup_post_raises_" + error_type.__name__
    return setup


def setup_unreadable_reply(web_api, login, monkeypatch):
    real_post = requests.post
    replies = iter([Unreadable()])
    monkeypatch.setattr(requests, "post", lambda *a, **k: next(replies, None) or real_post(*a, **k))
    return login, 0, lambda: None, 1


def setup_flaky_check(web_api, login, monkeypatch):
    return login, FlakyCheck(), lambda: None, 2


def setup_refused_store(web_api, login, monkeypatch):
    return PickyLogin(ACCOUNT, PASSWORD, API_HOST), 0, lambda: None, 2


@pytest.mark.parametrize("setup", [
    setup_untrusted,
    setup_bad_port,
    setup_post_error(requests.exceptions.ConnectionError, "refused"),
    setup_post_error(requests.exceptions.Timeout, "slow"),
    setup_post_error(OSError, "network is unreachable"),
    setup_post_error(type("OwnError", (Exception,), {}), "a failure of the host's own"),
    setup_unreadable_reply,
    setup_flaky_check,
    setup_refused_store,
], ids=lambda s: s.__name__)
def test_a_failed_cycle_is_swallowed_and_retried_after_three_seconds(web_api, login, pauses,
                                                                      monkeypatch, setup):
    login, check, fix, answered = setup(web_api, login, monkeypatch)
    p = pauses(stop_at=2, on_pause=lambda n: fix())
    assert login.check_login_status("key-1", check) is None
    assert p.durations == [3]
    assert login.check_time == "1"
    assert len(checks(web_api)) == answered


def test_a_failed_request_is_retried_after_a_real_pause(web_api, login):
    web_api.untrusted = True
    trusted_again = threading.Thread(
        target=lambda: wait_until(lambda: web_api.tls_errors) and setattr(web_api, "untrusted", False),
        daemon=True)
    trusted_again.start()
    login.check_login_status("key-1", 0)
    trusted_again.join()
    assert login.check_time == "1"
    assert len(web_api.tls_errors) == 1 and len(checks(web_api)) == 1


@pytest.mark.parametrize("check", [1, -1, "0", None, 0.5])
def test_the_heartbeat_posts_every_cycle_follows_ip_and_stores_nothing(web_api, login, pauses, check):
    web_api.set_reply(ONLINE_CHECK_PATH, lambda r: (200, "1") if len(checks(web_api)) % 2 else (500, "x"))
    p = pauses(stop_at=3, on_pause=lambda n: n == 1 and setattr(login, "ip", "other.example.test"))
    with pytest.raises(Stop):
        login.check_login_status("key-1", check)
    assert p.durations == [3, 3, 3]
    assert checks(web_api) == [(API_HOST, [("UserKey", "key-1")])] + \
        [("other.example.test", [("UserKey", "key-1")])] * 2
    assert login.check_time == ""


class OwnBaseError(BaseException):
    pass


@pytest.mark.parametrize("check", [0, 1])
@pytest.mark.parametrize("where", ["request", "pause"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, OwnBaseError])
def test_interrupts_and_exits_are_never_swallowed(web_api, login, monkeypatch, check, where, error):
    pauses = []

    def sleep(seconds):
        pauses.append(seconds)
        raise error() if where == "pause" else Stop()  # a pause here means it was swallowed
    replace_pause(monkeypatch, sleep)
    if where == "request":
        fail_first_post(monkeypatch, error())
    else:
        web_api.untrusted = True  # every request fails, so a single check pauses too
    with pytest.raises(error):
        login.check_login_status("key-1", check)
    assert pauses == ([] if where == "request" else [3])
    assert login.check_time == ""


class BadText:
    def __str__(self):
        raise LookupError("no text form")


@pytest.mark.parametrize("check", [0, 1])
@pytest.mark.parametrize("ip, user, error", [
    (None, "key-1", TypeError),     # "https://" + ip
    (8443, "key-1", TypeError),
    (API_HOST, BadText(), LookupError),
])
def test_building_the_request_fails_at_once(web_api, login, pauses, check, ip, user, error):
    p = pauses(stop_at=1)
    login.ip = ip
    with pytest.raises(error):
        login.check_login_status(user, check)
    assert p.durations == [] and web_api.requests == []


def test_ctrl_c_ends_a_heartbeat_on_the_main_thread(web_api, login):
    assert threading.current_thread() is threading.main_thread()
    main = threading.main_thread().ident
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt():
        wait_until(lambda: len(checks(web_api)) >= 2, timeout=30)
        signal.pthread_kill(main, signal.SIGINT)
    sender = threading.Thread(target=interrupt, daemon=True)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            login.check_login_status("key-1", 1)
    finally:
        sender.join()
        signal.signal(signal.SIGINT, previous)
    assert len(checks(web_api)) >= 2
    assert login.check_time == ""


# --- beside a channel stream -----------------------------------------------------------------

I020 = first("i020").record
I020_LINE = first("i020").line


def test_a_heartbeat_thread_runs_beside_a_channel_stream(web_api, quote_server, monkeypatch):
    """Each side waits on the other: the feed holds its second record back until the heartbeat
    has posted twice (so the heartbeat must get through a request and a 3-second pause while the
    main thread waits in the channel's read), and the second online check is answered only once
    the main thread has decoded the whole stream (so the stream must go on while the heartbeat
    waits in its request). A wait that holds the GIL would leave a flag False."""
    channel = pytest.importorskip("channel")
    web_api.catalogue["ABC"] = (2, 1)
    posted = lambda: len(web_api.requests_to(ONLINE_CHECK_PATH))
    stream_done, stop = threading.Event(), threading.Event()
    seen = {}

    def online_check(request):
        if posted() == 2:
            seen["stream_while_heartbeat_requests"] = stream_done.wait(30)
        return (200, "1")
    web_api.set_reply(ONLINE_CHECK_PATH, online_check)

    def feed(session):
        yield I020
        seen["heartbeat_while_stream_reads"] = wait_until(lambda: posted() >= 2, timeout=30)
        yield I020
        yield I020
    server = quote_server(feed=feed, end="marker")
    ch = channel.Channel(*server.address, "demo", "demo-password")
    ch.set_product_info("I020", ["ABC"])

    def sleep(seconds):  # ends the heartbeat at its first pause after the test is done
        if stop.is_set():
            raise Stop()
        time.sleep(seconds)
    replace_pause(monkeypatch, sleep, applies=lambda: threading.current_thread() is beat)
    login = account.Login(ACCOUNT, PASSWORD, API_HOST)
    ended = []

    def heartbeat():
        try:
            login.check_login_status("key-1", 1)
        except BaseException as e:  # noqa: BLE001 - Stop is what ends it
            ended.append(e)
    beat = threading.Thread(target=heartbeat, daemon=True)
    beat.start()
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            lines = list(ch.i020())
    finally:
        stop.set()
        stream_done.set()
        beat.join(30)
        ch.close()
    assert lines == [I020_LINE] * 3 and out.getvalue() == "disconnected\n"
    assert seen == {"heartbeat_while_stream_reads": True, "stream_while_heartbeat_requests": True}
    assert not beat.is_alive() and [type(e) for e in ended] == [Stop]
    assert posted() == 2 and login.check_time == ""
