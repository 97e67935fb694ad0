"""Bridge rows of entity creations: the bridge table of one join-table field, the set-based load of a
frame-driven creation's join-table fields, and the batch that writes the inline join-table fields of all the
creations of one load together.

The loaders plan a creation's bridge statements first, running every check (and the probe for missing
targets) before any of them is written; a plan is a list of writes, each a callable without arguments.
"""

from __future__ import annotations

from typing import Any, Callable

import duckdb

from .inherited_storage import key_owner_name
from .loader_helpers import (
    RenderedValue,
    is_column_reference,
    is_lookup,
    lookup_fields_of,
    notify_edges_both_ways,
    quote_identifier,
    source_of,
    validate_sql_type_name,
)

Write = Callable[[], None]


def run_writes(writes: list) -> None:
    """Run planned writes in order."""
    for write in writes:
        write()


def _pk_column(concept: Any) -> str:
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _identity_sql_type(concept: Any) -> str:
    from .concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


class BridgeTable:
    """The bridge table that one join-table field of a created concept writes into."""

    def __init__(self, model: Any, concept: Any, prop_obj: Any) -> None:
        bridge_for = getattr(prop_obj, "bridge_for", None)
        mapping = bridge_for(concept._concept_name) if callable(bridge_for) else prop_obj.mapped_to
        self.model = model
        self.table = mapping.table_name
        self.source_key = mapping.source_key
        self.target_key = mapping.target_key
        self.source_qualified = bool(getattr(mapping, "source_qualified", False))
        self.target_qualified = bool(getattr(mapping, "target_qualified", False))
        self.is_value_bridge = bool(getattr(prop_obj, "is_primitive_valued", False))
        self.target_concept = None
        source_type = "VARCHAR" if self.source_qualified else _identity_sql_type(concept)
        if self.is_value_bridge:
            from .types import resolve_sql_type

            target_type = resolve_sql_type(getattr(prop_obj, "target_type", None))
        else:
            self.target_concept = model._concepts[prop_obj.target_concept_name]
            target_type = "VARCHAR" if self.target_qualified else _identity_sql_type(self.target_concept)
        self.source_type = validate_sql_type_name(source_type, f"{self.table}.{self.source_key}")
        self.target_type = validate_sql_type_name(target_type, f"{self.table}.{self.target_key}")

    def _quoted(self) -> tuple:
        return quote_identifier(self.table), quote_identifier(self.source_key), quote_identifier(self.target_key)

    def ddl_write(self) -> Write:
        table, source_key, target_key = self._quoted()
        sql = (f"CREATE TABLE IF NOT EXISTS {table} ({source_key} {self.source_type}, {target_key} "
               f"{self.target_type}, PRIMARY KEY ({source_key}, {target_key}));")
        return lambda: self.model.con.execute(sql)

    def insert_write(self, rows_sql: str) -> Write:
        """The insert of the rows that ``rows_sql`` (a VALUES list or a SELECT) gives, source key first."""
        from .link_set_inserts import insert_new_links

        return lambda: self.model.con.execute(insert_new_links(self.model, self.table, [self.source_key,
                                                                                        self.target_key], rows_sql))

    def notify_write(self, source_sql: str, target_sql: str, from_sql: str) -> Write:
        triple = (self.table, self.source_key, self.target_key)
        return lambda: notify_edges_both_ways(self.model, triple, source_sql, target_sql, from_sql)


def bridge_of(model: Any, concept: Any, prop_obj: Any) -> BridgeTable:
    """The bridge table of ``prop_obj`` for rows of ``concept``; raises for an undeclared target or a bad type."""
    return BridgeTable(model, concept, prop_obj)


def _target_column(val: Any) -> str:
    if is_lookup(val):
        first = next(iter(val.lookup_fields.values()))
        return first.name if is_column_reference(first) else str(first)
    if is_column_reference(val):
        return val.name
    return str(val)


def _refuse_lookup_off_identity(concept: Any, member: Any, target: Any, field: str, key: str) -> None:
    name, target_name = concept._concept_name, target._concept_name
    raise ValueError(
        f"model.define({name}.new(...)) sets {member.name!r} from {target_name}.lookup({field}=...), but "
        f"{target_name} is identified by {key!r}. A bulk relationship load resolves the target by its identity "
        f"column, so the lookup has to name it -- use {target_name}.lookup({key}=...), or look the rows up "
        "yourself and pass the identity values."
    )


