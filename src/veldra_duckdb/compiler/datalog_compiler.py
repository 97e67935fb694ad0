"""Evaluation of a model's Datalog rules (rules with a body): deciding whether anything needs doing, checking and
stratifying the program, giving recursive aggregates their semirings, and bringing the derived tables up to date
in one unit through the model's connection (inside the caller's transaction when one is open)."""

from __future__ import annotations

from typing import Any

from .datalog_affected import _affected_rule_names, _physical_relation_key
from .datalog_magic_driver import apply_datalog_preprocessing_and_rewrites, magic_sets_for
from .datalog_magic_driver import detect_bound_constants as _detect_bound_constants
from .datalog_magic_driver import query_can_affect_rules as _query_can_affect_rules
from .datalog_helpers import get_dest_table, get_relation_value_sum
from .datalog_rule import DatalogRule
from .datalog_scc import compute_sccs, member_components
from .datalog_semiring import (IMPLICIT_SEMIRINGS, SPANNING, TROPICAL, VITERBI, Semiring, choose_implied_semiring,
                               format_zero_value, verify_monotonicity)

__all__ = ["DatalogRule", "IMPLICIT_SEMIRINGS", "SPANNING", "Semiring", "TROPICAL", "VITERBI",
           "apply_datalog_preprocessing_and_rewrites", "compute_sccs", "evaluate_datalog_rules",
           "evaluate_datalog_rules_incremental", "format_zero_value", "get_dest_table", "get_relation_value_sum",
           "infer_semirings_and_verify_stratification", "verify_monotonicity"]

_MIN_ROUNDS = 100


def held_off(model: Any) -> bool:
    """Whether evaluation is held off: inside a deferred block, switched off, or on a database opened read-only
    (which answers from what the rules stored there)."""
    from ..read_only_database import database_is_read_only

    if getattr(model, "_deferring_evaluation", False) or not getattr(model, "auto_evaluate_rules", True):
        return True
    return database_is_read_only(model)


def has_rule_program(model: Any) -> bool:
    """Whether the model has rules, or relations rules wrote before that are still to be taken back."""
    if getattr(model, "datalog_rules", None):
        return True
    return bool(getattr(model, "_rule_written_tables", None) or getattr(model, "_rule_value_columns", None))


def _nothing_to_evaluate(model: Any) -> bool:
    """Whether evaluation is held off, or there are no rules, nothing rules wrote before to take back and no computed
    member's column to bring up to date."""
    from ..computed_members import computed_members

    if held_off(model):
        return True
    return not has_rule_program(model) and len(computed_members(model)) == 0


def _name_of(member: Any) -> str:
    name = getattr(member, "name", None)
    return str(name) if name is not None else str(member)


def infer_semirings_and_verify_stratification(model: Any, strata: Any = None) -> list:
    """Give every recursive aggregate member its semiring and refuse aggregation inside recursion without one.

    Returns the strata of the program (planned here when not given).
    """
    from .datalog_fivm_eligibility import get_fivm_eligible_relations
    from .datalog_program import mark_failing, plan_rules, stratify

    if strata is None:
        strata = stratify(plan_rules(model, list(model.datalog_rules), get_fivm_eligible_relations(model)))
    for stratum in strata:
        try:
            _verify_stratum(model, stratum)
        except Exception as exc:
            raise mark_failing(exc, stratum.relations)
    return strata


def _verify_stratum(model: Any, stratum: Any) -> None:
    inside = set(stratum.relations)
    if stratum.recursive:
        _choose_semirings(model, stratum)
    for p in stratum.rules:
        member = p.head.member
        for relation, kinds in p.reads.items():
            if relation in inside and "aggregate" in kinds and getattr(member, "semiring", None) is None:
                body = _reader_name(stratum, relation)
                raise ValueError(
                    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
                    f"property/relationship '{body}' and '{_name_of(member)}'"
                )


def _reader_name(stratum: Any, relation: Any) -> str:
    for p in stratum.rules:
        if p.head.relation == relation and p.head.member is not None:
            return _name_of(p.head.member)
    return str(relation[-1])


def _choose_semirings(model: Any, stratum: Any) -> None:
    by_member: dict = {}
    for p in stratum.rules:
        if p.head.kind == "value":
            by_member.setdefault(id(p.head.member), (p.head.member, []))[1].append(p.rule)
    for member, rules in by_member.values():
        combo = choose_implied_semiring(model, member, rules)
        if combo is not None and getattr(member, "semiring", None) is None:
            raise ValueError(
                "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
                f"property/relationship '{_name_of(member)}'" + _semiring_advice(member, combo)
            )


