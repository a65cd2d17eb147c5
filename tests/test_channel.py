"""The quote channel's connection, login, status commands and product subscription."""
from __future__ import annotations

import hashlib
import re
import socket

import pytest
import requests

import channel
from samples import first
from test_feeds_helpers import subscribe as subscribe_on_the_wire
from tickwire.protocol import FORMAT_PATH

LOGIN_FAILED = "連線錯誤，請重新登入\n"
ACCOUNT, PASSWORD = "demo", "demo-password"


def connect(server, acc=ACCOUNT, pwd=PASSWORD):
    host, port = server.address
    return channel.Channel(host, port, acc, pwd)


class RecordingSocket(socket.socket):
    """The channel's own socket, taken over so that a test sees each write as it was made."""

    def __init__(self, original: socket.socket):
        super().__init__(fileno=original.detach())
        self.writes = []

    def sendall(self, data, *args):
        self.writes.append(bytes(data))
        return super().sendall(data, *args)


@pytest.fixture
def logged_in(quote_server):
    server = quote_server()
    ch = connect(server)
    assert ch.rtn_status == 1
    yield server, ch
    ch.close()


def test_module_defines_its_classes_and_the_methods_in_order():
    # the two classes of a host script, then the batch types the typed readers return
    assert [n for n in vars(channel) if not n.startswith("_")] == ["Format", "Channel", "BatchSource",
                                                                   "Batch"]
    names = [n for n in vars(channel.Channel) if not n.startswith("__") or n == "__init__"]
    assert names[:4] == ["__init__", "close", "get_status", "set_product_info"]


# --- login ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("reply, status", [
    (b"1", 1),
    (b"1\x00\x00", 1),
    (b"\x001", 1),
    (b"01", 1),
    (b" 1", 1),
    (b"1\n", 1),
    (b"1 and more bytes", 1),
    (b"12", 12),
    (b"-1", -1),
    (b"0", 0),
])
def test_login_reply_sets_status(quote_server, capsys, reply, status):
    ch = connect(quote_server(login_reply=reply))
    assert ch.rtn_status == status
    assert capsys.readouterr().out == ""
    ch.close()


@pytest.mark.parametrize("reply", [b"", b"\x00\x00", b"ok", b"\xff1"])
def test_unreadable_login_reply_prints_message_and_leaves_status_unset(quote_server, capsys, reply):
    ch = connect(quote_server(login_reply=reply))
    assert capsys.readouterr().out == LOGIN_FAILED
    with pytest.raises(AttributeError, match="rtn_status"):
        ch.rtn_status
    for call in (lambda: ch.get_status("STATUS"), lambda: ch.set_product_info("I020", ["AAA"])):
        with pytest.raises(AttributeError, match="rtn_status"):
            call()
    ch.close()


@pytest.mark.parametrize("acc, pwd, account_text", [
    ("demo", "demo-password", "demo"),
    (1234, "pässwörd", "1234"),
])
def test_login_line_is_account_space_sha512(quote_server, acc, pwd, account_text):
    server = quote_server(accounts={account_text: pwd})
    ch = connect(server, acc, pwd)
    line = server.sessions[0].login_line
    assert line == f"{account_text} {hashlib.sha512(pwd.encode('utf-8')).hexdigest()}".encode()
    assert len(line) == len(account_text) + 1 + 128
    assert ch.rtn_status == 1
    ch.close()


def test_wrong_password_is_refused(quote_server):
    ch = connect(quote_server(), pwd="wrong")
    assert ch.rtn_status == 0
    ch.close()


def test_socket_is_a_tuned_blocking_ipv4_stream(logged_in):
    _, ch = logged_in
    s = ch.s
    assert isinstance(s, socket.socket)
    assert (s.family, s.type, s.gettimeout()) == (socket.AF_INET, socket.SOCK_STREAM, None)
    options = {
        (socket.IPPROTO_TCP, socket.TCP_NODELAY): 1,
        (socket.SOL_SOCKET, socket.SO_KEEPALIVE): 1,
        (socket.IPPROTO_TCP, socket.TCP_KEEPIDLE): 1,
        (socket.IPPROTO_TCP, socket.TCP_KEEPINTVL): 3,
        (socket.IPPROTO_TCP, socket.TCP_KEEPCNT): 5,
    }
    assert {key: s.getsockopt(*key) for key in options} == options
    assert not hasattr(ch, "products")


