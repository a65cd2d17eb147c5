"""``python -m tickwire``: the same as the ``tickwire`` command."""
from __future__ import annotations

import sys

from tickwire.main import main

if __name__ == "__main__":
    sys.exit(main())
