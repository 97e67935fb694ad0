"""Storage sync of a relationship: its flag or foreign-key column, per-concept bridge tables and value bridges.

A `Relationship` is stored in one of four ways, chosen by its reading and its mapping: a unary flag column, a
foreign-key column, a bridge table between two concepts, or a value bridge from a concept to primitive values. Each
storage kind tells the engine where its rows are through one mapping string ("FK:", "FKT:", "JT:...", "JV:...").
"""

from __future__ import annotations

import warnings

from .declarations_in_transaction import declaring_storage, refuse_column_after_rewrites
from .bridge_format import (
    JoinTable, _concept_named, _is_string_type, _validate_sql_type, bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql, build_bridge_index_columns, concept_descendants, jt_mapping_string,
    resolve_bridge_qualification)
from .bridge_claims import auto_bridge_owner, auto_bridge_table, claim_auto_bridge
from .inherited_storage import keeps_own_copy

# --------------------------------------------------------------------------------------------------------------------
# Small seams to the neighbouring modules (looked up at call time).


def _quote(name):
    from .loader_helpers import quote_identifier

    return quote_identifier(name)


def _identity_sql_type(concept):
    from .concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def _pk_column(concept):
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _queue(model, fn, params):
    from . import catalog_batch

    catalog_batch.queue(model, fn, params)


def _queue_quietly(model, fn, params):
    """Queue one engine registration; a failure is left to the next full catalog resync."""
    try:
        _queue(model, fn, params)
    except Exception:
        pass  # the next full catalog resync registers it again


def _sql_type_of_role(type_role, default):
    sql_type = getattr(type_role, "sql_type", None) if type_role is not None else None
    return sql_type if sql_type else default


def _table_column_types(model, table_name):
    """Map each column of `table_name` to its upper-cased type; empty when the table is missing or unreadable."""
    try:
        rows = model.con.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?"
            " AND table_catalog = current_database() AND table_schema = current_schema()", [table_name]
        ).fetchall()
    except Exception:
        return {}
    return {str(column): str(data_type or "").upper() for column, data_type in rows}


def _database_is_read_only(model):
    try:
        row = model.con.execute(
            "SELECT readonly FROM duckdb_databases() WHERE database_name = current_database()"
        ).fetchone()
    except Exception:
        return False
    return row is not None and row[0] is True


def _create_unless_present(model, table_name, create):
    """Run the CREATE TABLE `create` only when `table_name` is missing and the database takes DDL.

    A model declared again over an existing file must not issue DDL for a table it already finds: on a read-only
    connection even a CREATE TABLE IF NOT EXISTS is refused. A table missing from a read-only file holds no rows
    that model could read or write, so it is left missing; a query that reads it fails with DuckDB's error naming it.
    """
    if _table_column_types(model, table_name):
        return
    if _database_is_read_only(model):
        return
    model.con.execute(create)


def _registry(owner, attribute):
    """The dict kept on `owner` under `attribute`, created empty on first use."""
    registry = getattr(owner, attribute, None)
    if registry is None:
        registry = {}
        setattr(owner, attribute, registry)
    return registry


def _index_columns_ddl(index_columns):
    """Column definitions of a bridge's index roles, each followed by ", "."""
    return "".join(f"{_quote(column)} {sql_type}, " for column, sql_type in index_columns)


# --------------------------------------------------------------------------------------------------------------------
# Key-type realignment and row moves between bridge tables.


