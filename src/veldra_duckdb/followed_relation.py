"""Relations made on a model's connection, whose writes the model follows like those of any statement.

A DuckDB relation writes through its own methods (`insert_into`, `insert`, `update`, `create`, `to_table`, and
`query` with a writing statement), long after the connection method that made it returned. The model's connection
hands out its relations wrapped, so that each of those writes runs under the connection's statement lock and marks
the rules, and the views over the written table, as any statement would.
"""

from __future__ import annotations

from typing import Any

# Relation methods that write, with the position of the table they name (None: the relation's own table, or a
# statement whose text names it).
_WRITES = {"insert_into": 0, "create": 0, "to_table": 0, "insert": None, "update": None, "query": None}
# Relation methods that make a view under a name, which stands for the relation on the connection from then on.
_VIEW_MAKERS = frozenset({"create_view", "to_view"})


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
    """`method`, taking wrapped relations as arguments and handing relations back wrapped."""

    def call(*args: Any, **kwargs: Any) -> Any:
        args = tuple(unwrapped(arg) for arg in args)
        kwargs = {name: unwrapped(arg) for name, arg in kwargs.items()}
        return followed(method(*args, **kwargs), proxy)

    call.__name__ = getattr(method, "__name__", "call")
    call.__doc__ = getattr(method, "__doc__", None)
    return call


class FollowedRelation:
    """A relation of the model's connection; reads pass straight through, writes are followed by the model.

    `relation` is the DuckDB relation itself. The wrapper is not a DuckDB relation: SQL text does not find it by its
    variable name (neither does it find other Python objects through the model's connection).
    """

    __slots__ = ("_proxy", "_relation")

    def __init__(self, relation: Any, proxy: Any) -> None:
        self._relation = relation
        self._proxy = proxy

    @property
    def relation(self) -> Any:
        return self._relation

    def __getattr__(self, name: str) -> Any:
        attr = getattr(self._relation, name)
        if not callable(attr):
            return followed(attr, self._proxy)
        if name in _WRITES:
            return self._writing(name, attr)
        if name in _VIEW_MAKERS:
            return self._making_view(name, attr)
        return calling_through(attr, self._proxy)

    def _making_view(self, name: str, method: Any) -> Any:
        proxy = self._proxy

        def make(view_name: Any, *args: Any, **kwargs: Any) -> Any:
            proxy.refuse_hiding(view_name, f"{name}({view_name!r})")
            return calling_through(method, proxy)(view_name, *args, **kwargs)

        make.__name__ = name
        return make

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
        return repr(self._relation)

    def __str__(self) -> str:
        return str(self._relation)

    def __len__(self) -> int:
        return len(self._relation)

    def __getitem__(self, key: Any) -> Any:
        return followed(self._relation[key], self._proxy)

    def __contains__(self, item: Any) -> bool:
        return item in self._relation
