"""The library's own in-memory DuckDB database, for work that reads no data of a model: parsing statement text,
serving buffered results, reading a duration.

Every DuckDB database starts a pool of worker threads, each with its stack and allocator arena; under an
address-space cap (`ulimit -v`) one more pool can abort a process that ran before ("cannot allocate memory for
thread-local data"). This database does small work one statement at a time, so it runs on one thread and starts no
pool; it is opened at its first use and shared by the whole process, each user taking a cursor of its own.
"""

from __future__ import annotations

import threading
from typing import Any

# One thread: the calling one. DuckDB starts no worker for a database of one thread.
_SETTINGS = {"threads": 1}

_DATABASE: dict[str, Any] = {"con": None}
_LOCK = threading.Lock()


def private_cursor() -> Any:
    """A new connection (cursor) to the library's own database; the caller closes it or lets it go."""
    import duckdb

    with _LOCK:
        if _DATABASE["con"] is None:
            _DATABASE["con"] = duckdb.connect(":memory:", config=dict(_SETTINGS))
        return _DATABASE["con"].cursor()