def test_connection_refused_raises_and_bad_arguments_fail_before_connecting():
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    with pytest.raises(ConnectionRefusedError):
        channel.Channel("127.0.0.1", port, "demo", "x")
    with pytest.raises(TypeError):
        channel.Channel("127.0.0.1", port, "demo", b"not text")


# --- the channel's own messages ----------------------------------------------------------------------

I020_RECORD = first("i020").record
I020_LINE = first("i020").line
DISCONNECTED = "disconnected"


def hooked_channel(server, how, hook):
    """A channel whose messages go to ``hook``, given the way ``how`` names."""
    host, port = server.address
    if how == "keyword":
        return channel.Channel(host, port, ACCOUNT, PASSWORD, on_message=hook)
    if how == "subclass":
        class Hooked(channel.Channel):
            def on_message(self, text):
                hook(text)
        return Hooked(host, port, ACCOUNT, PASSWORD)
    assert how == "attribute"
    ch = channel.Channel(host, port, ACCOUNT, PASSWORD)
    ch.on_message = hook
    return ch


def stream_to_the_end(ch):
    subscribe_on_the_wire(ch)
    try:
        return list(ch.i020())
    finally:
        ch.close()


@pytest.mark.parametrize("unset", ["never set", "set to None", "deleted"])
def test_without_a_hook_disconnected_is_printed(quote_server, capfd, unset):
    server = quote_server(feed=[I020_RECORD], end="marker")
    ch = connect(server)
    assert ch.on_message is None and channel.Channel.on_message is None
    if unset == "set to None":
        ch.on_message = None
    elif unset == "deleted":
        ch.on_message = print
        del ch.on_message
    assert stream_to_the_end(ch) == [I020_LINE]
    assert capfd.readouterr() == (DISCONNECTED + "\n", "")


@pytest.mark.parametrize("how", ["keyword", "attribute", "subclass"])
def test_a_hook_receives_disconnected_and_nothing_is_printed(quote_server, capfd, how):
    said = []
    server = quote_server(feed=[I020_RECORD], end="marker")
    ch = hooked_channel(server, how, said.append)
    assert stream_to_the_end(ch) == [I020_LINE]
    assert said == [DISCONNECTED]
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("how", ["keyword", "subclass"])
def test_a_hook_given_on_construction_receives_the_login_failure(quote_server, capfd, how):
    said = []
    ch = hooked_channel(quote_server(login_reply=b"ok"), how, said.append)
    assert said == [LOGIN_FAILED.rstrip("\n")] and not hasattr(ch, "rtn_status")
    assert capfd.readouterr() == ("", "")
    ch.close()


class HookFailed(Exception):
    pass


def failing_hook(text):
    raise HookFailed(text)


def test_a_failing_hook_ends_the_stream_with_its_error(quote_server, capfd):
    server = quote_server(feed=[I020_RECORD], end="marker")
    ch = hooked_channel(server, "attribute", failing_hook)
    subscribe_on_the_wire(ch)
    lines = ch.i020()
    assert next(lines) == I020_LINE
    with pytest.raises(HookFailed, match=DISCONNECTED):
        next(lines)
    with pytest.raises(StopIteration):  # ended, as a host generator is after raising
        next(lines)
    ch.close()
    assert capfd.readouterr() == ("", "")


def test_a_failing_hook_fails_the_constructor(quote_server):
    with pytest.raises(HookFailed, match=LOGIN_FAILED.rstrip("\n")):
        hooked_channel(quote_server(login_reply=b"ok"), "keyword", failing_hook)


# --- status commands and the four states ------------------------------------------------------------

def test_get_status_passes_command_and_reply_through(quote_server):
    server = quote_server(commands={"STATUS": "市場 open", "BAD": b"\xe5\xb8"})
    ch = connect(server)
    assert ch.get_status("STATUS") == "市場 open"
    with pytest.raises(UnicodeDecodeError):
        ch.get_status("BAD")
    assert server.sessions[0].commands == ["STATUS", "BAD"]
    ch.close()