def _refuse_missing_targets(concept: Any, member: Any, bridge: BridgeTable, column: str, missing: list) -> None:
    shown = ", ".join(repr(row[0]) for row in missing)
    target_name = bridge.target_concept._concept_name
    raise ValueError(
        f"model.define({concept._concept_name}.new(...)) sets {member.name!r} from column {column!r}, which "
        f"contains value(s) matching no {target_name} row: {shown}. Writing them would leave {bridge.table!r} "
        f"holding rows that point at nothing. Create those {target_name} rows first, or drop them from the frame."
    )


def refuse_composite_identity_bridge(concept: Any) -> None:
    """A creation that sets a bridge-backed relationship keys the join-table rows by the new entity's one identity
    column: a composite identity has none, on the frame road as on the literal one."""
    identity = list(concept.get_identity_scheme() or [])
    if len(identity) <= 1:
        return
    name = concept._concept_name
    raise ValueError(
        f"model.define({name}.new(...)) sets a bridge-backed relationship, but {name!r} has a composite "
        f"identity ({', '.join(identity)}) -- there is no single column to key the join-table row by. "
        f"Populate the relationship via a separate model.define(ref.<name>(target)) call instead."
    )


def plan_bulk_bridge_rows(model: Any, rule: Any, concept: Any, df_wrapper: Any, join_table_inserts: list) -> list:
    """Plan the set-based bridge rows of a frame-driven creation, one insert per join-table field.

    Every field is checked first (lookups must name the target's identity; every target the frame names must
    exist), so a refusal leaves no bridge row of this creation behind. Rows whose target is NULL are skipped.
    """
    from .bridge_format import bridge_endpoint_key_sql

    writes: list = []
    if len(join_table_inserts) > 0:
        refuse_composite_identity_bridge(concept)
    src_pk_name = _pk_column(concept)
    key_value = rule._properties.get(src_pk_name)
    src_col = quote_identifier(key_value.name if is_column_reference(key_value) else src_pk_name)
    for prop_obj, val in join_table_inserts:
        bridge = bridge_of(model, concept, prop_obj)
        view = source_of(model, df_wrapper)
        column = _target_column(val)
        tgt_col = quote_identifier(column)
        bulk_src = bridge_endpoint_key_sql(src_col, key_owner_name(concept), bridge.source_qualified)
        if bridge.is_value_bridge:
            bulk_tgt = tgt_col
        else:
            target = bridge.target_concept
            tgt_pk_name = _pk_column(target)
            field_names = list(lookup_fields_of(val))
            if field_names and tgt_pk_name not in field_names:
                _refuse_lookup_off_identity(concept, prop_obj, target, field_names[0], tgt_pk_name)
            missing = model.con.execute(
                f"SELECT DISTINCT t.{tgt_col} FROM {view} AS t WHERE t.{tgt_col} IS NOT NULL AND NOT EXISTS "
                f"(SELECT 1 FROM {quote_identifier(target.table_name)} AS x WHERE x.{quote_identifier(tgt_pk_name)} "
                f"= t.{tgt_col}) LIMIT 5"
            ).fetchall()
            if missing:
                _refuse_missing_targets(concept, prop_obj, bridge, column, missing)
            bulk_tgt = bridge_endpoint_key_sql(tgt_col, key_owner_name(target), bridge.target_qualified)
        from_sql = f" FROM {view} WHERE {tgt_col} IS NOT NULL"
        writes.append(bridge.ddl_write())
        writes.append(bridge.insert_write(f"SELECT {bulk_src}, {bulk_tgt}{from_sql}"))
        if not bridge.is_value_bridge:
            writes.append(bridge.notify_write(f"({bulk_src})", f"({bulk_tgt})", from_sql))
    return writes


def refuse_missing_inline_target(concept: Any, member: Any, value: Any) -> None:
    """Refuse an inline ``Target.lookup(...)`` field that matches no row."""
    listed = ", ".join(f"{k}={v!r}" for k, v in value.lookup_fields.items())
    raise ValueError(
        f"model.define({concept._concept_name}.new(...)) sets {member.name!r} to "
        f"{value.concept._concept_name}.lookup({listed}), which matches no row. Nothing was written -- an inline "
        "relationship field is refused before any of the entity's rows are created, so a "
        "partially-written entity cannot be left behind. Create the target first, or correct the lookup."
    )


