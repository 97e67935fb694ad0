"""The checks before queries: identity uniqueness, uniqueness requirements and every registered requirement."""

import pytest

from veldra_duckdb import union, where
from veldra_duckdb.model_requirements import build_identity_constraint_gql
from veldra_duckdb.std.constraints import unique
from veldra_duckdb.types import Integer, String


@pytest.fixture
def staff(model):
    """Employees with a unique badge and a (first, last) name pair; two of them without a badge."""
    emp = model.Concept("Employee", identify_by={"id": Integer})
    emp.badge = model.Property(f"{emp} has {String:badge}")
    emp.first = model.Property(f"{emp} has {String:first}")
    emp.last = model.Property(f"{emp} has {String:last}")
    model.con.execute(
        "INSERT INTO employee (id, badge, first, last) VALUES "
        "(1, 'B1', 'Ann', 'Lee'), (2, 'B2', 'Ann', 'Kim'), (3, NULL, 'Bo', NULL), (4, NULL, 'Bo', NULL)"
    )
    return emp


UNIQUE_CASES = [
    pytest.param(lambda e: [e.badge], "INSERT INTO employee VALUES (5, 'B1', 'Cy', 'Ray')", id="one-member"),
    pytest.param(lambda e: [e.first, e.last], "INSERT INTO employee VALUES (5, 'B5', 'Ann', 'Lee')",
                 id="two-members"),
]


@pytest.mark.parametrize(("members", "duplicate"), UNIQUE_CASES)
def test_unique_holds_until_a_duplicate_arrives(model, staff, members, duplicate):
    name = unique(*members(staff))
    model.check_requirements()  # rows with a NULL in a member take no part
    model.con.execute(duplicate)
    with pytest.raises(ValueError, match=f"^Requirement '{name}' violated by "):
        model.check_requirements()
    assert model.requirements[-1][:2] == (name, None)
    assert model.constraints[name].endswith("HAVING COUNT(*) > 1;")


def test_unique_blocks_the_query_road(model, staff):
    name = unique(staff.badge)
    model.con.execute("INSERT INTO employee VALUES (5, 'B2', 'Cy', 'Ray')")
    with pytest.raises(ValueError, match=f"Requirement '{name}' violated"):
        where(staff.badge == "B2").select(staff.first).to_df()


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((), "^unique\\(\\) requires at least one property$"),
        (("badge",), "^unique\\(\\) arguments must be property references$"),
        ((None, 3), "^unique\\(\\) arguments must be property references$"),
    ],
)
def test_unique_refusals_record_nothing(model, staff, args, message):
    args = tuple(staff.badge if a is None else a for a in args)
    with pytest.raises(ValueError, match=message):
        unique(*args)
    assert model.requirements == [] and getattr(model, "_unique_counter", 0) == 0


def test_identity_duplicates_are_found_first_in_declaration_order(model, staff):
    team = model.Concept("Team", identify_by={"code": String})
    ghost = model.Concept("Ghost", identify_by={"id": Integer}, sync=False)
    model.con.execute("CREATE TABLE IF NOT EXISTS ghost (id BIGINT)")
    model.con.execute("INSERT INTO ghost VALUES (1), (1)")
    model.check_requirements()  # a concept that is not synced is not checked
    # A table without its key (as loaded from outside): two NULL identities are a duplicate.
    model.con.execute("DROP TABLE team")
    model.con.execute("CREATE TABLE team (code VARCHAR)")
    model.con.execute("INSERT INTO team VALUES (NULL), (NULL)")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Team': 1 identity held by more "
                                         r"than one row \(code: None\)\.$"):
        model.check_requirements()
    assert team.table_name == "team" and ghost._synced is False


def test_requirement_checks_run_in_order_and_restore_their_sql(model, people, compiled):
    compiled.answer("SELECT id FROM person WHERE age < 0", "SELECT id FROM person WHERE name IS NULL")
    model.require("non_negative", people.age >= 0)
    model.require("named", people.name)
    model.con.execute("UPDATE person SET name = NULL WHERE id = 3")
    stored = dict(model.constraints)
    compiled.answer("SELECT id FROM person WHERE age < 0", "SELECT id FROM person WHERE name IS NULL")
    model._schema_dirty = False
    with pytest.raises(ValueError, match="^Requirement 'named' violated by "):
        model.check_requirements()
    assert dict(model.constraints) == stored
    # Each check set its own text aside and put the same text back: the engine's catalog needs no resync.
    assert model._schema_dirty is False
    # Every check compiles the condition afresh.
    assert len(compiled.queries) == 4


def test_bypass_checks_nothing(model, staff):
    unique(staff.first)
    model._bypass_requirements = True
    model.check_requirements()
    model._bypass_requirements = False
    with pytest.raises(ValueError, match="violated"):
        model.check_requirements()


