"""Relations made on a model's connection, whose writes the model follows like those of any statement.

A DuckDB relation writes through its own methods (`insert_into`, `insert`, `update`, `create`, `to_table`, and
`query` with a writing statement), long after the connection method that made it returned. The model's connection
hands out its relations wrapped, so that each of those writes runs under the connection's statement lock and marks
the rules, and the views over the written table, as any statement would.

Every other use of a relation reaches the connection too (binding a new relation, running it, reading its rows), so
each runs under the statement lock as well, and what it returns is read there: a read that DuckDB would stream
later (an Arrow reader, rows fetched one at a time) is read to the end under the lock and served from what was read,
since another statement on the connection, of any thread, would end DuckDB's stream.
"""

from __future__ import annotations

from typing import Any

# Relation methods that write, with the position of the table they name (None: the relation's own table, or a
# statement whose text names it).
_WRITES = {"insert_into": 0, "create": 0, "to_table": 0, "insert": None, "update": None, "query": None}
# Relation methods that make a view under a name, which stands for the relation on the connection from then on.
_VIEW_MAKERS = frozenset({"create_view", "to_view"})
# Reads that continue the rows a relation read before; DuckDB runs the relation again once they reach the end.
_STREAMING_READS = frozenset({"fetchone", "fetchmany", "fetch_df_chunk"})
# Reads that hand back an Arrow reader, with the name of their batch-size argument.
_READER_READS = {"arrow": "batch_size", "fetch_arrow_reader": "batch_size", "fetch_record_batch": "rows_per_batch",
                 "to_arrow_reader": "batch_size"}


def _is_relation(value: Any) -> bool:
    import duckdb

    return isinstance(value, duckdb.DuckDBPyRelation)


def followed(value: Any, proxy: Any) -> Any:
    """`value`, wrapped when it is a relation."""
    return FollowedRelation(value, proxy) if _is_relation(value) else value


def unwrapped(value: Any) -> Any:
    """The relation a wrapper stands for, for DuckDB's own methods; any other value unchanged."""
    return value._relation if isinstance(value, FollowedRelation) else value


def calling_through(method: Any, proxy: Any) -> Any:
    """`method`, run under the connection's statement lock, taking wrapped relations as arguments and handing
    relations back wrapped."""

    def call(*args: Any, **kwargs: Any) -> Any:
        args = tuple(unwrapped(arg) for arg in args)
        kwargs = {name: unwrapped(arg) for name, arg in kwargs.items()}
        with _holding_connection(proxy):
            return followed(method(*args, **kwargs), proxy)

    call.__name__ = getattr(method, "__name__", "call")
    call.__doc__ = getattr(method, "__doc__", None)
    return call


class _holding_connection:
    """The statement lock of `proxy`'s connection, with a caller's unread statement result kept first: DuckDB ends
    the result a statement left on the connection when the connection binds or runs anything else. The model's held
    defines are written then, so that whatever the relation reads, or writes, comes after them."""

    def __init__(self, proxy: Any) -> None:
        self._lock = proxy.statement_lock()
        self._proxy = proxy

    def __enter__(self) -> None:
        self._lock.acquire()
        try:
            self._proxy._shield_unread_results()
            self._proxy.settle_before_relation()
        except BaseException:
            self._lock.release()
            raise

    def __exit__(self, *exc_info: Any) -> bool:
        self._lock.release()
        return False


def _arrow_reader(table: Any, size: Any) -> Any:
    return table.to_reader() if size is None else table.to_reader(max_chunksize=int(size))


