"""Model-level ``define``: view concepts, pending rules and literal facts; facts as rules; the pending-rule flush.

A bodiless rule is applied once, when rules are next settled: as a computed member (its definition is recorded, the
stored rows are updated by one statement, and every later rule evaluation keeps them following the definition), as a
standing rule over the concepts it reads, or as facts written once. A rule that fails leaves the tables, and a computed member's definition, as they were before it.
"""

from __future__ import annotations

import re
from typing import Any

import duckdb

from .loader_helpers import lookup_fields_of, quote_identifier
from .node_dispatch import is_exactly


def _head_classes() -> tuple:
    from .expression import Expression
    from .member_call import PropertyReferenceCall, RelationshipCall

    return RelationshipCall, PropertyReferenceCall, Expression


def _computed_value_classes() -> tuple:
    from .aggregate_expression import AggregateExpression
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .expression import Expression, PropertyReference
    from .expression_nodes import FunctionCallExpression

    return Concept, ConceptReference, Expression, FunctionCallExpression, PropertyReference, AggregateExpression


def _is_rule_head(rules: tuple) -> bool:
    from .concept_helpers import EntityCreation

    heads, computed = _head_classes(), _computed_value_classes()
    for rule in rules:
        if isinstance(rule, heads):
            return True
        if isinstance(rule, EntityCreation):
            for value in rule._properties.values():
                if isinstance(value, computed):
                    return True
    return False


def define(model: Any, *rules: Any) -> Any:
    """Route a model-level ``define``: a view concept, a pending rule (returned), or facts written at once."""
    from .concept import Concept
    from .loader import load_facts
    from .loader_weighted_link import refuse_weighted_link_frames
    from .model_helpers import RuleBuilder
    from .read_only_database import database_is_read_only

    refuse_weighted_link_frames(rules)
    if len(rules) == 2 and type(rules[0]) is Concept and hasattr(rules[1], "select"):
        return _define_view(model, rules[0], rules[1])
    from .define_lists import refuse_misplaced_lists

    refuse_misplaced_lists(model, "model.define", rules)
    if _is_rule_head(rules):
        from .link_counts import consequences_counting_linked_entities
        from .path_aggregate_refusals import refuse_in_model_define

        rules = consequences_counting_linked_entities(rules)
        refuse_in_model_define(model, rules)
        _check_standing_rule(model, rules)
        if database_is_read_only(model) and _writes_stored_rows(rules):
            _refuse_on_read_only(model, rules)
        _refuse_in_aborted_transaction(model, rules, only_if=_writes_stored_rows)
        return RuleBuilder(model, rules)
    _refuse_on_read_only(model, rules)
    _refuse_in_aborted_transaction(model, rules)
    from .rule_rows_release import stating_facts
    from .rule_write_unit import declare_missing_members, rule_write_unit

    declare_missing_members(model, rules)
    with rule_write_unit(model), stating_facts(model):
        load_facts(model, rules)
    return model


def _refuse_on_read_only(model: Any, rules: tuple) -> None:
    from .held_rules import describe_define
    from .read_only_database import refuse_write_on_read_only

    refuse_write_on_read_only(model, describe_define(rules))


def _refuse_in_aborted_transaction(model: Any, rules: tuple, call: str = "model.define(", only_if: Any = None) -> None:
    """Refuse the define of `rules` (made by `call`) inside an aborted transaction; with `only_if`, only when it
    holds of the rules (asked only then)."""
    from .held_rules import describe_define
    from .transaction_state import ABORTED, refuse_write_in_aborted_transaction, transaction_state

    if transaction_state(model.con) != ABORTED or (only_if is not None and not only_if(rules)):
        return
    refuse_write_in_aborted_transaction(model.con, describe_define(rules).replace("model.define(", call, 1))


