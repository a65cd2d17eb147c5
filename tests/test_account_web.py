"""Login, logout and the account queries against the HTTPS stand-in (real TLS, verification on)."""
from __future__ import annotations

import logging

import pytest
import requests
import responses
from hypothesis import given, settings, strategies as st

import account
from test_account_helpers import ACCOUNT, API_HOST, GATEWAY_HOST, PASSWORD, WEB_HOST, wait_until
from tickwire.sim.web_api import (LOGIN_PATH, LOGOUT_PATH, MYIP_PATH, ONLINE_CHECK_PATH,
                                  PERMISSION_PATH, QUOTA_PATH, VERSION_PATH)

FORM = "application/x-www-form-urlencoded"


@pytest.fixture
def login(web_api):
    return account.Login(ACCOUNT, PASSWORD, API_HOST)


def sent(web_api):
    """(method, host, port, path, form) of every request the stand-in got."""
    return [(r.method, r.host, r.connect_port, r.path, r.form) for r in web_api.requests]


def test_a_new_login_holds_its_arguments_and_makes_no_request(web_api):
    login = account.Login(ACCOUNT, PASSWORD, "api.example.test:8443")
    assert vars(login) == {"account": ACCOUNT, "password": PASSWORD, "ip": "api.example.test:8443",
                           "check_time": ""}
    assert not hasattr(login, "_Login__auth")
    assert "Login" in repr(login) and PASSWORD not in repr(login)
    assert web_api.requests == []


def test_authenticate_looks_up_the_public_address_then_logs_in(web_api):
    web_api.public_ip = "203.0.113.7 \n"   # sent on exactly as looked up
    login = account.Login(ACCOUNT, PASSWORD, "api.example.test:8443")
    assert login.Authenticate() == 1
    assert login._Login__auth == 1
    assert sent(web_api) == [
        ("GET", WEB_HOST, 443, MYIP_PATH, []),
        ("POST", "api.example.test", 8443, LOGIN_PATH,
         [("email", ACCOUNT), ("passwd", PASSWORD), ("ip", "203.0.113.7 \n")]),
    ]
    assert web_api.requests[1].header("Content-Type") == FORM
    assert all(r.query == "" and r.header("Cookie") is None for r in web_api.requests)

    # any code is kept, and each Authenticate replaces the last one
    login.password = "wrong"
    assert login.Authenticate() == 0
    assert login._Login__auth == 0