def test_get_status_on_a_closed_connection_reads_empty_text(quote_server):
    ch = connect(quote_server(commands={"BYE": b""}))
    assert ch.get_status("BYE") == ""
    ch.close()


def test_refused_channel_does_nothing_on_the_socket(quote_server):
    server = quote_server(login_reply=b"0")
    ch = connect(server)
    assert ch.get_status("STATUS") is None
    assert ch.set_product_info("I020", ["AAA"]) is None
    ch.close()
    server.wait_finished(0)
    session = server.sessions[0]
    assert session.commands == [] and session.ptypes == []
    assert not hasattr(ch, "products")


def test_closed_channel_raises_socket_error_and_keeps_its_state(logged_in):
    _, ch = logged_in
    ch.close()
    assert ch.s.fileno() == -1 and ch.rtn_status == 1
    with pytest.raises(OSError):
        ch.get_status("STATUS")
    with pytest.raises(OSError):
        ch.set_product_info("I020", ["AAA"])


# --- subscription -----------------------------------------------------------------------------------

def subscribe(server, ch, ptype="I020", products=("AAA",)):
    ch.s = RecordingSocket(ch.s)
    ch.set_product_info(ptype, list(products))
    return ch.s.writes


def test_subscription_exchange_form_table_and_records(logged_in, web_api):
    server, ch = logged_in
    web_api.set_reply(FORMAT_PATH, "ABC,2,1|DE,0,258")
    writes = subscribe(server, ch, "I080", ["ABC", "DE"])

    (request,) = web_api.requests
    assert (request.method, request.host, request.path) == ("POST", "api.quote-service.test", FORMAT_PATH)
    assert request.form == [("product", "ABC|DE")]
    assert list(ch.products) == [1, 258]
    assert [(f.product, f.divisor) for f in ch.products.values()] == [("ABC", 2), ("DE", 0)]
    assert isinstance(ch.products[1], channel.Format)
    assert writes == [b"I080", b"\x00\x01ABC       \x01\x02DE        ", b"end"]
    server.wait_subscribed(0)
    assert server.sessions[0].records == [(1, "ABC"), (258, "DE")]


@pytest.mark.parametrize("count, batch_sizes", [
    (120, [1440]),
    (121, [1440, 12]),
    (240, [1440, 1440]),
])
def test_records_go_out_in_batches_of_120(logged_in, web_api, count, batch_sizes):
    server, ch = logged_in
    codes = [f"P{n:04d}" for n in range(count)]
    web_api.set_reply(FORMAT_PATH, "|".join(f"{code},2,{n + 1}" for n, code in enumerate(codes)))
    writes = subscribe(server, ch, "I020", codes)
    assert [len(w) for w in writes[1:-1]] == batch_sizes
    assert writes[-1] == b"end"
    server.wait_subscribed(0)
    assert [code for _, code in server.sessions[0].records] == codes


def test_empty_product_list_sends_an_empty_field(logged_in, web_api):
    server, ch = logged_in
    web_api.set_reply(FORMAT_PATH, "AAA,0,1")
    subscribe(server, ch, "I020", [])
    assert web_api.requests[0].form == [("product", "")]


@pytest.mark.parametrize("table, expected, record", [
    # a repeated sequence number keeps its first place and takes the later values
    ("A,1,5|B,2,6|C,3,5", [(5, "C", 3), (6, "B", 2)], None),
    # numbers may carry a sign and white space; a code keeps its spaces
    (" AB ,\t2 , +7\n,extra", [(7, " AB ", 2)], b"\x00\x07 AB       "),
    # a long code is never cut
    ("ABCDEFGHIJK,0,1", [(1, "ABCDEFGHIJK", 0)], b"\x00\x01ABCDEFGHIJK"),
])
def test_format_table_rows(logged_in, web_api, table, expected, record):
    server, ch = logged_in
    web_api.set_reply(FORMAT_PATH, table)
    writes = subscribe(server, ch)
    assert [(seq, f.product, f.divisor) for seq, f in ch.products.items()] == expected
    if record is not None:
        assert writes[1] == record