def _refuse_facts_on_read_only(model: Any, consequences: tuple) -> None:
    """Facts stated as rules are facts all the same: a database opened read-only, where rules are not evaluated,
    would answer without them."""
    from .held_rules import describe_define
    from .read_only_database import refuse_write_on_read_only

    refuse_write_on_read_only(model, describe_define(consequences).replace("model.define(", "model.define_facts(", 1))


def _writes_stored_rows(consequences: tuple) -> bool:
    """Whether applying the define writes rows or values into tables, as facts do; a standing rule over other
    concepts and a member computed from its concept's other members are rules, read from what rule evaluation
    stored or from the definition."""
    if len(_standing_rule_sources(consequences)) > 0:
        return False
    from .compiler.utils import extract_variables
    from .define_lists import carries_lists

    if any(carries_lists(cons) for cons in consequences):
        return True
    rule = _as_property_definition(consequences[0]) if len(consequences) == 1 else None
    if not _is_computed_member(consequences, rule):
        return True
    variables: set = set()
    extract_variables(rule.value, variables)
    return len(variables) == 0  # a constant is written into every row once


def _check_standing_rule(model: Any, rules: tuple) -> None:
    """Build, and drop, the conditional rule an entity creation over other concepts becomes when it is applied.

    A rule the Datalog side cannot take is refused now, with that side's own error, instead of failing later
    before some statement, where the failure is only printed.
    """
    sources = _standing_rule_sources(rules)
    if len(sources) == 0:
        return
    from .compiler.datalog_compiler import DatalogRule
    from .query import Query

    DatalogRule(rules, Query(model, list(sources)))


def _refuse_dropping_rows(model: Any, view_concept: Any) -> None:
    """Refuse making ``view_concept`` a view when its table is not the model's to drop: one the model did not create
    (the user's, adopted at the declaration), or one that holds rows."""
    table = view_concept.table_name
    if not getattr(view_concept, "_synced", True) or not view_concept._table_exists():
        return
    name = view_concept._concept_name
    head = f"define({name}, query) would make the concept {name!r} a view and drop its table {table!r}, which"
    if table.lower() not in model.__dict__.get("_created_tables", set()):
        raise ValueError(
            f"{head} the model did not create (it was there before the concept was declared). The model never drops "
            "a table it did not create: define the view under a concept of another name, or drop the table yourself."
        )
    rows = model.con.execute(f"SELECT count(*) FROM {quote_identifier(table)}").fetchone()[0]
    if rows > 0:
        raise ValueError(
            f"{head} holds {rows} row(s). Define the view under a concept of another name, or delete the rows first."
        )


def _define_view(model: Any, view_concept: Any, query: Any) -> Any:
    """Make ``view_concept`` the face of ``query``: one String member per named projection, then the engine's view.

    Refused (``ValueError``) before anything changes when the concept's table is not the model's own empty table.
    The view is registered before the concept's table is dropped, so a refused registration keeps the table.
    """
    from .compiler.main import compile_query
    from .expression import AliasedExpression, PropertyReference
    from .property import Property
    from .view_path_aggregates import view_query

    from .view_subtypes import refuse_view_with_subtypes

    refuse_view_with_subtypes(model, view_concept)
    _refuse_dropping_rows(model, view_concept)

    for proj in query.projections:
        if isinstance(proj, AliasedExpression):
            name = proj.alias_name
        elif isinstance(proj, PropertyReference):
            name = proj.name
        else:
            name = None
        if name is not None and str(name) != "" and str(name) not in view_concept.properties:
            Property(model, "{Concept:" + str(view_concept._concept_name) + "} has {Primitive:String:" + str(name) + "}")
    _set_quietly(model, "SET vesk_no_asserted_key_elimination=true")
    try:
        sql = compile_query(view_query(query))
    finally:
        _set_quietly(model, "SET vesk_no_asserted_key_elimination=false")
    model.con.execute("SELECT vesk_register_view(?, ?)", (view_concept._concept_name, sql)).fetchall()
    try:
        model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(view_concept.table_name) + ";")
    except Exception:
        pass  # a stale table of that name or a read-only connection: the registered view already answers
    model.views[view_concept._concept_name] = sql
    return model


