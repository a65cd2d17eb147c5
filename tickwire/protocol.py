"""Facts of the service's wire protocol and endpoints, and the accounts of the bundled simulator.

The native modules carry their own copies of the wire facts (they are built from C++); the Python
tooling (the stand-ins, the command line, captures) reads them from here.
"""
from __future__ import annotations

from typing import Dict, Mapping

# -- quote server: the exchange on one TCP connection --------------------------------------------

#: bytes of the big-endian sequence number that opens every feed and subscription record
SEQ_SIZE = 2
#: bytes of the space-padded product code of a subscription record
CODE_SIZE = 10
SUBSCRIPTION_RECORD_SIZE = SEQ_SIZE + CODE_SIZE
#: what the client sends after its subscription records
SUBSCRIPTION_END = b"end"
#: hex characters of the SHA-512 password digest of the login line
DIGEST_HEX_SIZE = 128
#: the server's one-byte answers to a login or a product type
ACCEPTED = b"1"
REFUSED = b"0"

# -- the service's web API (HTTPS) ---------------------------------------------------------------

#: the web API host the modules are built with by default (build setting TICKWIRE_API_HOST)
DEFAULT_API_HOST = "api.quote-service.test"

FORMAT_PATH = "/api/orvane_1/orvane/format.php"        # product format table
MYIP_PATH = "/assets/api/vorin/getmyip.php"             # public address
LOGIN_PATH = "/api/orvane/quorvel_login.php"
ONLINE_CHECK_PATH = "/api/orvane/OnlineCheck.php"
VERSION_PATH = "/api/orvane_1/version.php"
QUOTA_PATH = "/api/orvane/getNowcanQuote.php"
PERMISSION_PATH = "/api/orvane/quorvel_check.php"
LOGOUT_PATH = "/api/quorvel/20190409/quorvel_logout.php"

# -- the bundled simulator's accounts ------------------------------------------------------------

#: quote server account of the simulator
DEMO_ACCOUNT = "demo"
#: the same test account as the account web API knows it
DEMO_WEB_ACCOUNT = "demo@example.test"
DEMO_PASSWORD = "demo-password"

#: {account: password} of the simulator's quote server
DEMO_QUOTE_ACCOUNTS: Mapping[str, str] = {DEMO_ACCOUNT: DEMO_PASSWORD}
#: {email: password} of the simulator's account web API
DEMO_WEB_ACCOUNTS: Mapping[str, str] = {DEMO_WEB_ACCOUNT: DEMO_PASSWORD}


def demo_accounts() -> Dict[str, str]:
    """Both spellings of the test account: the simulator stack accepts either on both services."""
    return {**DEMO_QUOTE_ACCOUNTS, **DEMO_WEB_ACCOUNTS}