def _semiring_advice(member: Any, combo: tuple) -> str:
    """What makes a recursive aggregate of this shape evaluable: the semiring to declare on its member."""
    concept = str(getattr(member, "source_concept_name", None) or "concept").lower()
    declared = f"`{concept}.{_name_of(member)}.semiring = "
    if combo[0] in ("SUM", "COUNT"):
        return (f". A sum over the paths of a recursion (path counting) is evaluated under the counting semiring: "
                f"declare it with {declared}COUNTING` (`from veldra_duckdb import COUNTING`), or "
                "sum products (sum(a.x * e.w)) or sums (sum(a.x + e.w)) whose shape picks a semiring.")
    if combo[0] == "MAX":
        return (f". Declare a semiring that folds its values by MAX, as the rule asks ({declared}SPANNING` for a "
                "largest minimum, VITERBI for a largest product, "
                "`Semiring(\"longest\", \"MAX\", \"+\", float(\"-inf\"), 0)` for a largest sum; "
                "`from veldra_duckdb import Semiring, SPANNING, VITERBI`), or write the aggregate over an operator "
                "(max(a.x * e.w)) whose shape picks one.")
    return (f". Declare a semiring that folds its values by MIN, as the rule asks ({declared}TROPICAL` for a "
            "least sum; `from veldra_duckdb import TROPICAL`), or write the aggregate over an operator "
            "(min(a.x + e.w)) whose shape picks one.")


def _round_limit(model: Any, strata: list) -> int:
    """Rounds a recursive value stratum may take: enough for every path through the largest table it writes."""
    from ..loader_helpers import quote_identifier

    largest = 0
    for table in {p.head.table for stratum in strata for p in stratum.rules if p.head.kind == "value"}:
        largest = max(largest, model.con.execute(f"SELECT COUNT(*) FROM {quote_identifier(table)}").fetchone()[0])
    return max(_MIN_ROUNDS, 2 * largest + 2)


def _added_rules(model: Any) -> Any:
    """The rules added since the last successful evaluation, when nothing else changed; else None (run all)."""
    if getattr(model, "_datalog_data_dirty", True):
        return None
    previous = getattr(model, "_datalog_evaluated_rules", None) or []
    current = list(model.datalog_rules)
    if len(previous) == 0:
        return None
    current_ids = {id(rule) for rule in current}
    if any(id(rule) not in current_ids for rule in previous):
        return None  # a removed rule's rows must go: its relations are rebuilt in full
    before = {id(rule) for rule in previous}
    added = [rule for rule in current if id(rule) not in before]
    if len(added) == 0 or len(added) == len(current):
        return None
    return added


def _narrow_to_affected_rules(model: Any, strata: list) -> Any:
    """The strata cut down to the rules that rules added since the last evaluation can change; None to run all.

    The strata of the whole program are cut rather than the model's rule list: the relations no rule writes any more
    are read from the whole program. Kept are the added rules, the rules reading what they change, and the co-writers
    of each changed relation (a relation is rebuilt from all of its writers): by the engine's dependency rows (which
    see co-writers of one stored relation under different paths) and by the planned rules' reads (which see the
    entity tables a body scans).
    """
    from .datalog_program import Stratum, rule_name

    added = _added_rules(model)
    if added is None:
        return None
    planned = [p for stratum in strata for p in stratum.rules]
    must = _planned_closure(planned, added)
    names = _affected_rule_names(model, [rule_name(rule) for rule in added])
    if names is not None:
        must |= {id(p.rule) for p in planned if p.name in names}
    narrowed = []
    for stratum in strata:
        rules = [p for p in stratum.rules if id(p.rule) in must]
        if len(rules) > 0:
            narrowed.append(Stratum(stratum.relations, rules, stratum.recursive))
    return narrowed


def _planned_closure(planned: list, added: list) -> set:
    must = {id(rule) for rule in added}
    changed = {p.head.relation for p in planned if id(p.rule) in must}
    grew = True
    while grew:
        grew = False
        for p in planned:
            if id(p.rule) in must:
                continue
            if p.head.relation in changed or any(relation in changed for relation in p.reads):
                must.add(id(p.rule))
                changed.add(p.head.relation)
                grew = True
    return must


def _evaluate_program(model: Any, narrowed_by_query: bool = False, part: Any = None) -> None:
    """Evaluate the rules and bring computed members' columns up to date, in one unit.

    ``part`` runs only some of the rules: (the program's strata, the strata to run, the relations left as they are);
    the other rules' relations keep what they hold, and computed members among the left relations are not written.
    Inside the caller's open transaction the evaluation runs on one thread (see `recursion_threads`).
    """
    from ..recursion_threads import one_thread_inside_transaction

    with one_thread_inside_transaction(getattr(model, "con", None)):
        _evaluate_program_now(model, narrowed_by_query, part)


