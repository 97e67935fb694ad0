"""Relation-property declarations: algebraic facts and a target-count bound recorded on a relationship.

The algebraic properties are kept in the relationship's `_algebraic_properties` set and registered with the engine
at once; every catalog resync registers them again. `max_cardinality` only records its bound, which the
inverse-relationship rewrite reads.
"""

from ..relationship import Relationship

_NOT_A_RELATIONSHIP_MESSAGE = "alglib relation properties can only be declared on Relationship types."


def _register_property(rel: Relationship, prop: str):
    if not isinstance(rel, Relationship):
        raise TypeError(_NOT_A_RELATIONSHIP_MESSAGE)
    if not hasattr(rel, "_algebraic_properties"):
        rel._algebraic_properties = set()
    rel._algebraic_properties.add(prop)
    # Optional: the next catalog resync registers the recorded set again, so a failure here is dropped.
    try:
        rel.model.con.execute(
            "SELECT vesk_register_relationship_property(?, ?);", [str(rel.name), prop]
        ).fetchall()
    except Exception:
        pass  # the property stays recorded above; the next catalog resync registers it again


def symmetric(rel: Relationship):
    """R(x, y) holds exactly when R(y, x) holds."""
    _register_property(rel, "symmetric")


def transitive(rel: Relationship):
    """R(x, y) and R(y, z) imply R(x, z)."""
    _register_property(rel, "transitive")


def reflexive(rel: Relationship):
    """R(x, x) holds for every x."""
    _register_property(rel, "reflexive")


def irreflexive(rel: Relationship):
    """R(x, x) never holds."""
    _register_property(rel, "irreflexive")


def antisymmetric(rel: Relationship):
    """R(x, y) and R(y, x) imply x = y."""
    _register_property(rel, "antisymmetric")


def equivalence_relation(rel: Relationship):
    """Reflexive, symmetric and transitive."""
    reflexive(rel)
    symmetric(rel)
    transitive(rel)


def max_cardinality(rel: Relationship, limit: int = 1):
    """At most `limit` targets per source (the out-degree bound); recorded only, not sent to the engine."""
    if not isinstance(rel, Relationship):
        raise TypeError(_NOT_A_RELATIONSHIP_MESSAGE)
    rel._max_cardinality = limit
