"""The `Model`: owner of the DuckDB connection, the catalogs, the rule lists and the dirty flags."""

from __future__ import annotations

import os
import warnings
from collections.abc import MutableMapping
from contextlib import contextmanager
from typing import Any, Iterator

import duckdb

from . import model_data, model_requirements, model_sql
from .compiler.main import connection_lock
from .compiler.plan_cache import new_plan_cache
from .concept import Concept as _ConceptClass
from .defines_at_exit import note_own_connection, remember_unwritten_work
from .model_enum import Enum, EnumMeta
from .property import Property as _PropertyClass
from .rule_inputs import forget_written_scope
from .relationship import Relationship as _RelationshipClass

_EXTENSION_MISSING_MESSAGE = (
    "vesk extension could not be loaded -- this Model cannot compile queries without it (see the "
    "'Error loading vesk: ...' message above for the specific cause). Common causes: the extension "
    "hasn't been built (`make release`/`make debug`) or the wheel's bundled binary is missing; or, if "
    "you passed your own connection=, it wasn't created with allow_unsigned_extensions=true (vesk is "
    "unsigned). Pass require_extension=False to construct a degraded Model anyway (e.g. for static "
    "inspection or tests that never evaluate a query); model.extension_loaded reports the actual state "
    "either way."
)

_FK_WARNING_TEMPLATE = (
    "vesk: discovered {count} foreign key(s) and registered none -- every referenced parent lacks a "
    "single-column PRIMARY KEY/UNIQUE, so join elimination and every other foreign-key-dependent "
    "optimization is inert. For a benchmark fixture this usually means the data was generated before its "
    "loader began emitting constraints. First few: {first}"
)

_ENGINE_CHECKS_COMMITTED_DATA = (
    "the engine checks each foreign key on committed data, which holds none of this transaction's tables and rows, "
    "and a refused key would abort the transaction."
)

_DEFAULT_SETTINGS = {"allow_unsigned_extensions": "true"}


class _DirtySetDict(MutableMapping):
    """Mapping that marks its model's schema dirty on every entry it stores or removes.

    Built on the generic mutable mapping so that every bulk mutator (``update``, ``pop``,
    ``popitem``, ``setdefault``, ``clear``) goes through item set and item delete; a mutator that
    bypassed them would leave, for instance, a removed constraint registered in the engine.
    """

    def __init__(self, model: "Model", *args: Any, **kwargs: Any) -> None:
        self._model = model
        self._entries: dict[Any, Any] = {}
        self.update(*args, **kwargs)

    def __getitem__(self, key: Any) -> Any:
        return self._entries[key]

    def __setitem__(self, key: Any, value: Any) -> None:
        self._entries[key] = value
        self._model._schema_dirty = True

    def __delitem__(self, key: Any) -> None:
        del self._entries[key]
        self._model._schema_dirty = True

    @contextmanager
    def set_aside(self, key: Any) -> Iterator[Any]:
        """Leave ``key`` out while the block runs and put it back after: the value, or None when absent.

        The schema is marked dirty only when the catalog was synced without the entry meanwhile (it was dirty
        before), so that the next sync registers it again.
        """
        model = self._model
        was_dirty = getattr(model, "_schema_dirty", True)
        value = self._entries.pop(key, None)
        try:
            yield value
        finally:
            if value is not None:
                self._entries[key] = value
            if was_dirty:
                model._schema_dirty = True

    def __iter__(self) -> Iterator[Any]:
        return iter(self._entries)

    def __len__(self) -> int:
        return len(self._entries)

    def __contains__(self, key: Any) -> bool:
        return key in self._entries

    def __repr__(self) -> str:
        return f"_DirtySetDict({self._entries!r})"


