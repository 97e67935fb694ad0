"""A member called on its own entity, `part.gross(a)`, read as "a has a gross", against DuckDB's SQL.

A member holding a value that is not Boolean is had when a value is present, whatever the value (0, an empty string,
an early date); a Boolean member and a unary flag are had when TRUE, so FALSE and a missing value are not. Under
`not_` the check holds exactly where it does not. Parts carry values of every type, each sometimes missing, and a
subtype reads the members it inherits from the parts' table.
"""

import pytest

from club_schema import assert_gives
from veldra_duckdb import not_, where
from veldra_duckdb.types import Boolean, Date, Float, Integer, String


@pytest.fixture
def parts(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    part = m.Concept("Part", identify_by={"id": Integer})
    part.gross = m.Property(f"{part} has gross {Float:gross}")
    part.ok = m.Property(f"{part} has ok {Boolean:ok}")
    part.label = m.Property(f"{part} has label {String:label}")
    part.qty = m.Property(f"{part} has qty {Integer:qty}")
    part.made = m.Property(f"{part} has made {Date:made}")
    part.heavy = m.Relationship(f"{part} is heavy")
    special = m.Concept("Special", extends=[part])
    m.con.execute(
        "INSERT INTO part (id, gross, ok, label, qty, made, heavy) VALUES "
        "(0, 1.0, TRUE, 'a', 0, DATE '2020-01-01', FALSE), (1, 2.0, FALSE, '', 5, NULL, TRUE), "
        "(2, 6.0, NULL, NULL, NULL, DATE '1970-01-01', NULL), (3, 0.0, TRUE, 'x', 1, NULL, FALSE), "
        "(4, NULL, FALSE, 'y', NULL, NULL, TRUE)"
    )
    m.con.execute("INSERT INTO special (id) VALUES (2), (3), (4)")
    return m, part, special


_HAS = {
    "gross": "gross IS NOT NULL",
    "ok": "ok = TRUE",
    "label": "label IS NOT NULL",
    "qty": "qty IS NOT NULL",
    "made": "made IS NOT NULL",
    "heavy": "heavy = TRUE",
}


def _on_concept(part, name, negated):
    check = getattr(part, name)(part)
    return where(not_(check) if negated else check).select(part.id)


def _on_reference(part, name, negated):
    a = part.ref()
    check = getattr(part, name)(a)
    return where(not_(check) if negated else check).select(a.id)


def _through_reference(part, name, negated):
    a = part.ref()
    check = getattr(a, name)(a)
    return where(not_(check) if negated else check).select(a.id)


@pytest.mark.parametrize("name", list(_HAS))
@pytest.mark.parametrize("negated", [False, True], ids=["has", "has-not"])
@pytest.mark.parametrize("build", [_on_concept, _on_reference, _through_reference],
                         ids=["part.m(part)", "part.m(a)", "a.m(a)"])
def test_a_member_called_on_its_own_entity_is_had_by_the_entities_with_it(parts, name, negated, build):
    m, part, _ = parts
    condition = f"({_HAS[name]}) IS NOT TRUE" if negated else _HAS[name]
    assert_gives(m, build(part, name, negated), f"SELECT id FROM part WHERE {condition}", "set")


def test_the_check_keeps_the_values_of_the_entities_that_have_the_member(parts):
    m, part, _ = parts
    a = part.ref()
    assert_gives(m, where(part.gross(a)).select(a.id, a.gross),
                 "SELECT id, gross FROM part WHERE gross IS NOT NULL", "set")


@pytest.mark.parametrize("name", list(_HAS))
@pytest.mark.parametrize("negated", [False, True], ids=["has", "has-not"])
def test_a_subtype_checks_a_member_stored_in_its_parents_table(parts, name, negated):
    m, part, special = parts
    s = special.ref()
    check = getattr(special, name)(s)
    condition = f"({_HAS[name]}) IS NOT TRUE" if negated else _HAS[name]
    assert_gives(m, where(not_(check) if negated else check).select(s.id),
                 f"SELECT p.id FROM special s JOIN part p ON p.id = s.id WHERE {condition}", "set")


@pytest.mark.parametrize("name", ["gross", "label", "ok"])
@pytest.mark.parametrize("negated", [False, True], ids=["has", "has-not"])
def test_a_rule_conditioned_on_the_check_marks_the_entities_it_holds_for(parts, name, negated):
    m, part, _ = parts
    part.marked = m.Relationship(f"{part} is marked")
    a = part.ref()
    check = getattr(part, name)(a)
    m.where(not_(check) if negated else check).define(part.marked(a))
    b = part.ref()
    condition = f"({_HAS[name]}) IS NOT TRUE" if negated else _HAS[name]
    assert_gives(m, where(part.marked(b)).select(b.id), f"SELECT id FROM part WHERE {condition}", "set")


def test_an_integer_member_called_with_another_concept_binds_that_concepts_key(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    supplier = m.Concept("Supplier", identify_by={"id": Integer})
    route = m.Concept("Route", identify_by={"id": Integer})
    route.src = m.Property(f"{route} has {Integer:src}")
    m.con.execute("INSERT INTO supplier (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO route (id, src) VALUES (10, 1), (11, 1), (12, 3), (13, NULL), (14, 7)")
    s = supplier.ref()
    assert_gives(m, where(route.src(s)).select(route.id, s.id),
                 "SELECT r.id, s.id FROM route r JOIN supplier s ON r.src = s.id", "set")


@pytest.mark.parametrize("name, negated", [(name, False) for name in _HAS]
                         + [(name, True) for name in _HAS])
def test_a_member_called_without_arguments_is_had_as_when_called_on_its_entity(parts, name, negated):
    m, part, _ = parts
    a = part.ref()
    check = getattr(a, name)()
    condition = f"({_HAS[name]}) IS NOT TRUE" if negated else _HAS[name]
    assert_gives(m, where(not_(check) if negated else check).select(a.id), f"SELECT id FROM part WHERE {condition}",
                 "set")


# Each: the use, the member checked, what the check is used with, and the form the refusal names.
@pytest.mark.parametrize(("use", "member", "used_with", "form"), [
    pytest.param(lambda a: a.gross() > 1, "Part.gross", "compared with 1", "compare the member's value, write "
                 "Part.gross > 1", id="compared"),
    pytest.param(lambda a: 1 < a.gross(), "Part.gross", "compared with 1", "compare the member's value, write "
                 "Part.gross > 1", id="compared-from-the-right"),
    pytest.param(lambda a: a.qty() == 5, "Part.qty", "compared with 5", "compare the member's value, write "
                 "Part.qty == 5", id="equal-to-a-number"),
    pytest.param(lambda a: a.label() >= "x", "Part.label", "compared with 'x'", "compare the member's value, write "
                 "Part.label >= 'x'", id="compared-with-text"),
    pytest.param(lambda a: a.gross() + 1 > 2, "Part.gross", "computed with 1", "compute with the member's value, "
                 "write Part.gross + 1", id="added"),
    pytest.param(lambda a: 2 * a.qty(), "Part.qty", "computed with 2", "compute with the member's value, write "
                 "2 * Part.qty", id="multiplied"),
])
def test_a_member_check_used_as_a_value_is_refused_where_it_is_written(parts, use, member, used_with, form):
    _m, part, _ = parts
    with pytest.raises(TypeError) as refused:
        use(part.ref())
    assert str(refused.value) == (f"{member}() checks that {member} is present: it is a condition, not a value, and "
                                  f"cannot be {used_with}. To {form}.")


def test_a_check_called_on_its_own_entity_is_refused_as_a_value_too(parts):
    _m, part, _ = parts
    a = part.ref()
    with pytest.raises(TypeError, match=r"checks that the member holds what it names: it is a condition, not a value"):
        a.gross(a) > 0  # noqa: B015


@pytest.mark.parametrize(("query", "sql"), [
    pytest.param(lambda a: where(a.gross() == True).select(a.id),  # noqa: E712
                 "SELECT id FROM part WHERE gross IS NOT NULL", id="equal-to-true"),
    pytest.param(lambda a: where(a.gross() != a.label()).select(a.id),
                 "SELECT id FROM part WHERE (gross IS NOT NULL) != (label IS NOT NULL)", id="two-checks-differ"),
    pytest.param(lambda a: where(a.id >= 0).select(a.id, a.gross()),
                 "SELECT id, gross IS NOT NULL FROM part", id="selected"),
])
def test_a_member_check_stays_a_condition_beside_another_truth_value(parts, query, sql):
    m, part, _ = parts
    assert_gives(m, query(part.ref()), sql, "set")


# Each: a use of the check of a Boolean member or a unary flag as a truth value, and the same in DuckDB's SQL, where
# the check of a missing member is FALSE. "{m}" stands for the member's name.
_TRUTH_VALUE_USES = [
    pytest.param(lambda a, m: where(a.id >= 0).select(a.id, getattr(a, m)()), "SELECT id, {m} IS TRUE FROM part",
                 id="selected"),
    pytest.param(lambda a, m: where(getattr(a, m)() == False).select(a.id),  # noqa: E712
                 "SELECT id FROM part WHERE {m} IS NOT TRUE", id="equal-to-false"),
    pytest.param(lambda a, m: where(getattr(a, m)().isin([False])).select(a.id),
                 "SELECT id FROM part WHERE {m} IS NOT TRUE", id="isin-false"),
    pytest.param(lambda a, m: where(getattr(a, m)() == a.gross()).select(a.id),
                 "SELECT id FROM part WHERE ({m} IS TRUE) = (gross IS NOT NULL)", id="equal-to-a-presence"),
    pytest.param(lambda a, m: where(a.id >= 0).select(a.id, getattr(a, m)(a)), "SELECT id, {m} IS TRUE FROM part",
                 id="selected-called-on-its-entity"),
    pytest.param(lambda a, m: where(getattr(a, m)(a) != True).select(a.id),  # noqa: E712
                 "SELECT id FROM part WHERE {m} IS NOT TRUE", id="called-on-its-entity-unequal-to-true"),
]


@pytest.mark.parametrize("name", ["ok", "heavy"])
@pytest.mark.parametrize(("use", "sql"), _TRUTH_VALUE_USES)
def test_the_check_of_a_missing_boolean_member_or_flag_is_false(parts, name, use, sql):
    m, part, _ = parts
    assert_gives(m, use(part.ref(), name), sql.format(m=name), "bag")