def _set_quietly(model: Any, statement: str) -> None:
    try:
        model.con.execute(statement)
    except Exception:
        pass  # an engine without the setting: the compile below runs with its default


def define_facts(model: Any, *consequences: Any) -> Any:
    """Register each consequence as a rule of its own with an empty body, so it unions with rules on its relation."""
    from .compiler.datalog_compiler import DatalogRule
    from .define_lists import refuse_fact_lists
    from .query import Query

    from .fact_values import with_decimals_as_text, without_missing_values

    refuse_fact_lists(model, consequences)
    consequences = without_missing_values(consequences)
    with_decimals_as_text(consequences)
    _refuse_facts_on_read_only(model, consequences)
    _refuse_in_aborted_transaction(model, consequences, "model.define_facts(")
    from .computed_member_rules import refuse_rule_on_computed_member
    from .rule_parent_rows import parent_row_rules

    rules = [DatalogRule([cons], Query(model, [])) for cons in consequences]
    for rule in rules:
        refuse_rule_on_computed_member(model, rule)  # before any of them is declared
    for rule in rules:
        model.datalog_rules.append(rule)
        model.datalog_rules.extend(parent_row_rules(rule, rule.query))
    with model.rule_only_change():
        model.datalog_dirty = True
    return model


# --------------------------------------------------------------------------------------------------------------------
# The pending-rule flush.


def _describe_rule_builder(rule_builder: Any) -> str:
    """A label of a pending rule: "<Concept>.<member>" when its first consequence assigns a member, else the
    consequence as written."""
    from .readable_text import readable

    try:
        first = rule_builder.consequences[0]
        prop_ref = getattr(first, "prop_ref", None)
        if prop_ref is not None:
            concept_ref = getattr(prop_ref, "concept_ref", None)
            concept = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
            concept_name = getattr(concept, "_concept_name", None)
            if not concept_name:
                concept_name = getattr(concept, "name", None)
            if isinstance(concept_name, str) and concept_name:
                return f"{concept_name}.{prop_ref.name}"
        return readable(first)
    except Exception:
        return repr(rule_builder)


def flush_pending_rules(model: Any, on_error: str = "raise", automatic: bool = False) -> Any:
    """Apply the model's pending rules once, in queue order.

    "raise": the first failure propagates and puts that rule and the rest back at the front of the queue, the
    failing one held. Any other mode returns one ``RuleResult`` per rule; "collect" keeps failed rules pending (held),
    others drop them. ``automatic`` (the settle before a statement) passes over held rules and holds, with a warning,
    each rule that fails, going on with the others: a define that cannot be written must not stop the statements
    that follow it.
    """
    from .held_rules import hold, is_held, release
    from .model_errors import told_in_model_terms
    from .model_requirements import RuleResult

    raising = on_error == "raise" or automatic
    queue = getattr(model, "_pending_rules", None)
    if not queue:
        return None if raising else []
    pending = list(queue)
    queue.clear()
    from .sibling_models import note_own_write

    note_own_write(model)  # the defines write through connections of the model's own
    results: list = []
    for index, rule_builder in enumerate(pending):
        if automatic and is_held(rule_builder):
            queue.append(rule_builder)
            continue
        try:
            _apply_one_pending_rule(model, rule_builder)
        except Exception as raised:
            if isinstance(raised, duckdb.InterruptException):
                queue[:0] = pending[index:]
                raise
            error = told_in_model_terms(model, raised)  # the loader's statements are not the user's
            if automatic:
                hold(rule_builder, error)
                queue.append(rule_builder)
                continue
            rule_builder.failure = error
            if raising:
                queue[:0] = pending[index:]
                if error is raised:
                    raise
                raise error from raised
            results.append(RuleResult(rule_builder, _describe_rule_builder(rule_builder), False, error))
            if on_error == "collect":
                queue.append(rule_builder)
            continue
        release(rule_builder)
        if not raising:
            results.append(RuleResult(rule_builder, _describe_rule_builder(rule_builder), True, None))
    return None if raising else results