def realign_auto_named_bridge_key_types(model, table_name, wanted, concept_names):
    """Drop an empty bridge whose key columns must now hold string keys; refuse when it holds rows.

    Returns true when the table was dropped. Raises `ValueError` when realignment is needed and the table has rows,
    since DuckDB cannot retype a primary-key column without rewriting them.
    """
    if not table_name:
        return False
    have = _table_column_types(model, table_name)
    if not have:
        return False
    mismatched = [
        column for column, wanted_type in wanted.items()
        if column in have and _is_string_type(str(wanted_type).upper()) and not _is_string_type(have[column])
    ]
    if not mismatched:
        return False
    quoted_table = _quote(table_name)
    try:
        row_count = model.con.execute(f"SELECT count(*) FROM {quoted_table}").fetchone()[0]
    except Exception:
        return False
    if row_count > 0:
        existing = ", ".join(f"{column} {have[column]}" for column in mismatched)
        required = ", ".join(f"{column} {wanted[column]}" for column in mismatched)
        concept = concept_names.get(mismatched[0]) or "the endpoint concept"
        raise ValueError(
            f"vesk: the bridge table {table_name!r} already holds {row_count} row(s) with {existing}, but "
            f"{required} is now required -- declaring a subtype of {concept!r} after this relationship changed its "
            'key format to the hierarchy-global "<Concept>:<pk>". DuckDB cannot retype a primary-key column, so '
            "this needs the rows rewritten, and nothing was declared: the relationship reads its stored links as "
            f"before. Over stored links, declare the subtype without an identity of its own (it then shares the "
            f"identity of {concept!r}), or rewrite the links: read them out, drop the table {table_name!r}, declare "
            "the subtype before the relationship, and load them again."
        )
    model.con.execute(f"DROP TABLE {quoted_table};")
    return True


def _copy_bridge_rows(model, old_table, new_table, columns, drop_source):
    """Copy rows by column name into `new_table` in one transaction; return whether every row arrived.

    `columns` holds (expression over the old table, new column, new SQL type). The source table is dropped only
    when `drop_source` is set and every old row is found in the new table; otherwise the transaction is rolled back
    and both tables stay as they were.
    """
    con = model.con
    quoted_old, quoted_new = _quote(old_table), _quote(new_table)
    targets = ", ".join(_quote(column) for _, column, _ in columns)
    sources = ", ".join(f"CAST({expr} AS {sql_type})" for expr, _, sql_type in columns)
    missing_sql = f"SELECT count(*) FROM (SELECT {sources} FROM {quoted_old} EXCEPT SELECT {targets} FROM {quoted_new})"
    if not drop_source:
        # Every row already there (a model declared again over its own file): nothing to write, which also holds
        # on a read-only connection.
        try:
            if con.execute(missing_sql).fetchone()[0] == 0:
                return True
        except Exception:
            pass  # the check is a shortcut only; the copy below decides
    try:
        con.execute("BEGIN TRANSACTION;")
        own_transaction = True
    except Exception:
        own_transaction = False
    try:
        con.execute(f"INSERT OR IGNORE INTO {quoted_new} ({targets}) SELECT {sources} FROM {quoted_old};")
        missing = con.execute(missing_sql).fetchone()[0]
        if missing:
            if own_transaction:
                con.execute("ROLLBACK;")
            return False
        if drop_source:
            con.execute(f"DROP TABLE IF EXISTS {quoted_old};")
        if own_transaction:
            con.execute("COMMIT;")
        return True
    except Exception:
        if own_transaction:
            try:
                con.execute("ROLLBACK;")
            except Exception:
                pass  # a transaction already ended by the failure: both tables are as they were
        return False


def _warn_rows_left_behind(model, old_table, new_table):
    """Warn that the rows of ``old_table`` stayed behind, when it holds any (an empty table leaves nothing behind)."""
    try:
        if model.con.execute(f"SELECT count(*) FROM {_quote(old_table)}").fetchone()[0] == 0:
            return
    except Exception:
        pass  # a table that cannot be counted is warned of
    warnings.warn(
        f"The rows of the earlier bridge table {old_table!r} could not all be copied into {new_table!r}, so "
        f"{old_table!r} was kept unchanged and no row was lost; copy its rows into {new_table!r} yourself.",
        RuntimeWarning,
        stacklevel=4,
    )


# --------------------------------------------------------------------------------------------------------------------
# The storage side of a relationship.


