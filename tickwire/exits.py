"""Exit statuses of the ``tickwire`` command: one table, never a number reused."""
from __future__ import annotations

OK = 0            # done: count or duration reached, or the stream ended normally
ERROR = 1         # connection, login, product type or product refused; a file that cannot be
                  # written; an existing capture or export without --force; a dataset that
                  # another process writes
USAGE = 2         # usage error
SERVER_ENDED = 3  # the server ended the session before --count was reached, or reset it
IDLE = 4          # --idle-timeout: no data for that long
DAMAGED = 5       # damaged capture: the intact part was replayed or exported, then a warning
RETRIES = 6       # stream --reconnect: --max-retries consecutive attempts failed
INTERRUPTED = 130 # Ctrl-C or SIGTERM, after a one-line summary

TABLE = (
    (OK, "done: count or duration reached, or the stream ended normally"),
    (ERROR, "an error: connection, login, product type or product refused, a file that cannot "
            "be written, an existing capture or export without --force, a dataset that another "
            "process writes"),
    (USAGE, "usage error"),
    (SERVER_ENDED, "the server ended the session before --count was reached, or reset it"),
    (IDLE, "idle timeout"),
    (DAMAGED, "damaged capture: the intact part was replayed or exported, then a warning"),
    (RETRIES, "retries exhausted: --max-retries consecutive reconnection attempts failed"),
    (INTERRUPTED, "Ctrl-C, or SIGTERM, with a one-line summary"),
)


def help_text() -> str:
    """The table as ``--help`` shows it."""
    return "exit status:\n" + "\n".join(f"  {code:<4} {meaning}" for code, meaning in TABLE)
