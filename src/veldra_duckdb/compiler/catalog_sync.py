"""Keeping the engine's semantic catalog in step with a model: sync epoch, resync locks and the full resync."""

from __future__ import annotations

import contextlib
import threading
from typing import Any

from .main import catalog_in_sync
from .main import connection_lock as _connection_lock

# The process-wide sync epoch: element 0 is the current value. Readers elsewhere hold
# this list and read element 0 at each use.
_SYNC_EPOCH: list[int] = [0]
_SYNC_EPOCH_LOCK = threading.Lock()

_CATALOG_RESYNC_LOCK = threading.RLock()
_DB_LOCKS: dict[str, threading.RLock] = {}
_DB_LOCKS_GUARD = threading.Lock()

RETRYABLE = "does not reference"

_INTERNAL_CLEAR_FLAG = "_vesk_internal_catalog_clear"
_UNSET = object()


# -- sync epoch ---------------------------------------------------------------

def _bump_sync_epoch() -> int:
    """Advance the epoch by one and return the value this call established."""
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH[0] += 1
        return _SYNC_EPOCH[0]


def invalidate_sync_epoch() -> None:
    """Put every model out of sync after a clear of the engine catalog made outside the resync."""
    _bump_sync_epoch()


# -- resync locks -------------------------------------------------------------

def _catalog_execute(con: Any) -> Any:
    """The connection's execute that skips the registration flush, or its plain execute."""
    if con is None:
        return None
    run = getattr(con, "execute_catalog_neutral", None)
    return run if run is not None else getattr(con, "execute", None)


def _database_key(model: Any) -> str:
    stored = getattr(model, "_vesk_database_key", _UNSET)
    if stored is not _UNSET and stored is not None:
        return stored
    key = ""
    try:
        run = _catalog_execute(getattr(model, "con", None))
        if run is not None:
            rows = run("PRAGMA database_list").fetchall()
            pairs = sorted(
                ((row[1], row[2]) for row in rows),
                key=lambda pair: (pair[0], pair[1] is not None, pair[1] or ""),
            )
            key = repr(pairs)
    except Exception:
        key = ""
    try:
        model._vesk_database_key = key
    except Exception:
        pass  # a model that refuses attributes computes its key again on each call
    return key


def _catalog_lock(model: Any) -> threading.RLock:
    key = _database_key(model)
    if not key:
        return _CATALOG_RESYNC_LOCK
    with _DB_LOCKS_GUARD:
        lock = _DB_LOCKS.get(key)
        if lock is None:
            lock = _DB_LOCKS[key] = threading.RLock()
        return lock


# -- foreign-key retry and query-made concepts --------------------------------

def _retry_recorded_fk_failures(model: Any) -> None:
    """Ask again for recorded foreign keys refused over orphaned child values.

    Inside a transaction the caller holds open, the retries are queued for the first flush after it: the engine
    checks a key on committed data, blind to the transaction's rows, and its refusal would abort the transaction.
    """
    failures = vars(model).get("_fk_registration_failures") if hasattr(model, "__dict__") else None
    if not failures:
        return
    con = getattr(model, "con", None)
    run = _catalog_execute(con)
    if run is None:
        return
    from ..catalog_batch import _has_flush_point, queue
    from ..transaction_state import NO_TRANSACTION, transaction_state

    if transaction_state(con) == NO_TRANSACTION:
        def retry(params: tuple) -> None:
            run("SELECT vesk_register_fk(?, ?, ?, ?);", params).fetchall()
    elif _has_flush_point(model):
        def retry(params: tuple) -> None:
            queue(model, "vesk_register_fk", params)
    else:
        return  # the records wait for a resync outside the transaction
    still_failing = []
    for entry in failures:
        if RETRYABLE not in (entry.get("error") or ""):
            still_failing.append(entry)
            continue
        try:
            retry(tuple(entry["params"]))
        except Exception as exc:
            still_failing.append({"params": entry["params"], "error": str(exc)})
    if still_failing:
        model._fk_registration_failures = still_failing
    else:
        with contextlib.suppress(AttributeError):
            del model._fk_registration_failures


