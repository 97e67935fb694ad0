import json

import pytest


@pytest.mark.parametrize(
    ("sql", "rows"),
    [
        ("SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y' ORDER BY a", [{"a": 1, "b": "x"}, {"a": 2, "b": "y"}]),
        ("SELECT 1 AS a WHERE false", []),
        ("SELECT DATE '2024-01-31' AS d, 1.5::DECIMAL(4,2) AS n", [{"d": "2024-01-31", "n": 1.5}]),
        ("CREATE TABLE made_here (x INTEGER)", []),
    ],
)
def test_results_as_json_rows(model, sql, rows):
    assert json.loads(model.exec_sql(sql)) == rows


def test_statement_runs_once_on_statement_path(model):
    model.exec_sql("CREATE TABLE made_once AS SELECT 1 AS x")
    assert json.loads(model.exec_sql("SELECT x FROM made_once")) == [{"x": 1}]


def test_statement_path_encodes_decimals_dates_and_duplicate_columns(model):
    # EXECUTE cannot be enclosed in a query, so its rows are fetched and encoded in Python
    model.con.execute(
        "PREPARE shaped AS SELECT 2.50::DECIMAL(5,2) AS n, DATE '2024-01-31' AS d, "
        "TIMESTAMP '2024-01-31 12:00:00' AS t, 1 AS dup, 2 AS dup"
    )
    assert json.loads(model.exec_sql("EXECUTE shaped")) == [
        {"n": 2.5, "d": "2024-01-31", "t": "2024-01-31T12:00:00", "dup": 2}
    ]


def test_statement_path_unencodable_value_is_a_failure(model, capsys):
    model.con.execute("PREPARE timed AS SELECT TIME '10:00:00' AS t")
    assert model.exec_sql("EXECUTE timed") == "[]"
    assert "Error executing query:\nEXECUTE timed" in capsys.readouterr().err
    with pytest.raises(TypeError, match="Object of type time is not JSON serializable"):
        model.exec_sql("EXECUTE timed", raise_on_error=True)


def test_row_order_survives_many_row_groups(model):
    n = 300_000
    model.con.execute("SET threads = 4")
    model.con.execute(f"CREATE TABLE big AS SELECT i, (i * 7919) % {n} AS k FROM range({n}) r(i)")
    keys = [row["k"] for row in json.loads(model.exec_sql("SELECT k FROM big ORDER BY k DESC"))]
    assert keys == list(range(n - 1, -1, -1))


def test_error_prints_diagnosis_or_raises(model, capsys):
    model.con.execute("CREATE TABLE present (x INTEGER)")
    assert model.exec_gql("SELECT * FROM absent_table") == "[]"
    err = capsys.readouterr().err
    for fragment in ("Error executing query:\nSELECT * FROM absent_table", "ACTIVE TABLES:", "present", "VIEWS:", "Traceback"):
        assert fragment in err
    with pytest.raises(Exception, match="absent_table"):
        model.exec_sql("SELECT * FROM absent_table", raise_on_error=True)
    assert capsys.readouterr().err == ""