def test_a_new_subscription_replaces_the_table(logged_in, web_api):
    server, ch = logged_in
    web_api.set_reply(FORMAT_PATH, "A,1,5")
    ch.set_product_info("I020", ["A"])
    first = ch.products
    web_api.set_reply(FORMAT_PATH, "B,2,6")
    ch.set_product_info("I020", ["B"])
    assert list(ch.products) == [6] and first is not ch.products


@pytest.mark.parametrize("answer", [b"0", b"1\n", b""])
def test_refused_product_type_makes_no_web_request(quote_server, web_api, answer):
    server = quote_server(ptype_reply=answer)
    ch = connect(server)
    ch.products = before = {9: channel.Format(0, "OLD")}
    writes = subscribe(server, ch, "I020", ["AAA"])
    assert writes == [b"I020"]
    assert web_api.requests == [] and ch.products is before
    ch.close()


@pytest.mark.parametrize("table, exception, kept", [
    ("A,1,5|B,2,6|", ValueError, [5, 6]),          # the empty last row
    ("", ValueError, []),                            # an empty body
    ("A,1,5|B,x,6", ValueError, [5]),                # an exponent that is not an integer
    ("A,1,5|B,2", ValueError, [5]),                  # two fields only
])
def test_unreadable_format_table_sends_no_record(logged_in, web_api, table, exception, kept):
    server, ch = logged_in
    web_api.set_reply(FORMAT_PATH, table)
    ch.s = RecordingSocket(ch.s)
    with pytest.raises(exception):
        ch.set_product_info("I020", ["A", "B"])
    assert list(ch.products) == kept
    assert ch.s.writes == [b"I020"]


def test_sequence_number_out_of_range_stops_before_end(logged_in, web_api):
    server, ch = logged_in
    rows = [f"P{n},0,{n + 1}" for n in range(120)] + ["BIG,0,65536"]
    web_api.set_reply(FORMAT_PATH, "|".join(rows))
    ch.s = RecordingSocket(ch.s)
    with pytest.raises(ValueError, match="65536"):
        ch.set_product_info("I020", ["P"])
    assert [len(w) for w in ch.s.writes] == [4, 1440]   # one full batch went out; no "end"


def test_non_text_product_fails_after_the_table_was_emptied(logged_in, web_api):
    server, ch = logged_in
    ch.products = {1: channel.Format(0, "OLD")}
    with pytest.raises(TypeError):
        ch.set_product_info("I020", ["AAA", 5])
    assert ch.products == {} and web_api.requests == []


def test_untrusted_web_api_fails_the_subscription(logged_in, web_api):
    server, ch = logged_in
    web_api.untrusted = True
    with pytest.raises(requests.exceptions.SSLError):
        ch.set_product_info("I020", ["AAA"])
    assert ch.products == {}


def test_acknowledgment_first_byte_must_be_text(quote_server, web_api):
    ch = connect(quote_server(ack=b"\xff"))
    with pytest.raises(UnicodeDecodeError):
        ch.set_product_info("I020", ["AAA"])
    assert list(ch.products) == [1]
    ch.close()


def test_format_is_a_plain_record():
    fmt = channel.Format(2, "ABC")
    assert (fmt.divisor, fmt.product) == (2, "ABC")


@pytest.mark.parametrize("asked, named", [
    (["NOPE"], "product 'NOPE'"),
    (["NOPE", "AAA", "QX99"], "products 'NOPE', 'QX99'"),
])
def test_products_the_service_has_no_format_for_are_named(logged_in, web_api, asked, named):
    server, ch = logged_in
    if len(asked) > 1:  # a table of the known product, then the empty row of a trailing "|"
        web_api.set_reply(FORMAT_PATH, "AAA,2,1|")
    with pytest.raises(ValueError, match=r"^the service has no format for " + re.escape(named) + " "):
        ch.set_product_info("I020", asked)
    assert list(ch.products) == ([1] if len(asked) > 1 else [])


def test_a_reply_that_is_no_table_is_quoted_briefly(logged_in, web_api):
    server, ch = logged_in
    web_api.set_reply(FORMAT_PATH, "x" * 100_000)
    with pytest.raises(ValueError, match=r"row 1 has fewer than three fields: 'x{80}'\.\.\.$"):
        ch.set_product_info("I020", ["AAA"])
