"""Procedure scopes (`model.procedure(...)`): statements that overwrite, merge into or clear relations, and loops.

Each statement becomes a short list of SQL texts (see ``compiler.procedural_dml``) that runs at once, or, inside
``with p.loop():``, is recorded and replayed every round until a ``break_if`` test holds. The writes of one list
run as one unit: when one of them fails, the relation is left as it was before the list.
"""

from __future__ import annotations

import re
from typing import Any, Self

MAX_LOOP_ITERATIONS = 10000

_CONCEPT_PLACEHOLDER_RE = re.compile(r"\{Concept:")

_SINGLETON_CONCEPT_NAME = "_ProcSingleton"

_OUT_OF_SCOPE_MESSAGE = (
    "Relation {name} is neither a procedure output (pass it as a model.procedure(...) argument) nor declared inside "
    "the procedure body -- a procedure can't mutate a global relation it wasn't given (mirrors Zeph rovik's 'Global "
    "rule found in body')."
)
_NESTED_LOOP_MESSAGE = (
    "Nested `with p.loop():` blocks are not supported by the current rovik DSL implementation -- run them "
    "sequentially instead."
)
_BREAK_OUTSIDE_LOOP_MESSAGE = "p.break_if(...) may only be called inside a `with p.loop():` block."
_NO_BREAK_MESSAGE = "`with p.loop():` body recorded no p.break_if(...) condition -- it would never terminate."


def _relation_identity(obj: Any) -> int:
    """The identity of the member behind ``obj``: every reference to a member shares its member's identity."""
    from .expression import PropertyReference

    if isinstance(obj, PropertyReference):
        return id(obj.prop_obj)
    return id(obj)


def _get_singleton_concept(model: Any) -> Any:
    """The hidden one-row concept (id 0) that anchors concept-less properties declared in procedures."""
    from .loader_helpers import quote_identifier
    from .types import Integer

    existing = getattr(model, "_proc_singleton", None)
    if existing is not None:
        return existing
    concept = model.Concept(_SINGLETON_CONCEPT_NAME, identify_by={"id": Integer})
    model.con.execute(f"INSERT OR IGNORE INTO {quote_identifier(concept.table_name)} (id) VALUES (0)")
    model._proc_singleton = concept
    return concept


class _StatementUnit:
    """The SQL texts of one procedure statement; ``atomic`` units run their writes all-or-nothing."""

    __slots__ = ("atomic", "texts")

    def __init__(self, texts: list, atomic: bool) -> None:
        self.texts = texts
        self.atomic = atomic


def _run_plain(model: Any, texts: list) -> None:
    for text in texts:
        model.con.execute(text)


def _run_atomic(model: Any, texts: list) -> None:
    """Run the create statement, then the writes in one transaction, so a failing write undoes the earlier ones.

    Rules are not settled between the writes: they would see the relation half rewritten. Inside a transaction the
    caller opened, the caller's transaction is the unit (the database aborts it when a statement fails).
    """
    from .rule_write_unit import in_open_transaction

    if len(texts) <= 2:
        _run_plain(model, texts)
        return
    model.con.execute(texts[0])
    # Asked, not tried: a refused BEGIN would abort the caller's transaction and lose its earlier writes.
    if in_open_transaction(model.con):
        _run_writes_unsettled(model, texts[1:])
        return
    model.con.execute("BEGIN TRANSACTION")
    try:
        _run_writes_unsettled(model, texts[1:])
    except BaseException:
        model.con.rollback()
        raise
    model.con.execute("COMMIT")


def _run_writes_unsettled(model: Any, texts: list) -> None:
    from .compiler.main import connection_lock

    # Held while the flag is raised: a deferred block that another thread closes meanwhile would be undone here.
    with connection_lock(model):
        previous = getattr(model, "_deferring_evaluation", False)
        model._deferring_evaluation = True
        try:
            _run_plain(model, texts)
        finally:
            model._deferring_evaluation = previous


def _run_unit(model: Any, unit: _StatementUnit) -> None:
    if unit.atomic:
        _run_atomic(model, unit.texts)
    else:
        _run_plain(model, unit.texts)


class LoopContext:
    """One ``with p.loop():`` block: records statements and break tests, then drives them as a do-while loop."""

    def __init__(self, proc: "ProcedureContext") -> None:
        self.proc = proc
        self.statements: list = []
        self.break_conditions: list = []
        self._units: list = []

    def _record(self, unit: _StatementUnit) -> None:
        self.statements.extend(unit.texts)
        self._units.append(unit)

    def __enter__(self) -> Self:
        if self.proc._active_loop is not None:
            raise ValueError(_NESTED_LOOP_MESSAGE)
        self.proc._active_loop = self
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        self.proc._active_loop = None
        if exc_type is None:
            self._drive()
        return False

    def _drive(self) -> None:
        model = self.proc.model
        if len(self.break_conditions) == 0:
            raise ValueError(_NO_BREAK_MESSAGE)
        for _ in range(MAX_LOOP_ITERATIONS):
            for unit in self._units:
                _run_unit(model, unit)
            model.datalog_dirty = True
            for sql, empty in self.break_conditions:
                found = bool(model.con.execute(sql).fetchone()[0])
                if found != empty:
                    return
        raise RuntimeError(
            f"Loop did not converge within {MAX_LOOP_ITERATIONS} iterations -- check the break_if(...) condition(s)."
        )