def rows_keyed(concept: Any, key_columns: list) -> bool:
    """Whether the concept's table keeps exactly ``key_columns`` as its primary key: each row is then one entity
    whose key is never NULL, which lets the engine count a scan of the table alone by its rows."""
    from ..column_cache import primary_key_columns

    if len(key_columns) == 0:
        return False
    try:
        held = primary_key_columns(concept.model, concept.table_name)
    except Exception:
        return False  # a catalog that cannot answer: the engine counts the keys
    return len(held) > 0 and held == frozenset(str(column).lower() for column in key_columns)


def register_cte_concept(model: Any, concept: Any, properties: Any) -> None:
    """Register a query-made concept and its columns directly, without DDL or a resync."""
    try:
        con = model.con
        name = concept._concept_name
        con.execute("SELECT vesk_register_concept(?, ?, ?, ?);", (name, concept.table_name, "id", "")).fetchall()
        con.execute("SELECT vesk_mark_concept_synthetic(?);", (name,)).fetchall()
        for member_name, prop in properties.items():
            con.execute("SELECT vesk_register_property(?, ?, ?);", (name, member_name, prop.column_name)).fetchall()
    except Exception:
        pass  # best effort: the next full catalog resync registers the concept again


# -- full resync --------------------------------------------------------------

def sync_catalog_to_cpp(model: Any, force: bool = False) -> None:
    """Resync ``model`` into the engine catalog unless it is in sync (always when ``force``)."""
    with _connection_lock(model):
        with _catalog_lock(model):
            _sync_catalog_to_cpp_locked(model, force)


def _format_call_args(args: tuple) -> str:
    parts = ["'" + a.replace("'", "''") + "'" if isinstance(a, str) else repr(a) for a in args]
    if len(parts) == 1:
        return f"({parts[0]},)"
    return "(" + ", ".join(parts) + ")"


def _clear_engine_catalog(con: Any) -> None:
    """Clear the engine catalog, marking the clear as the resync's own so the proxy does not bump again."""
    try:
        vars(con)[_INTERNAL_CLEAR_FLAG] = True
    except Exception:
        pass  # a connection that refuses attributes: the proxy then counts the clear as a user's
    try:
        con.execute("SELECT vesk_clear_catalog();")
    except Exception:
        pass  # a closed connection, or one without the engine, has no catalog to clear
    finally:
        try:
            vars(con).pop(_INTERNAL_CLEAR_FLAG, None)
        except Exception:
            pass  # the flag could not be set above, so there is nothing to remove


def _sync_catalog_to_cpp_locked(model: Any, force: bool) -> None:
    if not force and catalog_in_sync(model):
        return
    from ..registration_flush import registration_connection
    from ..transaction_state import ABORTED, transaction_state

    con = getattr(model, "con", None)
    state = transaction_state(con)
    if state == ABORTED:
        return  # nothing can be registered in it; the model stays out of sync until the transaction has ended
    # Inside an open transaction the registrations run on a cursor, where a refusal cannot abort that transaction.
    with registration_connection(con, state) as registrar:
        _resync(model, con, registrar)