# --------------------------------------------------------------------------------------------------------------------
# Applying one pending rule.


def _as_property_definition(rule: Any) -> Any:
    from .expression import Expression, PropertyReference
    from .member_call import PropertyReferenceCall
    from .property import PropertyDefinition

    if isinstance(rule, PropertyReferenceCall):
        return PropertyDefinition(rule.prop_ref, rule.target)
    if isinstance(rule, Expression) and rule.op in ("=", "==") and isinstance(rule.left, PropertyReference):
        return PropertyDefinition(rule.left, rule.right)
    return rule


def _is_computed_member(consequences: tuple, rule: Any) -> bool:
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .property import PropertyDefinition

    return (
        len(consequences) == 1
        and isinstance(rule, PropertyDefinition)
        and "wrapper" not in getattr(rule.value, "__dict__", {})
        and not isinstance(rule.value, (Concept, ConceptReference, tuple, list))
        and len(lookup_fields_of(rule.prop_ref.concept_ref)) == 0
    )


def _apply_one_pending_rule(model: Any, rule_builder: Any) -> None:
    """Carry out one pending rule: a standing rule over its source concepts, a computed member, or one-time facts."""
    consequences = tuple(rule_builder.consequences)
    sources = _standing_rule_sources(consequences)
    if len(sources) > 0:
        from .query import Query

        Query(model, list(sources)).define(*consequences)
        return None
    from .define_lists import carries_lists

    if any(carries_lists(cons) for cons in consequences):
        from .query import Query

        Query(model, []).define(*consequences)  # lists are read as where().define reads them: element by element
        return None
    rule = _as_property_definition(consequences[0]) if len(consequences) == 1 else None
    if _is_computed_member(consequences, rule):
        _apply_computed_member(model, rule)
        return None
    from .loader import load_facts
    from .rule_rows_release import stating_facts
    from .rule_write_unit import declare_missing_members, rule_write_unit

    declare_missing_members(model, consequences)
    with rule_write_unit(model), stating_facts(model):
        load_facts(model, consequences)
    return None


def _owning_concept(concept_ref: Any) -> Any:
    """The concept behind a concept reference; a concept (or anything else) comes back unchanged."""
    from .concept_helpers import ConceptReference

    return concept_ref.concept if isinstance(concept_ref, ConceptReference) else concept_ref


def _other_concept_message(name: str) -> str:
    return (
        f"model.define({name}(...)) with no .where(...) can't compute a value that references a different concept "
        "(e.g. a cross-concept aggregate(...).per(...) expression) -- this silently leaves the property NULL on this "
        "build. Compute the value separately (e.g. model.select(...).to_df(), or a pandas groupby) and load it back as "
        f"a plain property via Concept.lookup(id=...).{name}(value) instead."
    )


