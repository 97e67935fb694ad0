"""Standard constraint functions: the combinators `anyof`, `exclusive` and `oneof`, and uniqueness requirements."""

from ..expression import NegatedExpression
from ..loader_helpers import quote_identifier


def anyof(*args):
    """At least one of the given concepts or expressions holds: the left-nested disjunction of the arguments."""
    if len(args) == 0:
        raise ValueError("anyof() requires at least one argument")
    result = args[0]
    for operand in args[1:]:
        result = result | operand
    return result


def exclusive(*args):
    """At most one of the given concepts or expressions holds: the conjunction of `not (a & b)` over every pair."""
    if len(args) < 2:
        raise ValueError("exclusive() requires at least two arguments")
    result = None
    for i, first in enumerate(args):
        for second in args[i + 1:]:
            term = NegatedExpression(first & second)
            result = term if result is None else result & term
    return result


def oneof(*args):
    """Exactly one of the given concepts or expressions holds."""
    return anyof(*args) & exclusive(*args)


def unique(*props):
    """Require that no two entities share the same combination of values of these properties; returns its name.

    Rows with a null in any of the columns take no part. Raises ValueError without arguments or for an argument that
    is not a property reference.
    """
    if len(props) == 0:
        raise ValueError("unique() requires at least one property")
    concept_ref = None
    columns = []
    for prop in props:
        if not hasattr(prop, "concept_ref") or not hasattr(prop, "name"):
            raise ValueError("unique() arguments must be property references")
        if concept_ref is None:
            concept_ref = prop.concept_ref
        # A member declared with its own column name is stored under that name, not under the member's.
        member = getattr(prop, "prop_obj", None)
        column = getattr(member, "column_name", None) if member is not None else None
        columns.append(column if isinstance(column, str) and column != "" else prop.name)
    from ..concept import ConceptReference
    from ..inherited_rows import lookup_rows_sql

    concept = concept_ref.concept if isinstance(concept_ref, ConceptReference) else concept_ref
    model = concept.model
    keys = ", ".join(quote_identifier(column) for column in columns)
    present = " AND ".join(f"{quote_identifier(column)} IS NOT NULL" for column in columns)
    violation_sql = (
        f"SELECT {keys} FROM {lookup_rows_sql(concept, columns)} WHERE {present} GROUP BY {keys} "
        "HAVING COUNT(*) > 1;"
    )
    from ..readable_text import readable

    model._unique_counter = getattr(model, "_unique_counter", 0) + 1
    name = f"unique_{model._unique_counter}: {', '.join(readable(prop) for prop in props)}"
    model.__dict__.setdefault("_requirement_concepts", {})[name] = [concept]
    # As for require: the requirement is recorded even when the engine refuses it.
    try:
        model.con.execute("SELECT vesk_register_constraint(?, ?)", [name, violation_sql]).fetchall()
    except Exception:
        pass  # the engine refused it; the requirement stays recorded, as for require
    from ..query import Query

    model._requirements.append((name, None, Query(model)))
    model.constraints[name] = violation_sql
    return name
