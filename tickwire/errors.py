"""Failures a user can act on: the command line shows them as one line, no traceback."""
from __future__ import annotations

from tickwire import exits


class UserError(Exception):
    """One line for the user, and the exit status it maps to."""

    def __init__(self, message: str, status: int = exits.ERROR) -> None:
        super().__init__(message)
        self.status = status


class UsageError(UserError):
    """A wrong or contradictory option: exit status 2."""

    def __init__(self, message: str) -> None:
        super().__init__(message, exits.USAGE)
