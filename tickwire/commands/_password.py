"""The password of ``--host`` runs: from the environment, else asked for on the terminal; never
from the command line (not a command itself)."""
from __future__ import annotations

import getpass
import os

from tickwire.errors import UsageError

PASSWORD_VAR = "TICKWIRE_PASSWORD"
TTY_PATH = "/dev/tty"


def can_prompt() -> bool:
    """Whether a password can be asked for on a terminal."""
    try:
        fd = os.open(TTY_PATH, os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return False
    os.close(fd)
    return True


def read_password(account: str) -> str:
    """The password from the environment, else from a prompt on the terminal."""
    password = os.environ.get(PASSWORD_VAR)
    if password is not None:
        return password
    no_terminal = UsageError(f"no password: set {PASSWORD_VAR} (there is no terminal to ask on)")
    if not can_prompt():
        raise no_terminal
    try:
        return getpass.getpass(f"password for {account}: ")
    except EOFError:
        raise no_terminal from None