class RelationshipStorage:
    """The storage side of `Relationship`: creates its storage per concept and keeps the per-concept bridges."""

    # ----------------------------------------------------------------------------------------------------------------
    # Per-concept bridges.

    def bridge_for(self, concept_name=None):
        """The bridge mapping this relationship uses for the named concept, falling back to `mapped_to`."""
        if not concept_name:
            return self.mapped_to
        for bridges in (getattr(self, "_concept_bridges", None), getattr(self, "_primitive_bridges", None)):
            if bridges and bridges.get(concept_name) is not None:
                return bridges[concept_name]
        return self.mapped_to

    def primitive_bridge_mapping(self, concept_name=None):
        """The "JV:" mapping string of the named concept's value bridge, or None when it has none."""
        bridges = getattr(self, "_primitive_bridges", None)
        if not bridges:
            return None
        record = bridges.get(concept_name or self.source_concept_name)
        if record is None:
            return None
        return jt_mapping_string(record, prefix="JV")

    # ----------------------------------------------------------------------------------------------------------------
    # Value bridges.

    def _sync_primitive_bridge(self, source_concept):
        """Create the concept's value bridge, move rows from an earlier bridge of it, and queue its registration."""
        if not self.name:
            return
        model = self.model
        concept_name = source_concept._concept_name
        source_key = "source_id"
        value_column = str(self.name)
        claims = None
        if self._custom_mapping and isinstance(self.mapped_to, JoinTable):
            table = self.mapped_to.table_name
            source_key = self.mapped_to.source_key or source_key
            value_column = self.mapped_to.target_key or value_column
        else:
            table = f"rel_{str(source_concept.table_name).lower()}_{str(self.name).lower()}"
            claims = _registry(model, "_primitive_bridge_names")
            claimant = claims.get(table)
            if claimant is not None and claimant is not self:
                raise ValueError(
                    f"Relationship {str(self.name)!r} on {concept_name!r} would reuse the auto-named bridge table "
                    f"{table!r}, which another relationship already claims. Two relationships over the same concept "
                    "with the same value-role name cannot share one table -- that is how one silently overwrote the "
                    "other. Give at least one an explicit "
                    "mapped_to=JoinTable(table_name, 'source_id', value_column)."
                )
            claims[table] = self

        value_type = _sql_type_of_role(getattr(self, "target_type", None), "VARCHAR")
        identify_by = getattr(source_concept, "identify_by", None)
        key_names = list(identify_by.keys()) if identify_by else []
        if len(key_names) > 1:
            raise ValueError(
                f"Relationship {str(self.name)!r} on {concept_name!r} is a relationship to a primitive, which is "
                f"stored in a bridge table keyed by a single source column -- but {concept_name!r} has a composite "
                f"primary key {tuple(key_names)!r}. Collapsing it to its first column would let two different "
                "entities share one key and read back each other's values. Give the concept a single-column identity, "
                "or model this as a concept-to-concept relationship."
            )
        source_type = _identity_sql_type(source_concept)
        _validate_sql_type(source_type, f"{table}.{source_key}")
        _validate_sql_type(value_type, f"{table}.{value_column}")

        bridges = _registry(self, "_primitive_bridges")
        previous = bridges.get(concept_name)
        renamed_from = previous if previous is not None and previous.table_name and previous.table_name != table \
            else None

        index_columns = build_bridge_index_columns(self, table, reserved=(source_key, value_column))
        index_ddl = _index_columns_ddl(index_columns)
        if index_columns:
            key_list = _quote(source_key) + "".join(f", {_quote(column)}" for column, _ in index_columns)
        else:
            key_list = f"{_quote(source_key)}, {_quote(value_column)}"
        _create_unless_present(
            model, table,
            f"CREATE TABLE IF NOT EXISTS {_quote(table)} ({_quote(source_key)} {source_type}, {index_ddl}"
            f"{_quote(value_column)} {value_type}, PRIMARY KEY ({key_list}));",
        )

        record = JoinTable(table, source_key, value_column, index_keys=[column for column, _ in index_columns])
        if renamed_from is not None:
            self._move_value_bridge(renamed_from, record, source_type, value_type, index_columns)

        bridges[concept_name] = record
        if concept_name == self.source_concept_name or not isinstance(self.mapped_to, JoinTable):
            self.mapped_to = record
        mapping = self.primitive_bridge_mapping(concept_name)
        _queue_quietly(model, "vesk_register_relationship", (concept_name, str(self.name), "", mapping))

    def _move_value_bridge(self, old, new, source_type, value_type, index_columns):
        """Move the rows of a concept's earlier value bridge into its new one; drop the old one only when all moved."""
        model = self.model
        old_index = {str(key).lower(): key for key in old.index_keys or []}
        if not _table_column_types(model, old.table_name):
            moved = True
        elif sorted(old_index) != sorted(column.lower() for column, _ in index_columns):
            # Rows keyed by other index columns cannot be placed without losing their keys.
            moved = False
        else:
            columns = [(_quote(old.source_key), new.source_key, source_type)]
            columns += [(_quote(old_index[column.lower()]), column, sql_type) for column, sql_type in index_columns]
            columns.append((_quote(old.target_key), new.target_key, value_type))
            moved = _copy_bridge_rows(model, old.table_name, new.table_name, columns, drop_source=True)
        if not moved:
            _warn_rows_left_behind(model, old.table_name, new.table_name)
            return
        claims = getattr(model, "_primitive_bridge_names", None)
        if claims is not None and claims.get(old.table_name) is self:
            del claims[old.table_name]

    # ----------------------------------------------------------------------------------------------------------------
    # Propagation to existing subtypes.

    def _propagate_to_descendants(self, source_concept):
        """Register this relationship as a member of every existing subtype that lacks one of its name."""
        name = getattr(self, "name", None)
        if not name or getattr(self, "_propagating", False):
            return
        from .expression import PropertyReference

        self._propagating = True
        try:
            for descendant in concept_descendants(source_concept):
                if name in descendant.properties:
                    continue
                descendant.properties[name] = self
                setattr(descendant, name, PropertyReference(descendant, name, self))
        finally:
            self._propagating = False

    # ----------------------------------------------------------------------------------------------------------------
    # Storage sync.

    def _sync_schema(self, source_concept):
        """Create this relationship's storage for `source_concept` and queue its engine registrations."""
        with declaring_storage(self.model):
            self._sync_storage(source_concept)

    def _sync_storage(self, source_concept):
        from .property import ForeignKey

        self.model._schema_dirty = True
        if not getattr(source_concept, "_synced", True) or not keeps_own_copy(source_concept, self):
            return
        if self.target_concept_name is None:
            if self.is_primitive_valued:
                self._sync_primitive_bridge(source_concept)
                for descendant in concept_descendants(source_concept):
                    if keeps_own_copy(descendant, self):
                        self._sync_primitive_bridge(descendant)
            else:
                self._sync_unary_flag(source_concept)
            self._propagate_to_descendants(source_concept)
            return
        target = _concept_named(self.model, self.target_concept_name)
        if target is None:
            return

        renamed_from = None
        if self._custom_mapping and self.mapped_to is not None:
            mapping = resolve_bridge_qualification(
                self.model, self.mapped_to, self.source_concept_name, self.target_concept_name
            )
            self.mapped_to = mapping
        else:
            mapping, renamed_from = self._auto_named_bridge(source_concept, target)

        if isinstance(mapping, ForeignKey):
            self._sync_foreign_key_column(source_concept, target, mapping)
        elif isinstance(mapping, JoinTable):
            self._sync_bridge_table(source_concept, target, mapping, renamed_from)
        self._register_relationship(source_concept, mapping, ForeignKey)

    def _column_exists(self, table_name, column_name):
        from .column_cache import column_exists

        return column_exists(self.model, table_name, column_name)

    def _is_declaring_concept(self, concept):
        return concept._concept_name == self.source_concept_name

    def _sync_unary_flag(self, source_concept):
        column = str(self.name) if self.name else "unary_flag"
        sql_type = _sql_type_of_role(getattr(self, "target_type", None), "BOOLEAN")
        default = "false" if sql_type == "BOOLEAN" else "NULL"
        for concept in [source_concept, *concept_descendants(source_concept)]:
            table = concept.table_name
            if self._column_exists(table, column) or not keeps_own_copy(concept, self):
                continue
            _validate_sql_type(sql_type, f"{table}.{column}")
            refuse_column_after_rewrites(self.model, table, column, self.name)
            self.model.con.execute(
                f"ALTER TABLE {_quote(table)} ADD COLUMN {_quote(column)} {sql_type} DEFAULT {default};"
            )
            self.model.con.execute(f"UPDATE {_quote(table)} SET {_quote(column)} = {default};")

    def _sync_foreign_key_column(self, source_concept, target, mapping):
        column = mapping.column_name
        if self.fk_on_source:
            holder, referenced = source_concept, target
        else:
            holder, referenced = target, source_concept
        column_type = _identity_sql_type(referenced)
        if not self._column_exists(holder.table_name, column):
            refuse_column_after_rewrites(self.model, holder.table_name, column, self.name)
            self.model.con.execute(
                f"ALTER TABLE {_quote(holder.table_name)} ADD COLUMN {_quote(column)} {column_type};"
            )
        # A subtype synced against the target's column shares it with the declaring concept; its registration would
        # replace the declaring concept's queued key of the same (table, column) and lose it.
        if not self.fk_on_source and not self._is_declaring_concept(source_concept):
            return
        referenced_key = _pk_column(referenced)
        _queue_quietly(
            self.model, "vesk_register_fk", (holder.table_name, column, referenced.table_name, referenced_key)
        )

    def _auto_named_bridge(self, source_concept, target):
        """The automatically named bridge for this concept; returns (bridge, this concept's earlier bridge or None)."""
        model = self.model
        source_qualified = bridge_endpoint_is_qualified(model, self.source_concept_name)
        owner = auto_bridge_owner(self, source_concept)
        table = auto_bridge_table(owner, self.name, target)
        claim_auto_bridge(self, owner, target, table, source_concept._concept_name)
        bridge = JoinTable(
            table, "source_id", "target_id",
            source_qualified=source_qualified,
            target_qualified=bridge_endpoint_is_qualified(model, self.target_concept_name),
        )
        bridges = _registry(self, "_concept_bridges")
        concept_name = source_concept._concept_name
        previous = bridges.get(concept_name)
        renamed_from = previous if previous is not None and previous.table_name != table else None
        bridges[concept_name] = bridge

        # Every concept sharing this table must read and write it in the one key format it now has.
        for other_name, other in list(bridges.items()):
            if other_name == concept_name or other.table_name != table:
                continue
            if bool(other.source_qualified) == source_qualified and \
                    bool(other.target_qualified) == bool(bridge.target_qualified):
                continue
            replacement = JoinTable(
                other.table_name, other.source_key, other.target_key,
                source_qualified=source_qualified,
                target_qualified=bridge.target_qualified,
                index_keys=list(other.index_keys or []),
            )
            bridges[other_name] = replacement
            if getattr(self.mapped_to, "table_name", None) == table:
                self.mapped_to = replacement

        if concept_name == self.source_concept_name or not isinstance(self.mapped_to, JoinTable):
            self.mapped_to = bridge
        return bridge, renamed_from

    def _sync_bridge_table(self, source_concept, target, mapping, renamed_from):
        model = self.model
        table, source_key, target_key = mapping.table_name, mapping.source_key, mapping.target_key
        source_type = "VARCHAR" if mapping.source_qualified else _identity_sql_type(source_concept)
        target_type = "VARCHAR" if mapping.target_qualified else _identity_sql_type(target)
        _validate_sql_type(source_type, f"{table}.{source_key}")
        _validate_sql_type(target_type, f"{table}.{target_key}")
        index_columns = build_bridge_index_columns(
            self, table, mapping, reserved=(source_key, target_key, self.value_column_name)
        )
        q_table, q_source, q_target = _quote(table), _quote(source_key), _quote(target_key)
        # (column, SQL type) of every column beyond the two keys, for the row copy of a renamed bridge.
        extra_columns = []
        if self.value_type is not None:
            from .types import resolve_sql_type

            value_column = self.value_column_name or "value"
            value_type = resolve_sql_type(self.value_type)
            _validate_sql_type(value_type, f"{table}.{value_column}")
            index_ddl = _index_columns_ddl(index_columns)
            index_key_list = "".join(f", {_quote(column)}" for column, _ in index_columns)
            create = (
                f"CREATE TABLE IF NOT EXISTS {q_table} ({q_source} {source_type}, {q_target} {target_type}, "
                f"{index_ddl}{_quote(value_column)} {value_type}, PRIMARY KEY ({q_source}, {q_target}"
                f"{index_key_list}));"
            )
            extra_columns = [*index_columns, (value_column, value_type)]
        elif len(self.concepts_and_roles) == 3:
            create = (
                f"CREATE TABLE IF NOT EXISTS {q_table} ({q_source} {source_type}, field_1 VARCHAR, "
                f"{q_target} {target_type}, PRIMARY KEY ({q_source}, field_1, {q_target}));"
            )
            extra_columns = [("field_1", "VARCHAR")]
        else:
            create = (
                f"CREATE TABLE IF NOT EXISTS {q_table} ({q_source} {source_type}, {q_target} {target_type}, "
                f"PRIMARY KEY ({q_source}, {q_target}));"
            )

        realign_auto_named_bridge_key_types(
            model, table,
            {source_key: source_type, target_key: target_type},
            {source_key: self.source_concept_name, target_key: self.target_concept_name},
        )
        _create_unless_present(model, table, create)
        if renamed_from is not None:
            self._copy_renamed_bridge(renamed_from, mapping, source_concept, source_type, target_type, extra_columns)
        self._propagate_to_descendants(source_concept)

        source_pk = _pk_column(source_concept)
        target_pk = _pk_column(target)
        try:
            # A subtype sharing the declaring concept's bridge must not replace its source-end key registration.
            shares_declaring_table = not self._is_declaring_concept(source_concept) and \
                getattr(self.mapped_to, "table_name", None) == table
            if not mapping.source_qualified and not shares_declaring_table:
                _queue(model, "vesk_register_fk", (table, source_key, source_concept.table_name, source_pk))
            if not mapping.target_qualified:
                _queue(model, "vesk_register_fk", (table, target_key, target.table_name, target_pk))
        except Exception:
            pass  # best effort: the next catalog resync registers the foreign keys again

    def _copy_renamed_bridge(self, old, new, source_concept, source_type, target_type, extra_columns):
        """Copy a concept's earlier bridge rows by column name; the earlier table stays (others may use it)."""
        model = self.model
        if not _table_column_types(model, old.table_name):
            return
        source_expr = bridge_endpoint_key_sql(
            _quote(old.source_key), source_concept._concept_name,
            bool(new.source_qualified) and not bool(old.source_qualified),
        )
        target_expr = bridge_endpoint_key_sql(
            _quote(old.target_key), self.target_concept_name,
            bool(new.target_qualified) and not bool(old.target_qualified),
        )
        columns = [(source_expr, new.source_key, source_type), (target_expr, new.target_key, target_type)]
        columns += [(_quote(column), column, sql_type) for column, sql_type in extra_columns]
        if not _copy_bridge_rows(model, old.table_name, new.table_name, columns, drop_source=False):
            _warn_rows_left_behind(model, old.table_name, new.table_name)

    def _register_relationship(self, source_concept, mapping, foreign_key_class):
        try:
            if isinstance(mapping, foreign_key_class):
                on_source = self.fk_on_source or source_concept._concept_name == self.target_concept_name
                mapping_string = ("FK:" if on_source else "FKT:") + str(mapping.column_name)
            elif isinstance(mapping, JoinTable):
                value_column = None if self.value_type is None else (self.value_column_name or "value")
                mapping_string = jt_mapping_string(mapping, value_col=value_column)
            else:
                return
            _queue(
                self.model, "vesk_register_relationship",
                (source_concept._concept_name, str(self.name), self.target_concept_name, mapping_string),
            )
        except Exception:
            pass  # best effort: the next catalog resync registers the relationship again