# call, (method, host, path, form), result
CALLS = {
    "check_version": (lambda l: l.check_version("user@example.test", "1.2.3"),
                      (VERSION_PATH, [("email", "user@example.test"), ("version", "1.2.3")]), None),
    "GetProductLimit": (lambda l: l.GetProductLimit("user@example.test", 5),
                        (QUOTA_PATH, [("email", "user@example.test"), ("quoteNum", "5")]), "100"),
    "GetAppPermission": (lambda l: l.GetAppPermission("chart"),
                         (PERMISSION_PATH, [("email", ACCOUNT), ("app", "chart")]), 1),
    "check_login_status": (lambda l: l.check_login_status("key-1", 0),
                           (ONLINE_CHECK_PATH, [("UserKey", "key-1")]), None),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_each_query_posts_its_form_to_the_api_host_in_ip(web_api, login, name):
    call, (path, form), result = CALLS[name]
    assert call(login) == result
    assert sent(web_api) == [("POST", API_HOST, 443, path, form)]
    assert web_api.requests[0].header("Content-Type") == FORM
    # the host is read at every call
    login.ip = "other.example.test:4443"
    call(login)
    assert sent(web_api)[1] == ("POST", "other.example.test", 4443, path, form)
    assert not hasattr(login, "_Login__auth")


@pytest.mark.parametrize("ip", [API_HOST, GATEWAY_HOST + ":8443", "127.0.0.1", None])
def test_logout_goes_to_the_gateway_host_whatever_ip_says(web_api, login, ip):
    login.ip = ip
    assert login.Logout() == 1
    assert sent(web_api) == [("POST", GATEWAY_HOST, 443, LOGOUT_PATH, [("email", ACCOUNT)])]


def test_logout_changes_no_attribute(web_api, login):
    login.Authenticate()
    login.check_login_status("key", 0)
    web_api.set_reply(LOGOUT_PATH, "5")
    before = dict(vars(login))
    assert login.Logout() == 5
    assert vars(login) == before


@pytest.mark.parametrize("call, field", [
    (lambda l: l.GetProductLimit(7, 25), [("email", "7"), ("quoteNum", "25")]),
    (lambda l: l.check_version(None, 1.5), [("email", "None"), ("version", "1.5")]),
    (lambda l: l.check_login_status(("k", 1), 0), [("UserKey", "('k', 1)")]),
    (lambda l: l.GetAppPermission("圖表 app"), [("email", ACCOUNT), ("app", "圖表 app")]),
])
def test_values_are_sent_as_their_text(web_api, login, call, field):
    call(login)
    assert web_api.requests[0].form == field


def test_the_account_given_to_the_constructor_is_sent_as_text(web_api):
    login = account.Login(12345, PASSWORD, API_HOST)
    login.GetAppPermission("chart")
    login.Logout()
    assert [r.form[0] for r in web_api.requests] == [("email", "12345")] * 2


# --- integer replies -------------------------------------------------------------------------

INT_CALLS = {
    LOGIN_PATH: lambda l: l.Authenticate(),
    PERMISSION_PATH: lambda l: l.GetAppPermission("chart"),
    LOGOUT_PATH: lambda l: l.Logout(),
}


@pytest.mark.parametrize("path", sorted(INT_CALLS))
@pytest.mark.parametrize("reply, value", [
    ("7\n", 7),
    (" -3 \t\r\n", -3),
    ("+12", 12),
    ((500, "2"), 2),                  # the status is not looked at
    ((404, "not found"), ValueError),
    ("word", ValueError),
    ("", ValueError),
    ("1.5", ValueError),
])
def test_integer_replies(web_api, login, path, reply, value):
    web_api.set_reply(path, reply)
    call = INT_CALLS[path]
    if isinstance(value, int):
        assert call(login) == value
    else:
        with pytest.raises(value, match="invalid literal for int"):
            call(login)
    # Authenticate keeps the code only when it converted; the others store nothing
    if path == LOGIN_PATH and isinstance(value, int):
        assert login._Login__auth == value
    else:
        assert not hasattr(login, "_Login__auth")


def test_a_failed_login_keeps_the_previous_code(web_api, login):
    web_api.set_reply(LOGIN_PATH, "3")
    assert login.Authenticate() == 3
    web_api.set_reply(LOGIN_PATH, "denied")
    with pytest.raises(ValueError):
        login.Authenticate()
    assert login._Login__auth == 3
    web_api.untrusted = True  # now the address lookup itself fails
    with pytest.raises(requests.exceptions.SSLError):
        login.Authenticate()
    assert login._Login__auth == 3


@settings(max_examples=200, deadline=None)
@given(st.one_of(
    st.text(alphabet=st.sampled_from("0123456789+-_ \t\n\r\x0b\x0c\u3000\u0663\uff11x.e")),
    st.integers().map(str).flatmap(lambda n: st.tuples(st.sampled_from(["", " ", "\n", "\t "]),
                                                       st.just(n), st.sampled_from(["", "\n", "\r\n"]))
                                   .map("".join)),
))
def test_integer_replies_read_as_the_host_reads_int(body):
    url = "https://" + API_HOST + PERMISSION_PATH
    login = account.Login(ACCOUNT, PASSWORD, API_HOST)
    with responses.RequestsMock() as mock:
        mock.add(responses.POST, url, body=body.encode("utf-8"), content_type="text/html; charset=utf-8")
        try:
            expected = int(body)
        except ValueError:
            with pytest.raises(ValueError):
                login.GetAppPermission("chart")
        else:
            assert login.GetAppPermission("chart") == expected


# --- text replies ----------------------------------------------------------------------------

@pytest.mark.parametrize("reply, text", [
    ("100\n", "100\n"),
    ("  剩餘 5 檔\r\n", "  剩餘 5 檔\r\n"),
    ((500, "<html>server error</html>\n"), "<html>server error</html>\n"),
    ("", ""),
])
def test_quota_reply_is_returned_as_is(web_api, login, reply, text):
    web_api.set_reply(QUOTA_PATH, reply)
    assert login.GetProductLimit(ACCOUNT, 1) == text


@pytest.mark.parametrize("reply", ["a message", (500, "error"), (404, ""), (200, b"\xff\xfe")])
def test_check_version_never_reads_the_reply(web_api, login, reply):
    web_api.set_reply(VERSION_PATH, reply)
    assert login.check_version(ACCOUNT, "1.0") is None


# --- failures --------------------------------------------------------------------------------

FAILING_CALLS = {
    "Authenticate": lambda l: l.Authenticate(),
    "Logout": lambda l: l.Logout(),
    "check_version": lambda l: l.check_version(ACCOUNT, "1.0"),
    "GetProductLimit": lambda l: l.GetProductLimit(ACCOUNT, 1),
    "GetAppPermission": lambda l: l.GetAppPermission("chart"),
}


@pytest.mark.parametrize("name", sorted(FAILING_CALLS))
def test_an_untrusted_certificate_fails_the_call(web_api, login, name):
    web_api.untrusted = True
    with pytest.raises(requests.exceptions.SSLError) as failure:
        FAILING_CALLS[name](login)
    assert web_api.requests == []
    assert wait_until(lambda: web_api.tls_errors)  # the stand-in saw the handshake refused
    assert PASSWORD not in str(failure.value)
    assert not hasattr(login, "_Login__auth")


@pytest.mark.parametrize("name", sorted(set(FAILING_CALLS) - {"Logout"}))
@pytest.mark.parametrize("ip, error", [
    (None, TypeError),            # "https://" + ip as the host language adds texts
    (443, TypeError),
    ("api.example.test:port", requests.exceptions.InvalidURL),
])
def test_a_bad_ip_fails_the_call(web_api, login, name, ip, error):
    login.ip = ip
    with pytest.raises(error):
        FAILING_CALLS[name](login)
    assert not hasattr(login, "_Login__auth")


def test_the_password_is_not_logged_printed_or_put_in_messages(web_api, caplog, capfd):
    secret = "s3cret-Pässwörd"
    login = account.Login(ACCOUNT, secret, API_HOST)
    caplog.set_level(logging.DEBUG)
    messages = []
    web_api.accounts[ACCOUNT] = secret
    assert login.Authenticate() == 1
    for reply, error in [("denied", ValueError), ((500, ""), ValueError)]:
        web_api.set_reply(LOGIN_PATH, reply)
        with pytest.raises(error) as failure:
            login.Authenticate()
        messages.append(str(failure.value))
    web_api.untrusted = True
    with pytest.raises(requests.exceptions.SSLError) as failure:
        login.Authenticate()
    messages.append(str(failure.value))
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    logged = [r.getMessage() for r in caplog.records]
    assert logged  # requests' own debug lines are there...
    for text in messages + logged:  # ...and none of them carries the password
        assert secret not in text and "s3cret" not in text
    assert [k for k, v in vars(login).items() if v == secret] == ["password"]