class _ArityBuilder:
    """``p.with_arity(n)``: an upsert keyed on ``n`` columns."""

    def __init__(self, proc: "ProcedureContext", arity: Any) -> None:
        self.proc = proc
        self.arity = arity

    def upsert(self, cons: Any, *filters: Any) -> None:
        """Merge the consequence's rows into its relation: matched rows updated, new rows added, others kept."""
        from .compiler.procedural_dml import build_source_select, build_upsert_sql

        proc = self.proc
        relation, phys, create_stmt, tmp_name = build_source_select(proc.model, filters, cons)
        proc._check_relation_scope(relation)
        proc._dispatch_unit(_StatementUnit(build_upsert_sql(phys, create_stmt, tmp_name, self.arity, proc.model),
                                           atomic=True))


class ProcedureContext:
    """The scope of ``with model.procedure(*outputs) as p:``.

    Members declared through the model while the scope is entered are the procedure's own; a statement may write only
    those and the outputs (``ValueError`` otherwise). Concept-less properties declared here are anchored on a hidden
    one-row concept, so ``Iter = m.Property("{Integer:iter}")`` then ``p.assign(Iter(Iter + 1))`` works.
    """

    def __init__(self, model: Any, outputs: tuple) -> None:
        self.model = model
        self.outputs = outputs
        self._output_ids = {_relation_identity(output) for output in outputs}
        self._local_ids: set = set()
        self._active_loop: LoopContext | None = None

    # -- scope ---------------------------------------------------------------------------------------------------------

    def __enter__(self) -> Self:
        model = self.model
        self._orig_concept = model.Concept
        self._orig_property = model.Property
        self._orig_relationship = model.Relationship
        model.Concept = self._wrap_concept
        model.Property = self._wrap_property
        model.Relationship = self._wrap_relationship
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        model = self.model
        model.Concept = self._orig_concept
        model.Property = self._orig_property
        model.Relationship = self._orig_relationship
        return False

    def _wrap_concept(self, *args: Any, **kwargs: Any) -> Any:
        concept = self._orig_concept(*args, **kwargs)
        self._local_ids.add(id(concept))
        return concept

    def _wrap_relationship(self, *args: Any, **kwargs: Any) -> Any:
        relationship = self._orig_relationship(*args, **kwargs)
        self._local_ids.add(id(relationship))
        return relationship

    def _wrap_property(self, fstring: Any, *args: Any, **kwargs: Any) -> Any:
        if _CONCEPT_PLACEHOLDER_RE.search(fstring) is not None:
            prop = self._orig_property(fstring, *args, **kwargs)
            self._local_ids.add(id(prop))
            return prop
        anchor = _get_singleton_concept(self.model)
        prop = self._orig_property("{Concept:" + anchor._concept_name + "} " + fstring, *args, **kwargs)
        reference = getattr(anchor, prop.name)
        self._local_ids.add(id(prop))
        return reference

    def _check_relation_scope(self, relation: Any) -> None:
        identity = _relation_identity(relation)
        if identity in self._output_ids or identity in self._local_ids:
            return
        name = getattr(relation, "name", None)
        shown = repr(str(name)) if name is not None else str(relation)
        raise ValueError(_OUT_OF_SCOPE_MESSAGE.format(name=shown))

    # -- statements ----------------------------------------------------------------------------------------------------

    def assign(self, cons: Any, *filters: Any) -> None:
        """Replace the relation's contents by the consequence's rows under ``filters``."""
        from .compiler.procedural_dml import build_assign_sql, build_source_select

        relation, phys, create_stmt, tmp_name = build_source_select(self.model, filters, cons)
        self._check_relation_scope(relation)
        self._dispatch_unit(_StatementUnit(build_assign_sql(phys, create_stmt, tmp_name), atomic=True))

    def with_arity(self, n: Any) -> _ArityBuilder:
        """An upsert keyed on ``n`` columns (2 for a weighted-binary relation, 0 for a plain join table)."""
        return _ArityBuilder(self, n)

    def empty(self, relation: Any) -> None:
        """Clear the whole relation: delete a join table's rows, or reset a column (the entities stay)."""
        from .compiler.procedural_dml import build_empty_sql, resolve_relation_physical

        self._check_relation_scope(relation)
        member = relation.prop_obj if _is_member_reference(relation) else relation
        phys = resolve_relation_physical(member, self.model)
        self._dispatch_unit(_StatementUnit(build_empty_sql(phys, self.model), atomic=True))

    def raw_sql(self, sql: Any) -> None:
        """Run (or record) literal SQL: one statement text, or an iterable of them in order; not scope-checked."""
        texts = [sql] if isinstance(sql, str) else list(sql)
        self._dispatch(texts)

    def _dispatch(self, stmts: list) -> None:
        """Run the statements in order (or record them into the open loop), then mark the rules' data dirty."""
        self._dispatch_unit(_StatementUnit(list(stmts), atomic=False))

    def _dispatch_unit(self, unit: _StatementUnit) -> None:
        if self._active_loop is not None:
            self._active_loop._record(unit)
            return
        _run_unit(self.model, unit)
        self.model.datalog_dirty = True

    # -- loops ---------------------------------------------------------------------------------------------------------

    def loop(self) -> LoopContext:
        """A ``with p.loop():`` block: its statements are recorded, then replayed until a ``break_if`` holds."""
        return LoopContext(self)

    def break_if(self, *filters: Any, empty: bool = False) -> None:
        """End the open loop after the first round at whose end ``filters`` match a row (with ``empty``: none)."""
        from .expression_nodes import AliasedExpression
        from .query import Query

        loop = self._active_loop
        if loop is None:
            raise ValueError(_BREAK_OUTSIDE_LOOP_MESSAGE)
        query = Query(self.model, list(filters))
        query.select(AliasedExpression(1, "one"))
        loop.break_conditions.append(("SELECT EXISTS (" + query.to_sql() + ")", empty))


def _is_member_reference(obj: Any) -> bool:
    from .expression import PropertyReference

    return isinstance(obj, PropertyReference)