class _DirtyAppendList(list):
    """List that marks its model's schema dirty on ``append`` only."""

    def __init__(self, model: "Model", *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._model = model

    def append(self, value: Any) -> None:
        super().append(value)
        self._model._schema_dirty = True


def adopt_stored_rule_heads(model: "Model") -> None:
    from .stored_rule_heads import adopt_stored_rule_heads as adopt

    adopt(model)


def _model_rules() -> Any:
    from . import model_rules

    return model_rules


class Model:
    """Central database context: one DuckDB connection, its engine state and the model's catalogs."""

    _datalog_data_dirty = True
    _marking_rule_only = False

    @property
    def datalog_dirty(self) -> Any:
        return self.__dict__.get("_datalog_dirty", False)

    @datalog_dirty.setter
    def datalog_dirty(self, value: Any) -> None:
        self.__dict__["_datalog_dirty"] = value
        if value:
            forget_written_scope(self)  # a write of known tables widens the scope again (see `rule_inputs`)
            # Something changed since an evaluation failed: the settle before a statement tries it again.
            self.__dict__.pop("_evaluation_failed_at", None)
        if value and not self._marking_rule_only:
            self._datalog_data_dirty = True
        if value:
            remember_unwritten_work(self)  # a script that ends now still has the rules' derived data to write

    @contextmanager
    def rule_only_change(self) -> Iterator["Model"]:
        """Mark a change that adds rules but touches no data, so rule data keeps its dirty state."""
        previous = self._marking_rule_only
        self._marking_rule_only = True
        try:
            yield self
        finally:
            self._marking_rule_only = previous

    def __init__(
        self,
        name: str = "model",
        db_path: str = ":memory:",
        connection: Any = None,
        config: Any = None,
        require_extension: bool = True,
    ) -> None:
        self.name = name
        self.ref_counter = 0
        raw = connection if connection is not None else _open_connection(db_path, config)
        if connection is None and not hasattr(config, "get_connection"):
            note_own_connection(self)
        from .connection_time_zone import read_zoned_values_in_utc
        from .proxy import ConnectionProxy

        read_zoned_values_in_utc(raw)

        self.con = ConnectionProxy(raw, self)
        self.use_cpp_compiler = True
        self._plan_cache = new_plan_cache()
        from .model_connection import load_vesk_extension

        self.extension_loaded = load_vesk_extension(self)
        if require_extension and not self.extension_loaded:
            raise RuntimeError(_EXTENSION_MISSING_MESSAGE)
        self._schema_dirty = True
        self._concepts = _DirtySetDict(self)
        self.views = _DirtySetDict(self)
        self.constraints = _DirtySetDict(self)
        self._requirements: list = []
        self._pending_rules: list = []
        self.datalog_rules = _DirtyAppendList(self)
        self.datalog_dirty = False
        self._extra_catalog_syncs = _DirtyAppendList(self)
        from .stored_rule_heads import read_stored_rule_heads

        read_stored_rule_heads(self)
        from .sibling_models import join_database

        join_database(self)
        from .query import set_active_model

        set_active_model(self)
        self.Enum = EnumMeta("BoundEnum", (Enum,), {"_model": self})

    @property
    def con(self) -> Any:
        return self.__dict__.get("_con")

    @con.setter
    def con(self, value: Any) -> None:
        if self.__dict__.get("_pending_catalog_batch") is not None:
            current = self.__dict__.get("_con")
            target = current if current is not None else value
            if target is not None:
                from . import catalog_batch

                catalog_batch.drain(self, target)
        self.__dict__["_con"] = value

    @property
    def concepts(self) -> list:
        return list(self._concepts.values())

    @property
    def concept_index(self) -> _DirtySetDict:
        return self._concepts

    @property
    def requirements(self) -> list:
        return self._requirements

    def Table(self, table_name: str) -> Any:
        """Wrap an existing table of the database as a data table of the model."""
        return model_data.table(self, table_name)

    def Concept(
        self,
        name: str,
        table_name: str | None = None,
        identify_by: Any = None,
        extends: Any = None,
        identity_includes_type: bool = False,
        partition_by: Any = None,
        partitions: Any = None,
        sync: bool = True,
    ) -> Any:
        """Return the concept already declared under ``name``, else declare a new one (one unit to other threads).

        A concept that ``extends`` others holds no copy of their members: an inherited member is read and written
        where it is declared, one value per entity whether read through the subtype or the parent.
        """
        with connection_lock(self):
            existing = self._concepts.get(name)
            if existing is not None:
                return existing
            concept = _ConceptClass(
                self,
                name,
                table_name=table_name,
                identify_by=identify_by,
                extends=extends,
                identity_includes_type=identity_includes_type,
                partition_by=partition_by,
                partitions=partitions,
                sync=sync,
            )
            adopt_stored_rule_heads(self)
            return concept

    def Property(
        self,
        fstring: str,
        column_name: str | None = None,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: str | None = None,
    ) -> Any:
        """Declare a functional property from its reading."""
        prop = _PropertyClass(
            self,
            fstring,
            column_name=column_name,
            mapped_to=mapped_to,
            required=required,
            inverse=inverse,
            short_name=short_name,
        )
        adopt_stored_rule_heads(self)
        return prop

    def Relationship(
        self,
        fstring: str,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: str | None = None,
    ) -> Any:
        """Declare a relationship; a reading without a concept declares a scalar variable instead."""
        rel = _RelationshipClass(
            self, fstring, mapped_to=mapped_to, required=required, inverse=inverse, short_name=short_name
        )
        adopt_stored_rule_heads(self)
        if rel.concepts_and_roles:
            return rel
        return self._declare_scalar_variable(rel)

    _SCALAR_TABLE = "vesk_scalar"
    _SCALAR_CONCEPT = "VeskScalar"

    def _declare_scalar_variable(self, rel: Any) -> Any:
        """Back a concept-less relationship by a column of the hidden one-row scalar table."""
        from .declared_names import library_declarations
        from .loader_helpers import quote_identifier, validate_sql_type_name
        from .read_only_database import database_is_read_only
        from .types import Integer, resolve_sql_type

        table_sql = quote_identifier(self._SCALAR_TABLE)
        column = rel.name
        read_only = database_is_read_only(self)
        if read_only:
            refuse_scalar_not_stored(self, table_sql, column)  # nothing can be written there
        if self._concepts.get(self._SCALAR_CONCEPT) is None:
            with library_declarations():
                self.Concept(self._SCALAR_CONCEPT, table_name=self._SCALAR_TABLE,
                             identify_by={"vesk_scalar_id": Integer})
            if not read_only:
                self.con.execute(
                    f"INSERT INTO {table_sql} (vesk_scalar_id) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM {table_sql});"
                )
        concept = self._concepts[self._SCALAR_CONCEPT]
        sql_type = resolve_sql_type(rel.target_type)
        validate_sql_type_name(sql_type, context=f"{self._SCALAR_TABLE}.{column}")
        existing = {row[1] for row in self.con.execute(f"PRAGMA table_info({table_sql})").fetchall()}
        if column not in existing:
            self.con.execute(f"ALTER TABLE {table_sql} ADD COLUMN {quote_identifier(column)} {sql_type};")
        type_word = rel.target_type.name
        prop = self.Property("{Concept:" + self._SCALAR_CONCEPT + "} has {Primitive:" + type_word + ":" + column + "}")
        setattr(concept, column, prop)
        return getattr(concept, column)

    def procedure(self, *outputs: Any) -> Any:
        """Open a procedural scope, used as a context manager with the outputs."""
        from .procedural import ProcedureContext

        return ProcedureContext(self, outputs)

    def path(self, *args: Any) -> Any:
        """Create a path pattern for path enumeration."""
        from .path import PathPattern

        return PathPattern(self, args)

    def rpq(
        self,
        start: Any,
        pattern: Any,
        end: Any = None,
        selector: Any = None,
        restrictor: Any = None,
        start_where: Any = None,
    ) -> Any:
        """Create a regular path query."""
        from .rpq import Restrictor, RpqQuery, Selector

        if selector is None:
            selector = Selector.ANY_SHORTEST
        if restrictor is None:
            restrictor = Restrictor.WALK
        return RpqQuery(
            self, start, pattern, end=end, selector=selector, restrictor=restrictor, start_where=start_where
        )

    def data(self, df: Any) -> Any:
        """Copy a data frame into a new temporary table of the model's connection (never the database file) and wrap
        it; the table lives while anything refers to the wrapper."""
        return model_data.data(self, df)

    def range(self, *args: Any) -> Any:
        """Materialise an integer range (or one per entity of a concept) as a joinable temporary table."""
        return model_data.range_(self, *args)

    def where(self, *filters: Any) -> Any:
        """Start a query context with initial filters."""
        from .query import Query

        return Query(self, filters)

    def select(self, *projections: Any) -> Any:
        """Start a query context with projections."""
        from .query import Query

        return Query(self).select(*projections)

    def union(self, *queries: Any) -> Any:
        """Combine queries with UNION."""
        from . import semantic_helpers

        return semantic_helpers.union(*queries)

    def intersect(self, *queries: Any) -> Any:
        """Combine queries with INTERSECT."""
        from . import semantic_helpers

        return semantic_helpers.intersect(*queries)

    def except_(self, *queries: Any) -> Any:
        """Combine queries with EXCEPT."""
        from . import semantic_helpers

        return semantic_helpers.except_(*queries)

    def exec_sql(self, query: str, raise_on_error: bool = False) -> str:
        """Run raw SQL on the model's connection and return its rows as JSON text."""
        return model_sql.exec_sql(self, query, raise_on_error=raise_on_error)

    exec_gql = exec_sql

    # A define, a settling of rules and a write-back each hold the connection's statement lock from start to end:
    # another thread's statements would otherwise land in (and roll back with) their transaction, or change the
    # model's rules and flags half-way through.

    def define(self, *rules: Any) -> Any:
        """Define rules, view concepts or facts on the model."""
        from .model_errors import told_in_model_terms_within

        with connection_lock(self), told_in_model_terms_within(self):
            return _model_rules().define(self, *rules)

    def remove_rule(self, rule: Any) -> None:
        """Take a conditional rule (an entry of ``datalog_rules``) out of the model and mark its rules for a new
        evaluation, so rows only that rule derived go at the next statement. ``ValueError`` for a rule the model
        does not hold."""
        with connection_lock(self):
            return _model_rules().remove_rule(self, rule)

    def define_facts(self, *consequences: Any) -> Any:
        """Add facts that coexist with an existing rule for the same relationship or property."""
        from .model_errors import told_in_model_terms_within

        with connection_lock(self), told_in_model_terms_within(self):
            return _model_rules().define_facts(self, *consequences)

    def _build_violation_sql(self, condition: Any) -> Any:
        return model_requirements.build_violation_sql(self, condition)

    def _build_identity_constraint_gql(self, concept: Any) -> Any:
        return model_requirements.build_identity_constraint_gql(self, concept)

    def require(self, first: Any, second: Any = None, name: Any = None) -> Any:
        """Register a constraint requirement check."""
        return model_requirements.require(self, first, second, name)

    def flush_pending_rules(self, on_error: str = "raise") -> Any:
        """Compile and run any pending bodyless rules."""
        with connection_lock(self):
            return _model_rules().flush_pending_rules(self, on_error)

    def deferred_evaluation(self) -> Any:
        """Suspend rule settling while any block is open, on any thread; the last open block settles once when it
        ends normally."""
        from .deferred_blocks import deferred_block

        return deferred_block(self)

    def flush_and_evaluate(self, on_error: str = "raise") -> Any:
        """Settle bodyless entity-creation rules and Datalog rules together."""
        with connection_lock(self):
            return model_requirements.flush_and_evaluate(self, on_error)

    def check_requirements(self) -> None:
        """Run identity uniqueness checks and custom requirement checks."""
        return model_requirements.check_requirements(self)

    @property
    def _schema_dirty(self) -> Any:
        return self.__dict__.get("_schema_dirty_flag", True)

    @_schema_dirty.setter
    def _schema_dirty(self, value: Any) -> None:
        self.__dict__["_schema_dirty_flag"] = value

    def _edge_columns(self) -> frozenset:
        """The (table, column) pairs, lower-cased, that link two concepts: what the engine's edge cache follows."""
        return edge_columns(self)

    def register_fks(self, connection: Any = None) -> None:
        """Discovers and registers all valid foreign key constraint hints in DuckDB."""
        con = connection if connection is not None else self.con
        if con is None:
            return
        from .transaction_state import refuse_inside_transaction

        refuse_inside_transaction(con, "Model.register_fks()", _ENGINE_CHECKS_COMMITTED_DATA)
        candidates = set(_discover_fk_candidates(self))
        report = _examine_fk_candidates(con, candidates)
        self._fk_registration_report = report
        parents = report["rejected_parent_not_unique"]
        if candidates and report["registered"] == 0 and parents:
            warnings.warn(
                _FK_WARNING_TEMPLATE.format(count=len(candidates), first=str(parents[:3])),
                RuntimeWarning,
                stacklevel=2,
            )
        plan_cache = getattr(self, "_plan_cache", None)
        if plan_cache is not None:
            plan_cache.clear()


def refuse_scalar_not_stored(model: Model, table_sql: str, column: str) -> None:
    """On a database opened read-only a scalar variable is read where an earlier open stored it, or refused."""
    from .loader_helpers import sql_string_literal

    try:
        row = model.con.execute(
            f"SELECT (SELECT count(*) FROM {table_sql}), (SELECT count(*) FROM pragma_table_info("
            f"{sql_string_literal(model._SCALAR_TABLE)}) WHERE name = {sql_string_literal(column)})").fetchone()
    except duckdb.CatalogException:
        row = (0, 0)
    if row[0] == 0 or row[1] == 0:
        raise ValueError(
            f"The scalar variable {column!r} cannot be declared on the database of model {model.name!r}, which was "
            "opened read-only and does not hold it: nothing can be written there. Declare it once on a read-write "
            "open of the file.")


def _open_connection(db_path: str, config: Any) -> Any:
    """Obtain the raw DuckDB connection for a model built without one."""
    if db_path == ":memory:":
        db_path = os.environ.get("VESK_DB_PATH", db_path)
    if config is not None and hasattr(config, "get_connection"):
        try:
            return config.get_connection(None).get_session().con
        except Exception as exc:
            # Falling back to another database here would silently split the user's data.
            raise RuntimeError(
                f"Could not obtain a connection from the session of the given config object: {exc}. "
                "Pass an open DuckDB connection as connection=, or a mapping of DuckDB settings as config."
            ) from exc
    settings = dict(_DEFAULT_SETTINGS)
    if isinstance(config, dict):
        settings.update(config)
    return duckdb.connect(db_path, config=settings)


def edge_columns(model: Model) -> frozenset:
    """The (table, column) pairs, lower-cased, that hold one end of a link between two concepts."""
    candidates = _discover_fk_candidates(model)
    return frozenset((str(table).lower(), str(column).lower()) for table, column, _, _ in candidates)


def _discover_fk_candidates(model: Model) -> list[tuple[Any, Any, Any, Any]]:
    from .compiler.utils import get_pk_column
    from .property import ForeignKey
    from .relationship import JoinTable

    concepts = model._concepts
    candidates = []
    for concept in list(concepts.values()):
        if not concept.table_name:
            continue
        for member in list(concept.properties.values()):
            if isinstance(member, _RelationshipClass):
                source = concepts.get(member.source_concept_name)
                target = concepts.get(member.target_concept_name)
                if source is None or target is None:
                    continue
                source_key, target_key = get_pk_column(source), get_pk_column(target)
                mapping = member.mapped_to
                if isinstance(mapping, JoinTable):
                    candidates.append((mapping.table_name, mapping.source_key, source.table_name, source_key))
                    candidates.append((mapping.table_name, mapping.target_key, target.table_name, target_key))
                elif isinstance(mapping, ForeignKey):
                    if member.fk_on_source:
                        candidates.append((source.table_name, mapping.column_name, target.table_name, target_key))
                    else:
                        candidates.append((target.table_name, mapping.column_name, source.table_name, source_key))
            elif isinstance(member, _PropertyClass) and member.target_concept_name:
                target = concepts.get(member.target_concept_name)
                if target is None:
                    continue
                candidates.append((concept.table_name, member.column_name, target.table_name, get_pk_column(target)))
    return candidates


def _examine_fk_candidates(con: Any, candidates: set) -> dict[str, Any]:
    from .loader_helpers import sql_string_literal as lit

    registered = 0
    nullable, parent_not_unique, errors = [], [], []
    for table, col, ref_table, ref_col in candidates:
        edge = f"{table}.{col} -> {ref_table}.{ref_col}"
        try:
            parent_sql = (
                "SELECT COUNT(*) FROM duckdb_constraints() WHERE table_name = "
                f"{lit(ref_table)} AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND "
                f"len(constraint_column_names) = 1 AND list_contains(constraint_column_names, {lit(ref_col)}) AND "
                "database_name = current_database() AND schema_name = current_schema();"
            )
            child_sql = f'SELECT "notnull" FROM pragma_table_info({lit(table)}) WHERE name = {lit(col)};'
            row = con.execute(parent_sql).fetchone()
            if not row or row[0] == 0:
                parent_not_unique.append(edge)
                continue
            row = con.execute(child_sql).fetchone()
            if not row or not row[0]:
                nullable.append(f"{table}.{col}")
                continue
            con.execute("SELECT vesk_register_fk(?, ?, ?, ?);", (table, col, ref_table, ref_col)).fetchall()
            registered += 1
        except Exception as exc:
            errors.append(f"{edge}: {exc}")
    return {
        "discovered": len(candidates),
        "registered": registered,
        "rejected_nullable_child": nullable,
        "rejected_parent_not_unique": parent_not_unique,
        "rejected_error": errors,
    }
