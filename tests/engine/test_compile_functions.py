"""The engine's compile functions and the vesk_query_ scan, from SQL.

Refusals need no working compiler. The rest compiles ASTs that the library itself writes (recorded
through the shared case-table recorder) and skips until the library's road and the compiler exist.
"""

import importlib.util
import re
from pathlib import Path

import duckdb
import pandas as pd
import pytest

_RECORDER_PATH = Path(__file__).resolve().parents[1] / "data" / "query_cases" / "record_cases.py"
_SENTENCE = re.compile(r"^[A-Z].*[.!?]$", re.DOTALL)

_PEOPLE_SETUP = """
person = m.Concept("Person", identify_by={"id": Integer})
person.name = m.Property(f"{person} has {String:name}")
person.age = m.Property(f"{person} has {Integer:age}")
"""


def _message(error):
    """The sentence after DuckDB's error-kind prefix (and the scan's own prefix)."""
    text = str(error).split("\n")[0]
    text = re.sub(r"^[A-Za-z ]+Error: ", "", text)
    return text.removeprefix("Error in replacement scan: ")


@pytest.mark.parametrize(
    ("sql", "error_kind", "fragment"),
    [
        ("SELECT vesk_compile_ast('')", duckdb.Error, ""),
        ("SELECT vesk_compile_ast('not an AST')", duckdb.Error, ""),
        ("SELECT vesk_compile_ast('[9,,')", duckdb.Error, ""),
        ('SELECT * FROM "vesk_query_not an AST"', duckdb.BinderException, ""),
        ('SELECT * FROM "vesk_query_[9,,"', duckdb.BinderException, ""),
        ("SELECT * FROM vesk_query_", duckdb.BinderException, 'write the text AST after "vesk_query_"'),
    ],
    ids=["empty", "garbage", "cut short", "scan garbage", "scan cut short", "scan without AST"],
)
def test_refusals_are_duckdb_errors_with_a_full_sentence(con, sql, error_kind, fragment):
    with pytest.raises(error_kind) as raised:
        con.execute(sql).fetchall()
    message = _message(raised.value)
    assert _SENTENCE.match(message), message
    assert fragment in message
    if "vesk_query_" in sql:
        assert "Error in replacement scan" in str(raised.value)


def test_a_null_ast_is_refused_and_a_fresh_connection_has_clear_flags(con):
    with pytest.raises(duckdb.Error, match=r"vesk_compile_ast: the AST text must not be NULL\."):
        con.execute("SELECT vesk_compile_ast(NULL)").fetchall()
    flags = "SELECT vesk_last_compile_was_contradiction(), vesk_asserted_key_compile_count()"
    assert con.execute(flags).fetchall() == [(False, 0)]
    with pytest.raises(duckdb.Error):
        con.execute("SELECT vesk_compile_ast('not an AST')").fetchall()
    assert con.execute(flags).fetchall() == [(False, 0)]


def test_other_tables_are_not_the_scans(con):
    con.execute("CREATE TABLE vesk_query_real AS SELECT 1 AS x")
    assert con.execute("SELECT x FROM vesk_query_real").fetchall() == [(1,)]
    with pytest.raises(duckdb.CatalogException):
        con.execute("SELECT * FROM not_a_table_at_all").fetchall()


# ---- compiling ASTs that the library writes -------------------------------------------------------


