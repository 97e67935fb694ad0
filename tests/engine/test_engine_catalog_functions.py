import re

import duckdb
import pytest

from conftest import MAPPING_CASES, constraints

_REGISTRATIONS = [
    ("vesk_register_concept", ("Person", "person", "id", "")),
    ("vesk_mark_concept_synthetic", ("Person",)),
    ("vesk_register_property", ("Person", "age", "age")),
    ("vesk_register_relationship", ("Person", "knows", "Person", "JT:knows:src:tgt!since#weight@q-")),
    ("vesk_register_relationship", ("Person", "tags", "", "JV:person_tags:source_id:tag")),
    ("vesk_register_relationship_property", ("knows", "symmetric")),
    ("vesk_register_view", ("Adult", "SELECT * FROM person WHERE age >= 18")),
    ("vesk_register_constraint", ("age_positive", "SELECT * FROM person WHERE age < 0")),
]


def _call(con, function, args):
    placeholders = ", ".join("?" for _ in args)
    return con.execute(f"SELECT {function}({placeholders});", list(args)).fetchall()


def test_every_registration_answers_true(con):
    for function, args in _REGISTRATIONS:
        assert _call(con, function, args) == [(True,)], function
    assert con.execute("SELECT vesk_clear_catalog();").fetchall() == [(True,)]


def test_constraints_are_replaced_by_name_and_emptied_by_clear(con):
    _call(con, "vesk_register_constraint", ("c1", "SELECT 1"))
    _call(con, "vesk_register_constraint", ("c2", "SELECT 2"))
    _call(con, "vesk_register_constraint", ("c1", "SELECT 'one'"))
    assert constraints(con) == {"c1": "SELECT 'one'", "c2": "SELECT 2"}
    assert list(constraints(con)) == ["c1", "c2"]

    con.execute("SELECT vesk_clear_catalog();").fetchall()
    assert constraints(con) == {}


def test_constraint_json_escapes_quotes_backslashes_and_control_characters(con):
    sql = 'SELECT * FROM "odd ""table""" WHERE note = \'a\\b\'\n\tAND x = \x01'
    _call(con, "vesk_register_constraint", ('name "quoted"', sql))
    assert constraints(con) == {'name "quoted"': sql}


def test_clear_removes_concepts_so_members_need_them_again(con):
    _call(con, "vesk_register_concept", ("Person", "person", "id", ""))
    _call(con, "vesk_register_property", ("Person", "age", "age"))
    con.execute("SELECT vesk_clear_catalog();").fetchall()
    with pytest.raises(duckdb.InvalidInputException, match="concept 'Person': the concept is not registered"):
        _call(con, "vesk_register_property", ("Person", "age", "age"))


def test_multi_row_values_register_every_row(con):
    rows = [(f"c{i}", f"SELECT {i}") for i in range(2500)]
    params = [value for row in rows for value in row]
    groups = ", ".join("(?, ?)" for _ in rows)
    result = con.execute(
        f"SELECT vesk_register_constraint(a0, a1) FROM (VALUES {groups}) AS t(a0, a1)", params
    ).fetchall()
    assert result == [(True,)] * len(rows)
    assert constraints(con) == dict(rows)


def test_registration_runs_per_row_from_a_table(con):
    con.execute("CREATE TABLE pending(name VARCHAR, sql VARCHAR)")
    con.execute("INSERT INTO pending VALUES ('a', 'SELECT 1'), ('b', 'SELECT 2'), ('c', 'SELECT 3')")
    assert con.execute("SELECT vesk_register_constraint(name, sql) FROM pending").fetchall() == [(True,)] * 3
    assert constraints(con) == {"a": "SELECT 1", "b": "SELECT 2", "c": "SELECT 3"}


@pytest.mark.parametrize("rows", ["('kept', 'SELECT 1'), (NULL, 'x')", "('kept', 'SELECT 1'), ('dropped', NULL)"],
                         ids=["null name", "null SQL"])
def test_a_null_argument_is_refused_and_no_row_of_the_call_is_registered(con, rows):
    with pytest.raises(duckdb.Error, match=r"vesk_register_constraint: the (constraint name|violation SQL) must not be "
                                           r"NULL\."):
        con.execute(f"SELECT vesk_register_constraint(a, b) FROM (VALUES {rows}) t(a, b)").fetchall()
    assert constraints(con) == {}


def test_clear_runs_once_per_row(con):
    assert con.execute("SELECT vesk_clear_catalog() FROM range(3)").fetchall() == [(True,)] * 3


def test_get_constraints_answers_every_row(con):
    _call(con, "vesk_register_constraint", ("c", "SELECT 1"))
    assert con.execute("SELECT vesk_get_constraints() FROM range(3)").fetchall() == [('{"c": "SELECT 1"}',)] * 3