def _evaluate_program_now(model: Any, narrowed_by_query: bool, part: Any) -> None:
    from ..computed_members import refresh
    from ..rule_write_unit import rule_write_unit

    if part is None and not has_rule_program(model):
        with rule_write_unit(model):
            refresh(model)
        if not narrowed_by_query:
            from ..rule_inputs import program_texts

            model.__dict__["_evaluated_program_texts"] = program_texts(model, [])
        return
    from ..stored_rule_heads import record_value_columns
    from .datalog_derived_rows import clear_unwritten, clear_unwritten_values
    from .datalog_derived_values import record_all_values
    from .datalog_evaluator import ProgramRun
    from .datalog_fivm_bridge import bridge_strata

    if part is None:
        strata = infer_semirings_and_verify_stratification(model)
        run_strata, left_as_they_are = strata, frozenset()
    else:
        strata, run_strata, left_as_they_are = part
    written = {p.head.table for stratum in strata for p in stratum.rules if p.head.kind in ("set", "entities")}
    valued = {(p.head.table, p.head.columns[-1]) for stratum in strata for p in stratum.rules if p.head.kind == "value"}
    # A pass narrowed to a query's identities runs the rewritten rules on the library road.
    planned = {} if narrowed_by_query else _engine_plan(model, part is not None)
    narrowed = None if narrowed_by_query or part is not None else _narrow_to_affected_rules(model, strata)
    if narrowed is not None:
        run_strata = narrowed
    _refuse_ambiguous_union_links(model, run_strata)
    run = ProgramRun(model, run_strata, _round_limit(model, run_strata), planned)
    with rule_write_unit(model):
        try:
            before_bridge = _value_heads(run.strata)
            run.strata = bridge_strata(model, run.strata, partial=part is not None)
            bridged = {relation: keys for relation, keys in before_bridge.items()
                       if relation not in _value_heads(run.strata)}
            if not narrowed_by_query:
                # Rows of relations no rule writes any more go before the rules that read them run.
                before = set(getattr(model, "_rule_written_tables", None) or ())
                clear_unwritten(model.con, before - written)
                clear_unwritten_values(model.con, set(getattr(model, "_rule_value_columns", None) or ()) - valued)
                # Rules read computed members as the current data give them; once more after the rules, for the
                # computed members that read what the rules derive.
                refresh(model, left_as_they_are)
            run.prepare()
            run.run()
            run.write_back()
            for (table, column), keys in bridged.items():
                record_all_values(model.con, table, keys, column)  # a view keeps a column holding no stated value
            if not narrowed_by_query:
                refresh(model, left_as_they_are)
                record_value_columns(model, set(getattr(model, "_rule_value_columns", None) or ()), valued)
        finally:
            run.cleanup()
    if not narrowed_by_query:
        model._rule_value_columns = valued
        model._rule_written_tables = written
    if part is None and not narrowed_by_query:
        from ..rule_inputs import program_texts

        model.__dict__["_evaluated_program_texts"] = program_texts(model, strata)


def _value_heads(strata: list) -> dict:
    """{(table, column): key columns} of the value relations the strata write."""
    return {(p.head.table, p.head.columns[-1]): list(p.head.key_columns)
            for stratum in strata for p in stratum.rules if p.head.kind == "value"}


def _refuse_ambiguous_union_links(model: Any, strata: list) -> None:
    """Refuse the evaluation of a rule whose body reads links to a concept union while one of them stores a key
    several of the union's members hold (the stratum's relations stay as they are)."""
    from ..readable_text import rule_text
    from ..union_links import refuse_ambiguous_union_links
    from .datalog_program import mark_failing

    for stratum in strata:
        for p in stratum.rules:
            try:
                refuse_ambiguous_union_links(model, f"The rule {rule_text(p.rule)}", p.rule.query)
            except ValueError as exc:
                raise mark_failing(exc, stratum.relations) from None


def _engine_plan(model: Any, partial: bool) -> dict:
    """The engine's plan of the strata it writes. The engine plans the whole program: when only a part runs, a
    refusal of the whole by the engine leaves every stratum to the library's own evaluation."""
    from .datalog_engine_plan import engine_strata
    from .link_sets import keyless_link_tables

    if not partial:
        planned = engine_strata(model)
    else:
        try:
            planned = engine_strata(model)
        except ValueError:
            return {}
    if len(keyless_link_tables(model)) > 0:
        return {}  # the engine's statements read a link table without a key as it is: the library road reads sets
    return planned


_STORAGE_REBUILDS = 3


def _evaluate_program_storing(model: Any, narrowed: bool) -> None:
    """`_evaluate_program`, run again when tables that lost the rows it stored were rebuilt (see
    `table_storage_repair`): the run after it puts the lost rows back."""
    from .table_storage_repair import StorageRebuilt

    for _ in range(_STORAGE_REBUILDS):
        try:
            _evaluate_program(model, narrowed)
            return
        except StorageRebuilt:
            model._datalog_data_dirty = True  # every rule runs: a rebuilt table lacks rows of any of its writers
    _evaluate_program(model, narrowed)


