"""The bill of materials the rule tests share: parts, orders on parts, the quantity each part uses of another, and
the two recursive sums over them (what each part needs of every part below it, and each part's gross requirement)."""

from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer


def declare_bill_of_materials(model):
    """Part (id, gross), Order (oid, part, n) and the links `uses` (qty) and `needs` (total) between parts."""
    part = model.Concept("Part", identify_by={"id": Integer})
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.part = model.Property(f"{order} has {Integer:part}")
    order.n = model.Property(f"{order} has {Float:n}")
    part.gross = model.Property(f"{part} has {Float:gross}")
    model.Relationship(f"{part} uses {part:uses} qty {Float:qty}")
    model.Relationship(f"{part} needs {part:needs} total {Float:total}")
    return part, order


def define_bill_of_materials_sums(model, part, order):
    """needs(a, c): the sum over paths a -> c of the products of their quantities; gross(p): p's orders plus the sum
    over its users of their gross times the line's quantity."""
    a, b, c, o = part.ref(), part.ref(), part.ref(), order.ref()
    q, q2 = Float.ref("q"), Float.ref("q2")
    model.where(a.uses(c, q)).define(a.needs(c, agg.sum(q)))
    model.where(a.uses(b, q), part.needs(b, c, q2)).define(part.needs(a, c, agg.sum(q * q2)))
    model.where(o.part == a.id).define(a.gross(agg.sum(o.n)))
    model.where(a.uses(b, q)).define(b.gross(agg.sum(a.gross * q)))