def _apply_computed_member(model: Any, rule: Any) -> None:
    """Record the value as the member's definition and update every stored row with one statement.

    When the statement fails the member's earlier definition is put back, so the failed rule leaves no trace. From
    then on the stored column follows the definition (see `computed_members`); a constant is written once, and
    leaves the member without a definition, so queries read what the table holds.
    """
    from .compiler.utils import extract_variables
    from .computed_members import forget, remember
    from .concept import Concept
    from .read_only_database import database_is_read_only

    ref_vars: set = set()
    extract_variables(rule.value, ref_vars)
    base_concept = _owning_concept(rule.prop_ref.concept_ref)
    member_name = str(rule.prop_ref.name)
    for variable in ref_vars:
        variable_concept = _owning_concept(variable)
        if isinstance(variable_concept, Concept) and variable_concept is not base_concept:
            raise ValueError(_other_concept_message(member_name))
    member = rule.prop_ref.prop_obj
    reads_variables = len(ref_vars) > 0
    if reads_variables:
        from .computed_member_rules import refuse_computed_member_written_by_rules

        refuse_computed_member_written_by_rules(model, member, f"{base_concept._concept_name}.{member_name}")
    earlier_definition = getattr(member, "definition", None)
    member.definition = rule.value if reads_variables else None
    update_sql = None
    try:
        statement = _computed_member_update(model, rule, reads_variables)
        if statement is not None and not (reads_variables and database_is_read_only(model)):
            update_sql = statement[0]
            model.con.execute(update_sql)  # on a read-only database the definition alone gives the values
    except Exception as error:
        member.definition = earlier_definition
        print(
            "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\n"
            f"Property: {member_name}\n"
            f"SQL: {update_sql if update_sql is not None else '(not built)'}\n"
            f"Error: {error}\n",
            flush=True,
        )
        raise
    except BaseException:
        member.definition = earlier_definition
        raise
    if reads_variables and statement is not None:
        remember(model, statement[1]._replace(member=member, definition=rule.value))
    else:
        forget(model, member)


# The engine names a lone projection ("... AS \"val\""); the cut select list must be the bare value.
_TRAILING_ALIAS = re.compile(r'\s+AS\s+"(?:[^"]|"")*"\s*$', re.IGNORECASE)


def _bare_value(select_list: str) -> str:
    return _TRAILING_ALIAS.sub("", select_list.strip())


def _computed_member_update(model: Any, rule: Any, reads_variables: bool) -> Any:
    """The UPDATE that writes the computed value into every row, cut from the value's compiled select list, and the
    `ComputedMember` its column follows afterwards (its member and definition left for the caller to fill in).

    None when the compiled text has no select list to cut.
    """
    from .compiler.main import compile_query
    from .computed_members import ComputedMember

    sql = compile_query(model.select(rule.value))
    start_idx = sql.find("SELECT ")
    if start_idx == -1:
        return None
    concept_obj = _owning_concept(rule.prop_ref.concept_ref)
    quoted_table = quote_identifier(concept_obj.table_name)
    column = quote_identifier(rule.prop_ref.name)
    if not reads_variables:
        expr_sql = _bare_value(sql[start_idx + 7:])
        return f"UPDATE {quoted_table} SET {column} = {expr_sql};", None
    end_idx = sql.rfind(" FROM ")
    if end_idx == -1:
        return None
    expr_sql = _bare_value(sql[start_idx + 7:end_idx]) if end_idx >= start_idx + 7 else ""
    pk_cols = list(concept_obj.get_identity_scheme().keys())
    pk_select = ", ".join(quote_identifier(k) for k in pk_cols)
    pk_join = " AND ".join(f"{quoted_table}.{quote_identifier(k)} = __rule_src.{quote_identifier(k)}" for k in pk_cols)
    update_sql = (
        f"UPDATE {quoted_table} SET {column} = __rule_src.__rule_val FROM (SELECT {pk_select}, {expr_sql} AS __rule_val"
        f" FROM {quoted_table} AS {quoted_table}) AS __rule_src WHERE {pk_join};"
    )
    label = f"{concept_obj._concept_name}.{rule.prop_ref.name}"
    return update_sql, ComputedMember(None, None, label, concept_obj.table_name, tuple(pk_cols),
                                      str(rule.prop_ref.name), expr_sql)