@pytest.mark.parametrize(
    ("declare", "expected"),
    [
        (lambda m: m.Concept("Plain"), 'SELECT "id" FROM "plain" c1 GROUP BY "id" HAVING COUNT(*) > 1'),
        (lambda m: m.Concept("Pair", identify_by={"a": Integer, "b": String}),
         'SELECT "a", "b" FROM "pair" c1 GROUP BY "a", "b" HAVING COUNT(*) > 1'),
    ],
)
def test_identity_check_text(model, declare, expected):
    assert build_identity_constraint_gql(model, declare(model)) == expected


def test_identity_check_text_excludes_direct_subconcepts_when_identity_includes_type(model):
    animal = model.Concept("Animal", identify_by={"id": Integer}, identity_includes_type=True)
    model.Concept("Dog", extends=[animal])
    cat = model.Concept("Cat", extends=[animal])
    model.Concept("Kitten", extends=[cat])
    assert model._build_identity_constraint_gql(animal) == (
        'SELECT "id" FROM "animal" c1 WHERE NOT (c1:Dog) AND NOT (c1:Cat) GROUP BY "id" HAVING COUNT(*) > 1'
    )


HOSTILE = 'we"ird; DROP TABLE employee; --'


def test_checks_quote_hostile_table_and_column_names(model, staff):
    odd = model.Concept("Odd", table_name=f"odd {HOSTILE}", identify_by={f"key {HOSTILE}": String})
    odd.tag = model.Property(f"{odd} has {String:tag}", column_name=f"tag {HOSTILE}")
    name = unique(odd.tag)
    table, key, tag = (f'"{text} we""ird; DROP TABLE employee; --"' for text in ("odd", "key", "tag"))
    model.con.execute(f"INSERT INTO {table} ({key}, {tag}) VALUES ('a''1', 'x\"y'), ('b', 'x\"y''')")
    model.check_requirements()
    model.con.execute(f"INSERT INTO {table} ({key}, {tag}) VALUES ('c', 'x\"y''')")
    with pytest.raises(ValueError, match=f"^Requirement '{name}' violated by "):
        model.check_requirements()
    assert model.con.execute("SELECT count(*) FROM employee").fetchone() == (4,)


def _identity_check_statements(model, monkeypatch):
    """The list that gathers every identity check statement the model runs from now on."""
    statements = []
    run = model.exec_sql

    def counting(sql, *args, **kwargs):
        if "HAVING COUNT(*) > 1" in sql:
            statements.append(sql)
        return run(sql, *args, **kwargs)

    monkeypatch.setattr(model, "exec_sql", counting)
    return statements


def test_identity_checks_of_a_model_run_as_one_statement_and_name_the_first_duplicate(model, staff, monkeypatch):
    for name in ("Alpha", "Beta", "Gamma"):
        model.Concept(name, identify_by={"code": String})
    for table in ("alpha", "beta", "gamma"):
        model.con.execute(f"DROP TABLE {table}")
        model.con.execute(f"CREATE TABLE {table} (code VARCHAR)")
        model.con.execute(f"INSERT INTO {table} VALUES ('a'), ('b')")
    statements = _identity_check_statements(model, monkeypatch)
    model.check_requirements()
    assert len(statements) == 1
    model.con.execute("INSERT INTO gamma VALUES ('a')")
    model.con.execute("INSERT INTO beta VALUES ('b')")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Beta': 1 identity held by more "
                                         r"than one row \(code: 'b'\)\.$"):
        model.check_requirements()
    assert len(statements) == 2


def test_a_union_querys_concept_keeps_the_identity_checks_verdict(model, staff, monkeypatch):
    model.Concept("Badge", identify_by={"code": String})
    model.con.execute("DROP TABLE badge")
    model.con.execute("CREATE TABLE badge (code VARCHAR)")  # adopted without a key: its identity is checked by a query
    statements = _identity_check_statements(model, monkeypatch)
    query = where(staff.id > 0).select(staff.id)
    query.to_df()
    assert len(statements) == 1
    for bound in (1, 2, 3):
        both = union(where(staff.id < bound).select(staff.id.alias("x")),
                     where(staff.id > 3).select(staff.id.alias("x")))
        assert sorted(model.select(both[0]).to_df().iloc[:, 0]) == [*range(1, bound), 4]
        assert sorted(query.to_df()["id"]) == [1, 2, 3, 4]
    assert len(statements) == 1
    model.con.execute("INSERT INTO badge VALUES ('a'), ('a')")
    assert sorted(query.to_df()["id"]) == [1, 2, 3, 4]  # reads no badge, so the duplicate does not stop it
    assert len(statements) == 2  # but the write made the checks run again
    with pytest.raises(ValueError, match="^Identity uniqueness violation for concept 'Badge': 1 identity "):
        model.check_requirements()
