"""Lists (tuples, arrays, series) given to a ``define``, read one meaning on every road.

A lookup value that is a list stands for one entity per element: the n-th elements of a call's lists go together,
and a single value beside them is repeated for every element. Every road that writes a define reads them so: the
elements become the rows of one registered frame, the lookups and list values read its columns, and the write goes
through the define of a query without filters. Lists of different lengths, and an element that names no stored
entity, are refused before anything is written.

Where one value is meant (a field of ``Concept.new(...)``, which creates one entity, a member value of entities
named by single values, a fact of ``define_facts``), a list is refused in words, unless the member's column holds
lists itself.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

import numpy as np
import pandas as pd

from .loader_helpers import as_host_scalar, is_lookup, lookup_fields_of
from .node_dispatch import is_exactly

_TUPLE_FREE_LIST_KINDS = (list, pd.Series, pd.Index)
_ELEMENT = "element"  # the frame column that numbers the elements


def is_value_list(value: Any) -> bool:
    """Whether ``value`` is a sequence of values a lookup reads element by element (a list, tuple, series, index or
    one-dimensional array)."""
    if isinstance(value, (tuple, *_TUPLE_FREE_LIST_KINDS)):
        return True
    return isinstance(value, np.ndarray) and value.ndim == 1


def _is_plain_list(value: Any) -> bool:
    """A list given as a plain value; a tuple is not one there (it pairs a source with a target, or states a flag)."""
    return not isinstance(value, tuple) and is_value_list(value) and not is_lookup(value)


def _is_member_call(cons: Any) -> bool:
    from .member_call import PropertyReferenceCall

    return isinstance(cons, PropertyReferenceCall) or is_exactly(cons, "RelationshipCall")


def _ends(cons: Any) -> list:
    """The operands of a member or relationship call that may carry lists: its entities and its values."""
    from .member_call import PropertyReferenceCall

    if isinstance(cons, PropertyReferenceCall):
        target = cons.target
        return [cons.prop_ref.concept_ref, *(target if isinstance(target, tuple) else (target,))]
    return list(cons.args)


def carries_lookup_lists(cons: Any) -> bool:
    """Whether the member or relationship call ``cons`` looks entities up by lists of values."""
    if not _is_member_call(cons):
        return False
    return any(is_value_list(value) for end in _ends(cons) for value in lookup_fields_of(end).values())


def carries_lists(cons: Any) -> bool:
    """Whether the member or relationship call ``cons`` gives a list anywhere: a lookup list, or a list value."""
    return carries_lookup_lists(cons) or (_is_member_call(cons) and len(_list_lengths(cons)) > 0)


def _list_lengths(cons: Any) -> list:
    """The lengths of the lists of a call: its lookup lists and its list values."""
    lengths = []
    for end in _ends(cons):
        if is_lookup(end):
            lengths += [len(value) for value in end.lookup_fields.values() if is_value_list(value)]
        elif _is_plain_list(end):
            lengths.append(len(end))
    return lengths


def _readable(cons: Any) -> str:
    from .readable_text import readable

    return readable(cons, 160)


def _shown(value: Any) -> str:
    values = list(value)
    shown = repr(values[:4])
    return shown if len(values) <= 4 else shown[:-1] + ", ...]"


def _column_type(model: Any, table_name: str, column: str) -> Any:
    rows = model.con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND lower(column_name) = lower(?) "
        "AND database_name = current_database() AND schema_name = current_schema()", [table_name, column]).fetchall()
    return str(rows[0][0]) if len(rows) > 0 else None


def holds_lists(model: Any, concept: Any, member: Any, field: str) -> bool:
    """Whether the column that ``member`` (named ``field`` on ``concept``) writes holds lists (a LIST or ARRAY)."""
    if member is not None and getattr(member, "is_concept_to_concept", False):
        return False
    column = getattr(member, "column_name", None) if member is not None else None
    table = getattr(concept, "table_name", None)
    if table is None:
        return False
    sql_type = _column_type(model, table, column if column else field)
    return sql_type is not None and sql_type.endswith("]")


def _refuse_creation_lists(model: Any, road: str, creation: Any) -> None:
    concept = creation._concept
    name = concept._concept_name
    for field, value in creation._properties.items():
        if is_lookup(value) and any(is_value_list(v) for v in value.lookup_fields.values()):
            target = value.concept._concept_name
            key = next(iter(concept.identify_by), "id")
            looked_up = ", ".join(f"{looked}=[...]" for looked in value.lookup_fields)
            raise ValueError(
                f"{road}({_readable(creation)}) looks up several {target} for '{field}': {name}.new(...) creates one "
                f"entity, and each of its fields takes one value. Create the {name} first, then link it to every "
                f"element: model.define({field}({name}.lookup({key}=...), {target}.lookup({looked_up}))) reads a "
                "lookup list element by element.")
        several = _is_plain_list(value) or isinstance(value, tuple) and len(value) > 0  # () states a flag
        if several and not holds_lists(model, concept, concept.properties.get(field), field):
            raise ValueError(
                f"{road}({_readable(creation)}) gives the list {_shown(value)} for '{field}', which takes one value: "
                f"{name}.new(...) creates one entity. To create one {name} per element, put the values in a frame "
                f"and give its column: rows = model.data(pandas.DataFrame({{'{field}': [...]}})); "
                f"model.define({name}.new({field}=rows.{field}, ...)).")


def _refuse_call_lists(model: Any, road: str, cons: Any) -> None:
    lengths = _list_lengths(cons)
    if carries_lookup_lists(cons):
        if len(set(lengths)) > 1:
            raise ValueError(
                f"{road}({_readable(cons)}) gives lists of different lengths ({', '.join(map(str, lengths))}): a "
                "define reads the lists of one call element by element, the n-th elements together. Give lists of "
                "one length, or a single value to use for every element.")
        return
    if len(lengths) == 0:
        return
    from .loader_helpers import get_concept_class
    from .member_call import PropertyReferenceCall

    if isinstance(cons, PropertyReferenceCall) and _is_plain_list(cons.target):
        member = cons.prop_ref.prop_obj
        if holds_lists(model, get_concept_class(cons.prop_ref.concept_ref), member, member.name):
            return
    listed = next(end for end in _ends(cons) if _is_plain_list(end))
    raise ValueError(
        f"{road}({_readable(cons)}) gives the list {_shown(listed)} where one value is meant: the call names its "
        "entities by single values. To give one value per entity, look the entities up by a list of the same "
        "length, as in member(Concept.lookup(key=[...]), [...]) or Concept.lookup(key=[...]).member([...]); a define "
        "reads such lists element by element.")


def refuse_misplaced_lists(model: Any, road: str, consequences: Any) -> None:
    """Refuse, before anything is written, a list where one value is meant and lists of different lengths.

    ``road`` names the user's call in messages ("model.define", "define", "model.define_facts").
    """
    from .concept_helpers import EntityCreation
    from .loader_member_values import refuse_unwritable_member_value
    from .member_call import PropertyReferenceCall

    for cons in consequences:
        if isinstance(cons, EntityCreation):
            _refuse_creation_lists(model, road, cons)
        elif _is_member_call(cons):
            _refuse_call_lists(model, road, cons)
            if isinstance(cons, PropertyReferenceCall):
                refuse_unwritable_member_value(cons, f"{road}({_readable(cons)})")


def refuse_fact_lists(model: Any, consequences: Any) -> None:
    """Refuse a lookup list in ``define_facts`` (each fact is a rule about the single entities it looks up), and a
    list where one value is meant."""
    from .concept_helpers import EntityCreation
    from .loader_float_range import refuse_creation_double_overflow, refuse_fact_double_overflow
    from .member_call import PropertyReferenceCall

    refuse_misplaced_lists(model, "model.define_facts", consequences)
    for cons in consequences:
        if isinstance(cons, PropertyReferenceCall):
            refuse_fact_double_overflow(cons)
        elif isinstance(cons, EntityCreation):
            refuse_creation_double_overflow(cons)
        if carries_lookup_lists(cons):
            raise ValueError(
                f"model.define_facts({_readable(cons)}) gives a list: each fact it states is a rule about the single "
                "entities it looks up. Give one fact per element, e.g. model.define_facts(*[member(A.lookup(key=a), "
                "B.lookup(key=b)) for a, b in zip(...)]).")


class _Swap:
    """Values of a call replaced by frame columns for the length of one write, and put back afterwards."""

    def __init__(self) -> None:
        self._undo: list = []

    def set_field(self, fields: dict, name: str, value: Any) -> None:
        self._undo.append((fields.__setitem__, name, fields[name]))
        fields[name] = value

    def set_attribute(self, holder: Any, name: str, value: Any) -> None:
        self._undo.append((holder.__dict__.__setitem__, name, holder.__dict__[name]))
        holder.__dict__[name] = value

    def restore(self) -> None:
        for put, name, value in reversed(self._undo):
            put(name, value)
        self._undo.clear()


def _element_columns(cons: Any) -> dict:
    """The lists of ``cons``, by the frame column each becomes: (end position, lookup field or None) -> values."""
    columns: dict = {}
    for position, end in enumerate(_ends(cons)):
        if is_lookup(end):
            for field, value in end.lookup_fields.items():
                if is_value_list(value):
                    columns[(position, field)] = list(value)
        elif _is_plain_list(end):
            columns[(position, None)] = list(end)
    return _last_value_of_each_entity(cons, _without_void_elements(cons, columns))


def _without_void_elements(cons: Any, columns: dict) -> dict:
    """The columns without the elements that name no entity on purpose: those where some lookup's values are all
    missing. Such an element writes nothing (no link), so it neither counts as unmatched nor overrides another."""
    ends = _ends(cons)
    length = len(next(iter(columns.values())))

    def void(index: int) -> bool:
        for position, end in enumerate(ends):
            fields = lookup_fields_of(end) if is_lookup(end) else {}
            values = [columns[(position, field)][index] if (position, field) in columns else value
                      for field, value in fields.items()]
            if len(values) > 0 and all(as_host_scalar(value) is None for value in values):
                return True
        return False

    kept = [index for index in range(length) if not void(index)]
    return {column: [values[index] for index in kept] for column, values in columns.items()}


def _last_value_of_each_entity(cons: Any, columns: dict) -> dict:
    """The columns without the elements a later element overrides: a property holds one value of each entity, so
    of the elements that name the same entity the last one is written, as when they are given one by one."""
    from .member_call import PropertyReferenceCall

    member = cons.prop_ref.prop_obj if isinstance(cons, PropertyReferenceCall) else cons.rel
    weighted = getattr(member, "is_concept_to_concept", False) and getattr(member, "target_type", None) is not None
    if not is_exactly(member, "Property") or weighted:
        return columns  # a relationship, or a value per pair of entities: every element is a value of its own
    source = 1 if isinstance(cons, PropertyReferenceCall) and isinstance(cons.target, tuple) else 0
    keys = [values for (position, _), values in columns.items() if position == source]
    if len(keys) == 0:
        return columns
    last = {key: index for index, key in enumerate(zip(*keys))}
    kept = sorted(last.values())
    return {column: [values[index] for index in kept] for column, values in columns.items()}


def _replace_plain_value(swap: _Swap, cons: Any, position: int, column: Any) -> None:
    from .member_call import PropertyReferenceCall

    if isinstance(cons, PropertyReferenceCall):
        if isinstance(cons.target, tuple):
            target = list(cons.target)
            target[position - 1] = column
            swap.set_attribute(cons, "target", tuple(target))
        else:
            swap.set_attribute(cons, "target", column)
        return
    args = list(cons.args)
    args[position] = column
    swap.set_attribute(cons, "args", type(cons.args)(args) if isinstance(cons.args, tuple) else args)


def _refuse_unmatched_elements(model: Any, subject: str, cons: Any, wrapper: Any, frame: Any) -> None:
    """Refuse the elements whose lookup finds no entity of the concept (or of its subtypes), by a query of the
    same lookups the write reads; an element whose looked-up values are all missing names no entity on purpose."""
    from .compiler.utils import get_pk_column
    from .loader_unmatched import refuse_unmatched
    from .query import Query
    from .wrapper import DataColumnReference

    member = getattr(cons, "rel", None)
    member_name = member.name if member is not None else cons.prop_ref._name
    for end in _ends(cons):
        fields = lookup_fields_of(end) if is_lookup(end) else {}
        if not any(getattr(value, "wrapper", None) is wrapper for value in fields.values()):
            continue
        query = Query(model, []).select(DataColumnReference(wrapper, _ELEMENT), getattr(end, get_pk_column(end)))
        query._allow_cross_join = True
        found = set(query.to_df().iloc[:, 0].tolist())
        looked_up = [[frame[value.name][i] if getattr(value, "wrapper", None) is wrapper else value
                      for value in fields.values()] for i in range(len(frame))]
        missing = [tuple(values) for i, values in enumerate(looked_up)
                   if i not in found and any(as_host_scalar(value) is not None for value in values)]
        if len(missing) > 0:
            shown = list(dict.fromkeys(missing))[:5]
            refuse_unmatched(subject, member_name, end.concept, list(fields), len(missing), len(frame), shown,
                             "elements")


def _elements_frame(cons: Any) -> tuple:
    """The frame of the lists of ``cons``, one row per element, and the frame column of each list."""
    columns = _element_columns(cons)
    names = {key: f"v{index}" for index, key in enumerate(columns)}
    frame = pd.DataFrame({names[key]: pd.Series(values, dtype=object) for key, values in columns.items()})
    frame[_ELEMENT] = range(len(frame))
    return frame, names


def _read_from_frame(swap: _Swap, cons: Any, wrapper: Any, names: dict) -> None:
    """Put the columns of ``wrapper`` in place of the lists of ``cons``, noting each change in ``swap``."""
    from .wrapper import DataColumnReference

    ends = _ends(cons)
    for (position, field), column_name in names.items():
        column = DataColumnReference(wrapper, column_name)
        if field is None:
            _replace_plain_value(swap, cons, position, column)
        else:
            swap.set_field(ends[position].lookup_fields, field, column)


@contextmanager
def lists_as_frame_columns(model: Any, road: str, cons: Any) -> Iterator[None]:
    """For the block: the lists of ``cons`` read as the columns of one registered frame, one row per element.

    Refuses an element that looks up no stored entity before the block runs; the call and its lookups are put back,
    and the frame unregistered, when the block ends.
    """
    if not carries_lookup_lists(cons):
        yield
        return
    from .model_data import draw_free_name
    from .wrapper import DataFrameWrapper

    subject = f"{road}({_readable(cons)})"
    frame, names = _elements_frame(cons)
    name = draw_free_name(model, "df_", "_df_counter")
    swap = _Swap()
    model.con.register(name, frame)
    try:
        wrapper = DataFrameWrapper(frame, name, model, holds_own_rows=True)
        _read_from_frame(swap, cons, wrapper, names)
        _refuse_unmatched_elements(model, subject, cons, wrapper, frame)
        yield
    finally:
        swap.restore()
        model.con.unregister(name)


def lists_of_a_rule(model: Any, consequences: Any) -> None:
    """Read the lists of a conditional rule's consequences element by element, as a define without conditions reads
    them: refuses a list where one value is meant and lists of different lengths; the lists of a lookup become the
    columns of a table of the model (``model.data``), which the rule reads for as long as it lives.

    An element that looks up no stored entity derives nothing, as a single such lookup in a rule does.
    """
    from .model_data import data

    refuse_misplaced_lists(model, "define", consequences)
    for cons in consequences:
        if carries_lookup_lists(cons):
            frame, names = _elements_frame(cons)
            _read_from_frame(_Swap(), cons, data(model, frame), names)