def _aggregating_subject(consequences: tuple) -> Any:
    """The entity whose member a single define gives an aggregate over other entities
    (`P.nf(count(y).per(P).where(P.knows(y)))`), or None.

    Such a value is no computed member, which reads one entity's own members: it is derived by a standing rule over
    every entity of the subject, with the value the same aggregate has in a query (a count of nothing is 0).
    """
    from .compiler.utils import extract_variables, get_alias
    from .node_search import tree_contains

    rule = _as_property_definition(consequences[0]) if len(consequences) == 1 else None
    if not _is_computed_member(consequences, rule):
        return None
    if not tree_contains(rule.value, lambda node: is_exactly(node, "AggregateExpression")):
        return None
    subject = rule.prop_ref.concept_ref
    variables: list = []

    class Collect:
        def add(self, item: Any) -> None:
            variables.append(item)

    extract_variables(rule.value, Collect())
    # An aggregate grouped per the subject over its own members (`count(emp.salary).per(emp)`) is derived as one over
    # other entities is: its groups are the subject's entities.
    grouped_per_entity = tree_contains(rule.value, lambda node: is_exactly(node, "AggregateExpression") and len(
        getattr(node, "_per", ())) > 0)
    if all(get_alias(variable) == get_alias(subject) for variable in variables) and not grouped_per_entity:
        return None
    return subject


def _standing_rule_sources(consequences: Any) -> list:
    """The other concepts whose every entity a single entity creation reads (looked-up entities excluded), or the
    subject of a member given an aggregate over other entities."""
    from .concept import Concept
    from .concept_helpers import ConceptReference, EntityCreation
    from .expression import PropertyReference

    if len(consequences) != 1:
        return []
    rule = consequences[0]
    if not isinstance(rule, EntityCreation):
        subject = _aggregating_subject(tuple(consequences))
        return [] if subject is None else [subject]
    head = rule.__dict__.get("concept")
    if head is None:
        head = rule.__dict__.get("_concept")
    head_concept = _owning_concept(head)
    sources: list = []
    seen: set = set()
    for value in rule._properties.values():
        if isinstance(value, PropertyReference):
            candidate = value.concept_ref
        elif isinstance(value, (Concept, ConceptReference)):
            candidate = value
        else:
            continue
        if candidate is None or len(lookup_fields_of(candidate)) > 0:
            continue
        candidate = _owning_concept(candidate)
        if isinstance(candidate, Concept) and candidate is not head_concept and id(candidate) not in seen:
            seen.add(id(candidate))
            sources.append(candidate)
    return sources


def remove_rule(model: Any, rule: Any) -> None:
    """Remove ``rule`` (by identity) from the model's conditional rules and mark the Datalog state dirty: the next
    evaluation rebuilds every relation the rules wrote, without the rows only that rule derived."""
    from .rule_parent_rows import made_for
    from .transaction_belongings import undo_with_transaction

    rules = model.datalog_rules
    for position, held in enumerate(rules):
        if held is not rule:
            continue
        if made_for(rule) is not None:
            raise ValueError(
                f"remove_rule() was given {rule!r}, a rule the model made to give the entities another rule creates "
                "their parents' rows; it goes with that rule: remove the rule that creates the entities. Nothing "
                "was removed.")
        # The rules that give the entities it creates their ancestors' rows go with it.
        removed = [rule, *(other for other in rules if made_for(other) is rule)]
        before = list(rules[:position])
        rules[:] = [other for other in rules if all(other is not gone for gone in removed)]
        _rules_changed(model)
        # A rule removed inside a transaction comes back with its ROLLBACK, where it stood among the rules; the rows
        # it derived come back with the tables' rows, and the next evaluation derives with it again.
        undo_with_transaction(model.con, lambda: _put_back_rules(model, removed, before))
        return
    raise ValueError(
        f"remove_rule() was given {rule!r}, which is not one of model {getattr(model, 'name', None)!r}'s conditional "
        "rules (model.datalog_rules); nothing was removed."
    )


def _rules_changed(model: Any) -> None:
    model._schema_dirty = True
    model.datalog_dirty = True


def _put_back_rules(model: Any, removed: list, before: list) -> None:
    """Put the `removed` rules back among the model's rules, after the last of the rules that stood before them and
    are still held (`before`); rules already held again are left as they are."""
    rules = model.datalog_rules
    if any(held is removed[0] for held in rules):
        return
    position = 0
    for index, held in enumerate(rules):
        if any(held is earlier for earlier in before):
            position = index + 1
    rules[position:position] = removed
    _rules_changed(model)