class InlineBridgeBatch:
    """The inline join-table fields of a load's creations, written per bridge table as one set-based insert.

    Rows are added while the load plans its creations. ``check``, before the load writes anything, resolves every
    lookup once into a temporary table of (row, source key, target key) and refuses one that matches no row;
    calling the batch (after the entity rows are in) inserts those rows and drops the temporary tables.
    """

    _NAMES = ["__o0", "__o1", "__o2"]

    def __init__(self, model: Any) -> None:
        self.model = model
        self._bridges: dict = {}
        self._rows: dict = {}
        self._origins: list = []
        self._resolved: list = []

    def add(self, concept: Any, prop_obj: Any, source_sql: str, target: Any) -> None:
        """Queue one bridge row: ``source_sql`` keys the new entity; ``target`` is a lookup or rendered SQL."""
        key = (id(concept), id(prop_obj))
        if key not in self._bridges:
            self._bridges[key] = (bridge_of(self.model, concept, prop_obj), concept)
        self._rows.setdefault(key, []).append([RenderedValue(len(self._origins)), source_sql, target])
        self._origins.append((concept, prop_obj, target))

    def check(self) -> None:
        """Resolve the queued rows; refuse the first lookup that matches no row (no table of the model changes)."""
        from .loader_lookup_rows import rows_by_shape, rows_sql

        if self._resolved:
            return
        con = self.model.con
        try:
            for key, rows in self._rows.items():
                bridge = self._bridges[key][0]

                def cell_types(bridge=bridge):
                    return [None, bridge.source_type, bridge.target_type]

                for shaped in rows_by_shape(rows):
                    table = quote_identifier(f"vesk_load_rows_{id(self)}_{len(self._resolved)}")
                    with rows_sql(self.model, shaped, self._NAMES, cell_types) as (select, _):
                        con.execute(f"CREATE OR REPLACE TEMP TABLE {table} AS {select}")
                    self._resolved.append((key, shaped[0][2], table))
                    if is_lookup(shaped[0][2]):
                        missing = con.execute(f'SELECT min("__o0") FROM {table} WHERE "__o2" IS NULL').fetchone()
                        if missing[0] is not None:
                            refuse_missing_inline_target(*self._origins[int(missing[0])])
        except BaseException:
            self._drop_after_failure()
            raise

    def __call__(self) -> None:
        self.check()
        try:
            for key, target, table in self._resolved:
                bridge, concept = self._bridges[key]
                self._write(bridge, concept, target, table)
        except BaseException:
            self._drop_after_failure()
            raise
        self._drop()

    def _drop(self) -> None:
        for _, _, table in self._resolved:
            self.model.con.execute(f"DROP TABLE IF EXISTS {table}")
        self._resolved = []

    def _drop_after_failure(self) -> None:
        # A failed statement aborts the load's transaction, whose roll back takes the row tables with it; the drops
        # then fail too, and must not hide the error that ends the load.
        try:
            self._drop()
        except duckdb.Error:
            self._resolved = []

    def _write(self, bridge: BridgeTable, concept: Any, target: Any, table: str) -> None:
        from .bridge_format import bridge_endpoint_key_sql

        source = bridge_endpoint_key_sql('__r."__o1"', key_owner_name(concept), bridge.source_qualified)
        if bridge.is_value_bridge:
            target_sql = '__r."__o2"'
        else:
            target_name = key_owner_name(target.concept if is_lookup(target) else bridge.target_concept)
            target_sql = bridge_endpoint_key_sql('__r."__o2"', target_name, bridge.target_qualified)
        # A field given None states no link, as a frame's missing value does: only the rows with a target are written.
        from_sql = f' FROM {table} AS __r WHERE __r."__o2" IS NOT NULL'
        bridge.ddl_write()()
        bridge.insert_write(f"SELECT {source}, {target_sql}{from_sql}")()
        if not bridge.is_value_bridge:
            bridge.notify_write(f"({source})", f"({target_sql})", from_sql)()


def inline_bridge_batch(model: Any, bridge_writes: list) -> InlineBridgeBatch:
    """The batch among a load's planned bridge writes, added to them on first use."""
    for write in bridge_writes:
        if isinstance(write, InlineBridgeBatch):
            return write
    batch = InlineBridgeBatch(model)
    bridge_writes.append(batch)
    return batch


def check_inline_bridge_targets(bridge_writes: list) -> None:
    """Refuse, before anything is written, an inline lookup among a load's planned bridge writes that finds no row."""
    for write in bridge_writes:
        if isinstance(write, InlineBridgeBatch):
            write.check()
