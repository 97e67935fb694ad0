"""Keeping a statement's result readable, exactly as far as its caller has not read it, across later statements.

DuckDB's `execute` returns the connection, and the next statement on it replaces a result the caller has not
finished reading. The proxy hands the caller a `_LiveResult`; before any later statement it buffers what is left
of that result (`_BufferedResult`), so the caller still reads every row it has not read, in order.
"""

import weakref

# The row-wise reads: after one of them the connection holds the rest of the current chunk on the Python side,
# which only further row-wise reads return (its columnar reads start at the next chunk).
_ROW_READS = frozenset({"fetchone", "fetchmany", "fetchall"})


class _UnreadResultGuard:
    """Keeps a statement's result readable while the proxy runs follow-up statements after it.

    The first follow-up statement buffers the result instead of replacing it. The caller gets a
    `_LiveResult`, which reads under the statement lock, so that a statement of another thread cannot
    hand it that thread's rows.
    """

    def __init__(self, proxy, result):
        self._proxy = proxy
        self._result = result
        self._live = _LiveResult(proxy, result) if result is proxy.__dict__.get("_con") else None

    def __enter__(self):
        if self._live is not None:
            self._live.make_current()
        return self

    def __exit__(self, *exc_info):
        return False

    def result(self):
        return self._live if self._live is not None else self._result


class _LiveResult:
    """The result of one statement run through the proxy, read while holding its statement lock.

    Until another statement runs it reads straight off the connection; the proxy buffers it
    (`buffer`) before any later statement, of this thread or another, replaces it there.
    """

    # Reads that return an object still reading from the connection later: served from a buffer.
    _DEFERRED_READS = frozenset({"fetch_record_batch", "to_arrow_reader", "pl"})

    def __init__(self, proxy, con):
        self._proxy = proxy
        self._con = con
        self._buffered = None
        self._read_by_rows = False

    def make_current(self):
        self._proxy.__dict__["_live_result"] = weakref.ref(self)

    def buffer(self):
        """Read what is left of the result off the connection (the caller holds the statement lock)."""
        if self._buffered is None:
            self._buffered = _BufferedResult.read(self._proxy, self._con, self._read_by_rows)

    def _read(self, name, *args, **kwargs):
        with self._proxy.statement_lock():
            if self._buffered is None and name in _LiveResult._DEFERRED_READS:
                self._proxy._shield_unread_results()
            if self._buffered is not None:
                return getattr(self._buffered, name)(*args, **kwargs)
            if name in _ROW_READS:
                self._read_by_rows = True
            return getattr(self._con, name)(*args, **kwargs)

    @property
    def description(self):
        with self._proxy.statement_lock():
            source = self._buffered if self._buffered is not None else self._con
            return source.description

    @property
    def rowcount(self):
        with self._proxy.statement_lock():
            source = self._buffered if self._buffered is not None else self._con
            return source.rowcount

    def __getattr__(self, name):
        if name in _BufferedResult._SERVED:
            def read(*args, **kwargs):
                return self._read(name, *args, **kwargs)

            read.__name__ = name
            return read
        return getattr(self.__dict__["_proxy"], name)


def _scratch_cursor():
    """A cursor on the library's private in-memory database, which serves buffered results."""
    from .private_database import private_cursor

    return private_cursor()


class _BufferedResult:
    """A statement result read off the model's connection and served from a private cursor.

    Offers the fetch methods of a DuckDB result; any other attribute is the proxy's, so that
    chained calls such as `execute(...).execute(...)` behave as on the connection. The rows are
    read off the connection at once; the private cursor that serves them is opened at the first
    read, since most buffered results (those the caller had already read to the end) are never
    read again.

    A result the caller had begun reading row by row is kept as the rows DuckDB's own row-wise read
    returned (its columnar reads would skip the rest of the chunk being read); row-wise reads are served
    from that list, and a columnar read first copies the rows left into a table of the result's types.
    """

    _SERVED = frozenset({
        "fetchone", "fetchmany", "fetchall", "df", "fetchdf", "fetch_df", "fetch_df_chunk", "fetchnumpy",
        "arrow", "fetch_arrow_table", "to_arrow_table", "fetch_record_batch", "to_arrow_reader", "pl",
        "rowcount",
    })

    def __init__(self, proxy, data, description, rows=None):
        self._proxy = proxy
        self._data = data
        self._cursor = None
        self._description = description
        self._rows = rows
        self._next_row = 0

    @classmethod
    def read(cls, proxy, con, read_by_rows=False):
        description = con.description
        if read_by_rows:
            return cls(proxy, None, description, rows=con.fetchall())
        try:
            import pyarrow  # noqa: F401

            data = con.to_arrow_table() if hasattr(con, "to_arrow_table") else con.fetch_arrow_table()
        except ImportError:
            data = con.df()
        return cls(proxy, data, description)

    @classmethod
    def row_count(cls, proxy, count):
        """The result a write without RETURNING gives: one row holding the number of rows."""
        cursor = _scratch_cursor()
        cursor.execute('SELECT CAST(? AS BIGINT) AS "Count"', [count])
        result = cls(proxy, None, cursor.description)
        result._cursor = cursor
        return result

    def _serving_cursor(self):
        cursor = self.__dict__["_cursor"]
        if cursor is None:
            cursor = _scratch_cursor()
            data = self.__dict__["_data"]
            if self.__dict__["_rows"] is not None:
                self._serve_rows_left(cursor)
            elif data is None:
                cursor.execute('SELECT CAST(NULL AS BIGINT) AS "Count" WHERE false')
            else:
                cursor.register("__buffered_result", data)
                cursor.execute("SELECT * FROM __buffered_result")
            self._cursor = cursor
            self._data = None
        return cursor

    def _serve_rows_left(self, cursor):
        """Copy the rows not yet read into a private table of the result's column types and select them."""
        from .loader_helpers import quote_identifier

        rows = self._rows[self._next_row:]
        self._rows = None
        columns = [(quote_identifier(f"c{i}"), str(entry[1])) for i, entry in enumerate(self._description)]
        cursor.execute(
            "CREATE TEMPORARY TABLE __unread_rows (" + ", ".join(f"{name} {kind}" for name, kind in columns) + ")"
        )
        if rows:
            cursor.executemany(
                "INSERT INTO __unread_rows VALUES (" + ", ".join("?" for _ in columns) + ")", [list(r) for r in rows]
            )
        cursor.execute(
            "SELECT "
            + ", ".join(
                f"{name} AS {quote_identifier(entry[0])}" for (name, _), entry in zip(columns, self._description)
            )
            + " FROM __unread_rows ORDER BY rowid"
        )

    def fetchone(self):
        if self._rows is None:
            return self._serving_cursor().fetchone()
        if self._next_row >= len(self._rows):
            return None
        self._next_row += 1
        return self._rows[self._next_row - 1]

    def fetchmany(self, size=1):
        if self._rows is None:
            return self._serving_cursor().fetchmany(size)
        start = self._next_row
        self._next_row = min(len(self._rows), start + max(int(size), 0))
        return self._rows[start:self._next_row]

    def fetchall(self):
        if self._rows is None:
            return self._serving_cursor().fetchall()
        start = self._next_row
        self._next_row = len(self._rows)
        return self._rows[start:]

    @property
    def description(self):
        return self._description

    def __getattr__(self, name):
        if name in _BufferedResult._SERVED:
            return getattr(self._serving_cursor(), name)
        return getattr(self.__dict__["_proxy"], name)