def evaluate_datalog_rules(model: Any, query: Any = None) -> None:
    """Bring rule-derived data up to date; returns at once when nothing needs doing.

    Every rule-written relation ends holding exactly what its rules derive, and every computed member's column what
    its definition gives. The writes form one unit: a failure leaves every table as it was, and is recorded (see
    `failed_evaluation`) until an evaluation succeeds. Inside a transaction the caller holds, the writes join it and
    are not committed. Given a query that binds identities of concepts the rules' members come from (``x.id == 5``),
    the rules are narrowed to what those entities need, and stay due for a full evaluation afterwards.
    """
    from ..failed_evaluation import clear_failure, record_failure
    from ..open_cursor_transactions import conflict_of_open_transaction, refuse_evaluation_beside_open_writes
    from ..sibling_models import note_own_write

    if _nothing_to_evaluate(model):
        if not held_off(model):
            clear_failure(model)  # no rule and no computed member: nothing derived can be out of date
        return
    if not getattr(model, "datalog_dirty", False):
        return  # every relation already holds its full fixpoint, whatever a query binds
    if getattr(model, "_evaluating_datalog", False):
        return
    from ..rule_inputs import note_full_evaluation, scope_settled, unread_writes_only

    if unread_writes_only(model):
        # Nothing written since the last full evaluation is read by a rule: every relation holds its fixpoint.
        model.datalog_dirty = False
        model._datalog_data_dirty = False
        scope_settled(model)
        return
    model._evaluating_datalog = True
    note_own_write(model)
    try:
        try:
            refuse_evaluation_beside_open_writes(model)
            with magic_sets_for(model, query) as narrowed:
                _evaluate_program_storing(model, narrowed)
        except Exception as exc:
            from ..model_errors import told_in_model_terms

            told = conflict_of_open_transaction(model, exc)
            told = told_in_model_terms(model, exc) if told is exc else told
            record_failure(model, told)
            if told is exc:
                raise
            raise told from exc
        if narrowed:
            return  # derived only for the query's identities: the rules stay due for a full evaluation
        model.datalog_dirty = False
        model._datalog_data_dirty = False
        model._datalog_evaluated_rules = list(model.datalog_rules)
        note_full_evaluation(model, model.__dict__.pop("_evaluated_program_texts", None))
        clear_failure(model)
    finally:
        model._evaluating_datalog = False


def evaluate_rules_in_part(model: Any, part: tuple) -> None:
    """Evaluate a part of the rules (see `_evaluate_program`), leaving the model's dirty flags as they are: the rules
    left out are still due. The caller marks the model as evaluating (`_evaluating_datalog`)."""
    _evaluate_program(model, False, part)


def _describe_datalog_rule(rule: Any) -> str:
    texts = []
    for member in getattr(rule, "head_properties", ()):
        concept = getattr(member, "source_concept_name", None)
        texts.append(f"{concept}.{member.name}" if concept else str(member.name))
    if len(texts) == 0:
        return repr(rule)
    return ", ".join(sorted(texts))


def _rule_groups(rules: list) -> list:
    """The rules in dependency groups (members that depend on each other), each group after those it reads."""
    from ..rule_parent_rows import with_their_rules

    return with_their_rules([group for _members, group in member_components(rules) if len(group) > 0])


def evaluate_datalog_rules_incremental(model: Any, on_error: str = "collect") -> list:
    """Evaluate the rules one dependency group at a time; one result per rule tried."""
    from ..model_requirements import RuleResult

    from ..failed_evaluation import clear_failure, record_failure

    saved = list(getattr(model, "datalog_rules", None) or ())
    if len(saved) == 0:
        evaluate_datalog_rules(model)  # computed members' columns, and relations rules wrote before
        return []
    results, good, first_error = [], [], None
    for group in _rule_groups(saved):
        trial = good + [rule for rule in group if all(rule is not kept for kept in good)]
        model.datalog_rules[:] = trial
        model.datalog_dirty = True
        try:
            evaluate_datalog_rules(model)
        except Exception as exc:
            first_error = exc if first_error is None else first_error
            results.extend(RuleResult(rule, _describe_datalog_rule(rule), False, exc) for rule in group)
            continue
        good = trial
        results.extend(RuleResult(rule, _describe_datalog_rule(rule), True) for rule in group)
    if on_error == "skip":
        model.datalog_rules[:] = good
        model.datalog_dirty = False
        clear_failure(model)  # the tables hold what the rules kept derive: the last evaluation that succeeded
    else:
        model.datalog_rules[:] = saved
        model.datalog_dirty = True
        if first_error is not None:
            # Groups after a failed one were evaluated without it: until every rule is evaluated again, what any of
            # them wrote cannot be told apart from what it should hold.
            record_failure(model, first_error, whole=True)
    return results