class FollowedRelation:
    """A relation of the model's connection; reads run under the connection's statement lock, writes are followed
    by the model.

    `relation` is the DuckDB relation itself. The wrapper is not a DuckDB relation: SQL text does not find it by its
    variable name (neither does it find other Python objects through the model's connection).
    """

    __slots__ = ("_proxy", "_relation", "_rows_read")

    def __init__(self, relation: Any, proxy: Any) -> None:
        self._relation = relation
        self._proxy = proxy
        # The rows of a read begun row by row, read whole under the lock; None when no such read is under way.
        self._rows_read = None

    @property
    def relation(self) -> Any:
        return self._relation

    def __getattr__(self, name: str) -> Any:
        # The relation's own attributes may run a statement (its shape counts its rows): read under the lock.
        if name in _STREAMING_READS or name == "fetchall":
            return self._reading_on(name)
        with _holding_connection(self._proxy):
            attr = getattr(self._relation, name)
            if not callable(attr):
                return followed(attr, self._proxy)
        if name in _WRITES:
            return self._writing(name, attr)
        if name in _VIEW_MAKERS:
            return self._making_view(name, attr)
        if name in _READER_READS:
            return self._reading_whole(name, attr)
        return calling_through(attr, self._proxy)

    def _making_view(self, name: str, method: Any) -> Any:
        proxy = self._proxy

        def make(view_name: Any, *args: Any, **kwargs: Any) -> Any:
            proxy.refuse_hiding(view_name, f"{name}({view_name!r})")
            return calling_through(method, proxy)(view_name, *args, **kwargs)

        make.__name__ = name
        return make

    def _reading_on(self, name: str) -> Any:
        """A read that continues a row-by-row read: the first one reads all rows under the lock, later ones are
        served from them until they run out, when the next read runs the relation again, as DuckDB does."""

        def read(*args: Any, **kwargs: Any) -> Any:
            from .unread_result import _BufferedResult

            rows = self._rows_read
            if rows is None:
                # Rows already read are served without the connection; reading them takes it.
                with _holding_connection(self._proxy):
                    if name == "fetchall":
                        return self._relation.fetchall()
                    rows = self._rows_read = _BufferedResult.read(self._proxy, self._relation, read_by_rows=True)
            answer = getattr(rows, name)(*args, **kwargs)
            if name == "fetchall" or _ran_out(name, answer):
                self._rows_read = None
            return answer

        read.__name__ = name
        return read

    def _reading_whole(self, name: str, method: Any) -> Any:
        """A read that hands back an Arrow reader: the rows are read whole under the lock, and the reader serves
        them."""
        size_name = _READER_READS[name]

        def read(*args: Any, **kwargs: Any) -> Any:
            size = args[0] if args else kwargs.get(size_name)
            with _holding_connection(self._proxy):
                self._rows_read = None
                return _arrow_reader(self._relation.to_arrow_table(), size)

        read.__name__ = name
        read.__doc__ = getattr(method, "__doc__", None)
        return read

    def _writing(self, name: str, method: Any) -> Any:
        proxy = self._proxy

        def write(*args: Any, **kwargs: Any) -> Any:
            position = _WRITES[name]
            if position is not None and len(args) > position and isinstance(args[position], str):
                text = args[position]
            elif name == "query" and len(args) > 1 and isinstance(args[1], str):
                text = args[1]
            else:
                text = None
            return proxy.follow_relation_write(calling_through(method, proxy), args, kwargs, text,
                                               statement=name == "query")

        write.__name__ = name
        return write

    def __repr__(self) -> str:
        with _holding_connection(self._proxy):
            return repr(self._relation)

    def __str__(self) -> str:
        with _holding_connection(self._proxy):
            return str(self._relation)

    def __len__(self) -> int:
        with _holding_connection(self._proxy):
            return len(self._relation)

    def __getitem__(self, key: Any) -> Any:
        with _holding_connection(self._proxy):
            return followed(self._relation[key], self._proxy)

    def __contains__(self, item: Any) -> bool:
        with _holding_connection(self._proxy):
            return item in self._relation


def _ran_out(name: str, answer: Any) -> bool:
    """Whether a continuing read came back empty, so that the read after it starts over."""
    if name == "fetchone":
        return answer is None
    if name == "fetchmany":
        return len(answer) == 0
    return len(answer) == 0  # fetch_df_chunk: a frame with no rows