def _resync(model: Any, con: Any, registrar: Any) -> None:
    def get_all_properties(concept: Any) -> dict:
        merged: dict = {}
        for parent in getattr(concept, "extends", None) or []:
            merged.update(get_all_properties(parent))
        merged.update(getattr(concept, "properties", None) or {})
        return merged

    def get_inherited_property_names(concept: Any) -> set:
        names: set = set()
        for parent in getattr(concept, "extends", None) or []:
            names.update(getattr(parent, "properties", None) or {})
            names.update(get_inherited_property_names(parent))
        return names

    from ..catalog_batch import CatalogBatch
    from ..transaction_state import raise_if_step_aborted

    errors: list = []
    batch = CatalogBatch()

    plan_cache = getattr(model, "_plan_cache", None)
    if plan_cache is not None:
        plan_cache.clear()

    # The registrations the model has queued go out with the resync's own batch, after the clear (which would
    # undo them); foreign keys keep their own road, which records a refused one for a later retry.
    pending = _pending_registrations_without_foreign_keys(model)
    _clear_engine_catalog(registrar)
    my_epoch = _bump_sync_epoch()

    for view_name, view_sql in list((getattr(model, "views", None) or {}).items()):
        try:
            registrar.execute("SELECT vesk_register_view(?, ?)", (view_name, view_sql)).fetchall()
        except Exception as exc:
            errors.append(exc)

    from ..column_cache import prefetch_primary_keys

    concepts = list(getattr(model, "concepts", None) or [])
    prefetch_primary_keys(model, [table for table in (getattr(concept, "table_name", None) for concept in concepts)
                                  if isinstance(table, str)])
    for concept in concepts:
        concept_name = getattr(concept, "_concept_name", concept)
        try:
            concept_name = concept._concept_name
            _queue_concept(batch, concept)
            inherited = get_inherited_property_names(concept)
            for member_name, member in get_all_properties(concept).items():
                try:
                    _queue_member(model, batch, concept, member_name, member, inherited)
                except Exception as exc:
                    errors.append(exc)
                    print(f"WARNING: failed to register property {member_name} on {concept_name}: {exc}")
        except Exception as exc:
            errors.append(exc)
            print(f"WARNING: failed to register concept {concept_name}: {exc}")

    extra_syncs = list(getattr(model, "_extra_catalog_syncs", None) or [])
    for extra_sync in extra_syncs:
        # An extra sync that names its registrations goes out with the batch.
        for fn, args in getattr(extra_sync, "catalog_rows", None) or ():
            batch.add(fn, args)

    if pending is not None:
        batch.absorb_unissued(pending)
    for fn, args, error in batch.flush(registrar):
        errors.append(error)
        print(f"WARNING: failed to register {fn}{_format_call_args(tuple(args))}: {error}")

    for extra_sync in extra_syncs:
        if getattr(extra_sync, "catalog_rows", None) is not None:
            continue
        try:
            extra_sync()
        except Exception as exc:
            errors.append(exc)
            print(f"WARNING: failed to re-run extra catalog sync: {exc}")

    for name, violation_sql in list((getattr(model, "constraints", None) or {}).items()):
        try:
            registrar.execute("SELECT vesk_register_constraint(?, ?)", (name, violation_sql)).fetchall()
        except Exception as exc:
            errors.append(exc)
            print(f"WARNING: failed to re-register constraint {name}: {exc}")

    if getattr(model, "datalog_rules", None):
        from .datalog_catalog_sync import sync_datalog_rules

        sync_datalog_rules(model)

    _retry_recorded_fk_failures(model)

    if errors:
        # Each failure is optional, but one that aborted the caller's transaction must reach the caller.
        raise_if_step_aborted(con, "bringing the engine's catalog in step with the model", errors)
        return
    model._catalog_synced_epoch = my_epoch
    model._schema_dirty = False


def _pending_registrations_without_foreign_keys(model: Any) -> Any:
    """The model's queued registrations, taken off it, when they hold no foreign key; else None (left queued, they
    go out before the resync's first statement)."""
    from ..catalog_batch import CHECKED_ON_COMMITTED_DATA

    state = getattr(model, "__dict__", None)
    pending = state.get("_pending_catalog_batch") if state is not None else None
    if pending is None or len(pending) == 0 or pending.holds_any(CHECKED_ON_COMMITTED_DATA):
        return None
    return state.pop("_pending_catalog_batch")


