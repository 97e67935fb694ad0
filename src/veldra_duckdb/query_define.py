"""A `define` on a query without filters: its consequences are written at once (entities, member values, foreign
keys, edge rows), as facts the user states. Nothing is registered as a rule. A fact for a member or a relationship
that rules also derive is the user's and stays beside the rules' rows (see `rule_rows_release`).
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly
from .concept_helpers import EntityCreation
from .member_call import PropertyReferenceCall


def _is_relationship_call(cons: Any) -> bool:
    return is_exactly(cons, "RelationshipCall")


def run_raw_define(self: Any, *consequences: Any) -> Any:
    """Write the consequences of ``self`` (a query without filters) at once; returns the query's model.

    A consequence giving a list where one value is meant stops the call before anything is written. A lookup by lists is written element by element. The writes of all consequences form one
    unit: when one fails, none of them stays (members declared for new fields do).
    """
    from .define_lists import lists_as_frame_columns, refuse_misplaced_lists
    from .loader_weighted_link import refuse_weighted_link_frames, weighted_link_fact, write_weighted_link
    from .rule_rows_release import stating_facts
    from .rule_write_unit import declare_missing_members, rule_write_unit

    from .held_rules import describe_define
    from .read_only_database import refuse_write_on_read_only

    model = self.model
    refuse_write_on_read_only(model, describe_define(consequences))
    refuse_weighted_link_frames(consequences)
    refuse_misplaced_lists(model, "define", consequences)
    declare_missing_members(model, consequences)
    with rule_write_unit(model), stating_facts(model):
        for cons in consequences:
            link = weighted_link_fact(cons)
            if link is not None:
                write_weighted_link(model, cons, link)
                continue
            with lists_as_frame_columns(model, "define", cons):
                _write(self, cons)
    model.datalog_dirty = True
    return model


def _write(self: Any, cons: Any) -> None:
    """Write one consequence by the routine of its kind; a consequence of another kind is passed over with a
    warning."""
    from .query_define_entity import apply_entity_creation
    from .query_define_property import apply_property_or_primitive_relationship
    from .query_define_relationship import apply_relationship_call

    is_prop_call = isinstance(cons, PropertyReferenceCall)
    is_prim_rel_call = _is_relationship_call(cons) and not getattr(cons.rel, "is_concept_to_concept", True)
    if is_prop_call or is_prim_rel_call:
        apply_property_or_primitive_relationship(self, cons)
    elif isinstance(cons, EntityCreation):
        apply_entity_creation(self, cons)
    elif _is_relationship_call(cons):
        apply_relationship_call(self, cons)
    else:
        print(
            f"WARNING: run_raw_define() got an unrecognized consequence type '{type(cons).__name__}'; "
            "skipping it (no insert/update applied for this consequence).",
            flush=True,
        )
