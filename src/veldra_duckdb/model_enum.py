"""Enum concepts: a class body of named ids that becomes a concept with one row per member."""

from __future__ import annotations

from typing import Any, Iterator

_UNDECLARED_NAMES = ("Enum", "BoundEnum")


def _is_member(name: str, value: Any) -> bool:
    return not name.startswith("_") and isinstance(value, (int, str))


class EnumMeta(type):
    """Class of enum classes: collects members and lets the class stand for its concept."""

    def __new__(mcls, name: str, bases: tuple, namespace: dict, **kwargs: Any) -> "EnumMeta":
        if name in _UNDECLARED_NAMES:
            return super().__new__(mcls, name, bases, namespace, **kwargs)
        own = {key: value for key, value in list(namespace.items()) if _is_member(key, value)}
        namespace["_members"] = EnumMeta.get_members_dict(bases, own)
        return super().__new__(mcls, name, bases, namespace, **kwargs)

    @staticmethod
    def get_members_dict(bases: tuple, current_members: dict) -> dict:
        """Merge the members of ``bases`` into ``current_members`` (a base's value wins) and return it."""
        for base in bases:
            if hasattr(base, "_members"):
                current_members.update(base._members)
        return current_members

    def __getattr__(cls, name: str) -> Any:
        members = type.__getattribute__(cls, "_members")
        if name in members:
            return cls._concept.lookup(id=members[name])
        concept = type.__getattribute__(cls, "_concept")
        if concept is not None:
            return getattr(concept, name)
        raise AttributeError(f"Enum {cls.__name__} has no attribute {name}")

    def __iter__(cls) -> Iterator[Any]:
        for member in cls._members:
            yield getattr(cls, member)

    def __str__(cls) -> str:
        return cls._concept._concept_name

    def __repr__(cls) -> str:
        return cls._concept._concept_name

    def __format__(cls, format_spec: str) -> str:
        return format(cls._concept, format_spec)


class Enum(metaclass=EnumMeta):
    """Base of enum concepts; derive from a model's ``Enum`` (its bound base), not from this class."""

    _model = None
    _concept = None
    _members: dict = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.__name__ == "BoundEnum":
            return
        from .compiler.main import connection_lock

        # The concept and its member rows appear together to other threads' statements.
        with connection_lock(cls._model):
            cls._declare_members()

    @classmethod
    def _declare_members(cls) -> None:
        from .loader_helpers import quote_identifier
        from .types import Integer, String

        from .read_only_database import database_is_read_only

        model = cls._model
        read_only = database_is_read_only(model)
        if read_only and model._concepts.get(cls.__name__) is None:
            cls._find_stored_members(quote_identifier(cls.__name__.lower()))  # before the concept is declared
        concept = model.Concept(cls.__name__, identify_by={"id": Integer})
        concept.name = model.Property(f"{concept:} has {String:name}")
        cls._concept = concept
        table_sql = quote_identifier(concept.table_name)
        if read_only:
            cls._find_stored_members(table_sql)
        else:
            model.con.execute(f"CREATE TABLE IF NOT EXISTS {table_sql} (id INTEGER PRIMARY KEY, name VARCHAR)")
            for member, value in cls._members.items():
                model.con.execute(f"INSERT OR IGNORE INTO {table_sql} (id, name) VALUES (?, ?)", (value, member))
        for member, value in cls._members.items():
            setattr(cls, member, concept.lookup(id=value))

    @classmethod
    def _find_stored_members(cls, table_sql: str) -> None:
        """On a database opened read-only the members must be stored already: nothing can be written there."""
        import duckdb

        try:
            stored = {row[0] for row in cls._model.con.execute(f"SELECT id FROM {table_sql}").fetchall()}
        except duckdb.CatalogException:
            stored = set()
        missing = [member for member, value in cls._members.items() if value not in stored]
        if len(missing) > 0:
            raise ValueError(
                f"Enum {cls.__name__!r} cannot be declared on the database of model {cls._model.name!r}, which was "
                f"opened read-only and does not hold its member(s) {', '.join(missing)}: nothing can be written "
                "there. Declare it once on a read-write open of the file.")

    @classmethod
    def lookup(cls, val: Any) -> Any:
        """Reference the member named ``val``, or the entity whose ``name`` equals ``val``."""
        if isinstance(val, str) and val in cls._members:
            return cls._concept.lookup(id=cls._members[val])
        return cls._concept.lookup(name=val)