def _queue_concept(batch: Any, concept: Any) -> None:
    name = concept._concept_name
    props = getattr(concept, "properties", None)
    key_columns = []
    for field in concept.get_identity_scheme():
        member = props.get(field) if props is not None else None
        column = getattr(member, "column_name", None) if member is not None else None
        key_columns.append(column if column is not None else field)
    parents = ",".join(parent._concept_name for parent in getattr(concept, "extends", None) or [])
    key_text = ",".join(key_columns) if key_columns else "id"
    batch.add("vesk_register_concept", (name, concept.table_name, key_text, parents))
    if getattr(concept, "_is_cte_backed", False):
        batch.add("vesk_mark_concept_synthetic", (name,))
    elif rows_keyed(concept, key_columns):
        batch.add("vesk_mark_concept_rows_keyed", (name,))
    from ..inherited_storage import key_owner

    owner = key_owner(concept)
    if owner is not concept:
        batch.add("vesk_set_concept_key_owner", (name, owner._concept_name))


def _queue_member(model: Any, batch: Any, concept: Any, member_name: str, member: Any, inherited: set) -> None:
    from ..inherited_storage import keeps_own_copy

    if not keeps_own_copy(concept, member):
        return  # registered where it is stored: the engine finds it on that ancestor and reads that ancestor's row
    concept_name = concept._concept_name
    is_c2c = getattr(member, "is_concept_to_concept", False)
    column = getattr(member, "column_name", None)

    # A subtype whose table lacks an inherited plain column simply does not have that member.
    if (
        not is_c2c
        and not getattr(member, "is_primitive_valued", False)
        and member_name in inherited
        and column
        and not member._column_exists(concept.table_name, column)
    ):
        return

    bridge_mapping = getattr(member, "primitive_bridge_mapping", None)
    if bridge_mapping is not None:
        mapping = bridge_mapping(concept_name)
        if isinstance(mapping, str) and mapping:
            batch.add("vesk_register_relationship", (concept_name, member_name, "", mapping))
            return

    if not is_c2c:
        batch.add("vesk_register_property", (concept_name, member_name, column))
        return

    target_name = getattr(member, "target_concept_name", None) or member.target_concept._concept_name
    mapping = _relationship_mapping(model, concept_name, member_name, member, target_name)
    batch.add("vesk_register_relationship", (concept_name, member_name, target_name, mapping))
    for prop_name in getattr(member, "properties", None) or {}:
        batch.add("vesk_register_relationship_property", (member_name, prop_name))
    for prop_name in sorted(getattr(member, "_algebraic_properties", None) or ()):
        batch.add("vesk_register_relationship_property", (member_name, prop_name))


def _relationship_mapping(model: Any, concept_name: str, member_name: str, member: Any, target_name: str) -> str:
    from ..relationship import ForeignKey, JoinTable, Relationship, jt_mapping_string, resolve_bridge_qualification

    mapped_to = getattr(member, "mapped_to", None)
    is_relationship = isinstance(member, Relationship)

    if isinstance(mapped_to, ForeignKey):
        fk_in_target = is_relationship and not getattr(member, "fk_on_source", False)
        prefix = "FKT:" if fk_in_target and concept_name != target_name else "FK:"
        return prefix + str(mapped_to.column_name)

    if isinstance(mapped_to, JoinTable):
        bridge_for = getattr(member, "bridge_for", None)
        bridge = bridge_for(concept_name) if bridge_for is not None else mapped_to
        source_name = getattr(member, "source_concept_name", None) or concept_name
        resolved = resolve_bridge_qualification(model, bridge, source_name, target_name)
        if resolved is not bridge:
            # Write the resolution back so later writers and readers see the same flags.
            concept_bridges = getattr(member, "_concept_bridges", None)
            if concept_bridges and concept_name in concept_bridges:
                concept_bridges[concept_name] = resolved
            if member.mapped_to is bridge:
                member.mapped_to = resolved
            bridge = resolved
        if is_relationship:
            value_col = None if getattr(member, "value_type", None) is None else (member.value_column_name or "value")
        else:
            value_col = None if getattr(member, "target_type", None) is None else (member.column_name or member_name)
        return jt_mapping_string(bridge, value_col=value_col)

    return "FK:" + str(member.column_name)