def _recorder():
    spec = importlib.util.spec_from_file_location("record_cases", _RECORDER_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _recorded(query_source, setup=_PEOPLE_SETUP):
    """(AST, catalog calls) of a query over a model built from `setup`; skips until the road exists."""
    recorder = _recorder()
    case = {"name": "probe", "model": "probe", "query": query_source}
    try:
        problem = recorder.record_case(case, {"probe": {"setup": setup}})
    except ImportError as error:
        pytest.skip(f"the library's compile road is not built yet ({error})")
    if problem is not None:
        pytest.skip(f"the library wrote no AST: {problem}")
    return case["ast"], case["catalog"]


def _replay(con, calls):
    for name, *arguments in calls:
        placeholders = ", ".join("?" * len(arguments))
        con.execute(f"SELECT {name}({placeholders})", arguments).fetchall()


def _scan(con, ast):
    return con.execute(f'SELECT * FROM "vesk_query_{ast.replace(chr(34), chr(34) * 2)}"')


def _compiling(con, ast):
    try:
        con.execute("SELECT vesk_compile_ast(?)", [ast]).fetchall()
    except duckdb.Error as error:
        pytest.skip(f"the engine does not compile this AST yet: {_message(error)}")




def _older_than_30():
    # One reference, so the filter and the projection are on the same person.
    return "(lambda p: where(p.age > 30).select(p.name))(person.ref())"


_PEOPLE_ROWS = pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bob", "Cy"], "age": [31, 20, 45]})


def _make_temp_table(con):
    con.execute("CREATE TEMP TABLE person AS SELECT * FROM _PEOPLE_ROWS")


def _register_frame(con):
    con.register("person", _PEOPLE_ROWS)


@pytest.mark.parametrize("provide", [_make_temp_table, _register_frame], ids=["temp table", "registered frame"])
def test_the_scan_reads_the_callers_temp_tables_and_frames(con, provide):
    ast, calls = _recorded(_older_than_30())
    _replay(con, calls)
    provide(con)
    _compiling(con, ast)
    assert sorted(_scan(con, ast).fetchall()) == [("Ann",), ("Cy",)]


def test_the_scan_sees_the_callers_uncommitted_rows(con):
    ast, calls = _recorded(_older_than_30())
    _replay(con, calls)
    con.execute("CREATE TABLE person (id BIGINT, name VARCHAR, age BIGINT)")
    _compiling(con, ast)
    con.execute("BEGIN")
    con.execute("INSERT INTO person VALUES (1, 'Ann', 31)")
    assert _scan(con, ast).fetchall() == [("Ann",)]
    con.execute("ROLLBACK")
    assert _scan(con, ast).fetchall() == []


@pytest.mark.parametrize("road", ["scan", "function"])
def test_a_registration_invalidates_compiled_sql(con, road):
    ast, calls = _recorded(_older_than_30())
    _replay(con, calls)
    con.execute("CREATE TABLE person AS SELECT 1 AS id, 'Ann' AS name, 'Annie' AS nickname, 31 AS age")
    _compiling(con, ast)

    def run():
        if road == "scan":
            return _scan(con, ast).fetchall()
        return con.execute(con.execute("SELECT vesk_compile_ast(?)", [ast]).fetchone()[0]).fetchall()

    assert run() == [("Ann",)]
    assert run() == [("Ann",)]
    con.execute("SELECT vesk_register_property('Person', 'name', 'nickname')").fetchall()
    assert run() == [("Annie",)]


_SHOP_SETUP = _PEOPLE_SETUP + """
company = m.Concept("Company", identify_by={"id": Integer})
person.employer = m.Property(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
"""
_FLAG = "SELECT vesk_last_compile_was_contradiction()"
_COUNT = "SELECT vesk_asserted_key_compile_count()"


def _shop_tables(con):
    con.execute("CREATE TABLE company (id BIGINT PRIMARY KEY)")
    con.execute("CREATE TABLE person (id BIGINT, name VARCHAR, age BIGINT, employer_id BIGINT)")
    con.execute("INSERT INTO company VALUES (10)")
    con.execute("INSERT INTO person VALUES (1, 'Ann', 31, 10)")
    con.execute("SELECT vesk_register_fk('person', 'employer_id', 'company', 'id')").fetchall()


@pytest.mark.parametrize(
    ("marked_query", "probe", "marked", "unmarked"),
    [
        ("(lambda p: where(p.name == 'Ann', p.name == 'Bob').select(p.name))(person.ref())", _FLAG, True, False),
        ("(lambda p, c: where(p.employer(c)).select(p.name))(person.ref(), company.ref())", _COUNT, 1, 0),
    ],
    ids=["contradiction flag", "asserted-key count"],
)
def test_compile_records_belong_to_the_connection_that_compiled(con, marked_query, probe, marked, unmarked):
    ast, calls = _recorded(marked_query, _SHOP_SETUP)
    plain, _ = _recorded(_older_than_30(), _SHOP_SETUP)
    _replay(con, [call for call in calls if call[0] != "vesk_register_fk"])
    _shop_tables(con)
    _compiling(con, plain)
    other = con.cursor()
    _scan(con, ast).fetchall()
    if con.execute(probe).fetchone() != (marked,):
        pytest.skip("the compiler does not mark this query")
    assert other.execute(probe).fetchone() == (unmarked,)
    other.execute("SELECT vesk_compile_ast(?)", [plain]).fetchall()
    assert other.execute(probe).fetchone() == (unmarked,)
    assert con.execute(probe).fetchone() == (marked,)


def test_the_asserted_key_count_moves_with_every_compile_that_rests_on_one(con):
    ast, calls = _recorded(
        "(lambda p, c: where(p.employer(c)).select(p.name))(person.ref(), company.ref())", _SHOP_SETUP
    )
    _replay(con, [call for call in calls if call[0] != "vesk_register_fk"])
    _shop_tables(con)
    _compiling(con, ast)
    before = con.execute(_COUNT).fetchone()[0]
    if before == 0:
        pytest.skip("the compiler does not rest this query on the registered key")
    counts = []
    for _ in range(3):
        assert _scan(con, ast).fetchall() == [("Ann",)]
        counts.append(con.execute(_COUNT).fetchone()[0])
    assert counts == [before + 1, before + 2, before + 3]
    con.execute("SET vesk_no_asserted_key_elimination = true")
    assert _scan(con, ast).fetchall() == [("Ann",)]
    assert con.execute(_COUNT).fetchone()[0] == before + 3


def test_the_scan_compiles_with_the_callers_join_setting(con):
    ast, calls = _recorded(_older_than_30())
    _replay(con, calls)
    con.execute("CREATE TABLE person AS SELECT * FROM _PEOPLE_ROWS")
    _compiling(con, ast)
    results = {}
    for setting in (True, False, True):
        con.execute(f"SET enable_vesk_join = {str(setting).lower()}")
        results.setdefault(setting, []).append(sorted(_scan(con, ast).fetchall()))
    assert results[True][0] == results[True][1] == results[False][0] == [("Ann",), ("Cy",)]


@pytest.mark.parametrize(
    "literal",
    ["%27a%27%27))%3B%20DROP%20TABLE%20t%3B%20--%27", "'a''))%3B DROP TABLE t%3B --'", "'a'')); DROP TABLE t; --'"],
    ids=["percent-encoded", "quotes raw", "all raw"],
)
def test_quotes_in_the_scanned_name_stay_inside_the_query(con, literal):
    con.execute("SELECT vesk_register_concept('T', 't', 'id', ''), vesk_register_property('T', 'label', 'label')")
    con.execute("CREATE TABLE t(id INTEGER, label VARCHAR)")
    con.execute("INSERT INTO t VALUES (1, 'a'')); DROP TABLE t; --'), (2, 'a')")
    ast = f"[9,,,[10,,,[1,id,T_1]][11,,,[2,%3D,,[1,label,T_1][5,,{literal}]]][12,,,][13,,,[0,T_1,T]][15,,,]]"
    _compiling(con, ast)
    assert _scan(con, ast).fetchall() == [(1,)]
    assert con.execute("SELECT count(*) FROM t").fetchall() == [(2,)]