_SETUP = [
    "CREATE TABLE parent(id INTEGER PRIMARY KEY)",
    "CREATE TABLE child(a INTEGER, b INTEGER, c INTEGER, d INTEGER)",
    "INSERT INTO parent VALUES (1)",
    "INSERT INTO child VALUES (1, 1, 1, 2)",
    "SELECT vesk_register_concept('A', 'a', 'id', '')",
    "SELECT vesk_register_concept('B', 'b', 'id', '')",
    "SELECT vesk_register_concept('C', 'c', 'id', '')",
]

# Per function: three good rows, then a row the engine refuses, with a fragment of its message.
# The refused row comes last, so its error shows that the function ran for every row.
_PER_ROW = [
    ("vesk_register_concept", [("A", "a", "id", ""), ("B", "b", "k1,k2", "A"), ("C", "c", "id", "A,B")],
     ("D", "", "id", ""), "table name"),
    ("vesk_mark_concept_synthetic", [("A",), ("B",), ("C",)], ("Missing",), "not registered"),
    ("vesk_register_property", [("A", "p", "p"), ("B", "p", "p"), ("C", "q", "q")],
     ("Missing", "p", "p"), "not registered"),
    ("vesk_register_relationship",
     [("A", "r", "B", "FK:b_id"), ("B", "r", "C", "JT:t:s:t"), ("C", "v", "", "JV:t:s:v")],
     ("A", "bad", "B", "JT:t"), "Invalid mapping string 'JT:t'"),
    ("vesk_register_relationship_property", [("r", "s"), ("r", "t"), ("v", "s")], ("r", ""), "must not be empty"),
    ("vesk_register_fk", [("child", "a", "parent", "id"), ("child", "b", "parent", "id"),
                          ("child", "c", "parent", "id")], ("child", "d", "parent", "id"), "does not reference"),
    ("vesk_register_view", [("V1", "SELECT 1"), ("V2", "SELECT 2"), ("V3", "SELECT 3")], ("", "SELECT 4"),
     "must not be empty"),
    ("vesk_register_constraint", [("c1", "SELECT 1"), ("c2", "SELECT 2"), ("c3", "SELECT 3")], ("", "SELECT 4"),
     "must not be empty"),
]


def _values_call(function, rows):
    arity = len(rows[0])
    columns = ", ".join(f"a{i}" for i in range(arity))
    groups = ", ".join("(" + ", ".join("?" for _ in range(arity)) + ")" for _ in rows)
    params = [value for row in rows for value in row]
    return f"SELECT {function}({columns}) FROM (VALUES {groups}) AS t({columns})", params


@pytest.mark.parametrize("function, rows, refused, message", _PER_ROW, ids=[case[0] for case in _PER_ROW])
def test_every_registration_runs_once_per_row(con, function, rows, refused, message):
    for statement in _SETUP:
        con.execute(statement).fetchall()
    sql, params = _values_call(function, rows)
    assert con.execute(sql, params).fetchall() == [(True,)] * len(rows)

    arity = len(rows[0])
    columns = ", ".join(f"a{i} VARCHAR" for i in range(arity))
    con.execute(f"CREATE TABLE pending({columns})")
    con.executemany(f"INSERT INTO pending VALUES ({', '.join('?' for _ in range(arity))})", rows)
    names = ", ".join(f"a{i}" for i in range(arity))
    assert con.execute(f"SELECT {function}({names}) FROM pending").fetchall() == [(True,)] * len(rows)

    sql, params = _values_call(function, [*rows, refused])
    with pytest.raises(duckdb.InvalidInputException, match=re.escape(message)):
        con.execute(sql, params).fetchall()


@pytest.mark.parametrize("case", MAPPING_CASES["valid"], ids=lambda case: case["mapping"])
def test_valid_mapping_strings_are_accepted(con, case):
    _call(con, "vesk_register_concept", ("Person", "person", "id", ""))
    target = "" if case["kind"] == "JV" else "Person"
    assert _call(con, "vesk_register_relationship", ("Person", "rel", target, case["mapping"])) == [(True,)]


@pytest.mark.parametrize("case", MAPPING_CASES["invalid"], ids=lambda case: case["mapping"] or "<empty>")
def test_bad_mapping_strings_are_refused_with_a_clear_message(con, case):
    _call(con, "vesk_register_concept", ("Person", "person", "id", ""))
    with pytest.raises(duckdb.InvalidInputException) as raised:
        _call(con, "vesk_register_relationship", ("Person", "rel", "Person", case["mapping"]))
    message = str(raised.value)
    assert f"Invalid mapping string '{case['mapping']}'" in message
    assert case["error"] in message


def test_edge_notifications_answer_per_row_and_skip_null_rows(con):
    con.execute("CREATE TABLE pairs (a VARCHAR, b VARCHAR)")
    con.execute("INSERT INTO pairs VALUES ('1', 'x'), ('2', NULL), ('it''s', 'ü')")
    answers = con.execute(
        "SELECT vesk_add_edge('rel', 'source_id', 'target_id', a, b) FROM pairs ORDER BY a").fetchall()
    assert answers == [(True,), (None,), (True,)]
    assert _call(con, "vesk_add_edge", ("rel", "target_id", "source_id", "x", "1")) == [(True,)]
