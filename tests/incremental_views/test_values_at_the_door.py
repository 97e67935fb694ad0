"""Values an incremental view's columns cannot hold are refused when propagated; a failed propagation keeps the view."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from view_support import create_reach, view_rows

# (column type, value, what DuckDB's own cast gives when the engine keeps the value and it is accepted)
_VALUES = [
    ("INTEGER", "42"), ("INTEGER", " -7 "), ("INTEGER", "3.0"), ("INTEGER", "1e3"), ("INTEGER", "+5"),
    ("INTEGER", "0x10"), ("INTEGER", "abc"), ("INTEGER", ""), ("INTEGER", "2147483647"), ("INTEGER", "2147483648"),
    ("INTEGER", "-2147483649"), ("INTEGER", "99999999999999999999"), ("INTEGER", "nan"), ("INTEGER", "1e30"),
    ("BIGINT", "9223372036854775807"), ("BIGINT", "9223372036854775808"), ("TINYINT", "-128"), ("TINYINT", "128"),
    ("UTINYINT", "-1"), ("SMALLINT", "32768"), ("DOUBLE", "1.5"), ("DOUBLE", "-inf"), ("DOUBLE", "abc"),
    ("DOUBLE", "1e-5"), ("BOOLEAN", "yes"), ("BOOLEAN", "f"), ("BOOLEAN", "maybe"), ("VARCHAR", "it's"),
]
# Values DuckDB's cast takes that the view refuses: it keeps values exactly, so it neither rounds a fraction into an
# integer column nor keeps an overflowing double as infinity.
_REFUSED_THOUGH_DUCKDB_CASTS = {("INTEGER", "3.5"), ("DOUBLE", "1e999")}
_VALUES += sorted(_REFUSED_THOUGH_DUCKDB_CASTS)


@pytest.mark.parametrize(("sql_type", "value"), _VALUES)
def test_a_value_is_kept_exactly_as_duckdb_casts_it_or_refused_naming_it(model, sql_type, value):
    con = model.con
    con.execute(f"CREATE TABLE t(k INTEGER, v {sql_type})")
    con.execute("SELECT vesk_create_incremental_view('tv', 'SELECT t.k, t.v FROM t', 'boolean')").fetchall()
    con.execute("SELECT vesk_fivm_propagate('tv', 't', 1, ['0', NULL], 'true')").fetchall()
    cast = con.execute(f"SELECT TRY_CAST(? AS {sql_type})", [value]).fetchone()[0]
    try:
        con.execute("SELECT vesk_fivm_propagate('tv', 't', 1, ['1', ?], 'true')", [value]).fetchall()
    except Exception as refused:
        assert cast is None or (sql_type, value) in _REFUSED_THOUGH_DUCKDB_CASTS
        assert f"The value '{value}' for column 'v' of table 't', which is {sql_type}," in str(refused)
        assert view_rows(con, "tv") == [(0, None)]
    else:
        assert cast is not None and (sql_type, value) not in _REFUSED_THOUGH_DUCKDB_CASTS
        assert view_rows(con, "tv") == sorted([(0, None), (1, cast if sql_type != "VARCHAR" else value)])
    con.execute("SELECT vesk_fivm_propagate('tv', 't', 1, ['2', NULL], 'true')").fetchall()
    assert [row[0] for row in view_rows(con, "tv")][-1] == 2


def test_a_batch_with_one_bad_value_changes_nothing(model):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    con.execute("INSERT INTO edge VALUES (1, 2)")
    with pytest.raises(Exception, match="The value 'x' for column 'dst' of table 'edge'"):
        con.execute(
            "SELECT vesk_fivm_propagate('reach', 'edge', 1, v, 'true') FROM (VALUES (['2', '3']), (['3', 'x'])) s(v)"
        ).fetchall()
    assert view_rows(con, "reach") == [(1, 2)]


@pytest.mark.parametrize(
    ("schema", "message"),
    [
        ("a INTEGER); DROP TABLE t; --", "has ')' after the type of column 'a', where a comma or the end"),
        ("a INTEGER -- the key", "has a comment after the type of column 'a'"),
        ("a INTEGER; DROP TABLE t", "has ';' after the type of column 'a'"),
        ('"a" INTEGER, "b', "has an unterminated quoted name"),
    ],
)
def test_a_hostile_column_list_is_refused_naming_what_is_wrong(model, schema, message):
    con = model.con
    con.execute("CREATE TABLE t(a INTEGER)")
    with pytest.raises(Exception) as refused:
        con.execute(
            "SELECT vesk_create_incremental_view_recursive('v', ?, 'SELECT t.a FROM t', 'boolean')", [schema]
        ).fetchall()
    assert message in str(refused.value)
    assert "give column names with types only" in str(refused.value)
    assert con.execute("SELECT count(*) FROM t").fetchone() == (0,)
    with pytest.raises(Exception, match="no incremental view named 'v'"):
        con.execute("SELECT * FROM vesk_fivm_view('v')").fetchall()


_EXTENSION = Path(__file__).resolve().parents[2] / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"

# Runs in a child under an address-space cap: a row of a 2,000-column view with 4 MB values, which cannot fit, and
# one 4 MB value under tighter and tighter caps; after each attempt the view holds what it held, or that plus the new
# row when the call succeeded, and the next small row works.
_CAPPED_SCRIPT = """
import resource, sys
import duckdb
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
con.execute(f"LOAD '{sys.argv[1]}'")
con.execute("CREATE TABLE wide (" + ", ".join(f"c{i} VARCHAR" for i in range(2000)) + ")")
rule = "SELECT " + ", ".join(f"w.c{i}" for i in range(2000)) + " FROM wide w"
con.execute("SELECT vesk_create_incremental_view('wv', ?, 'boolean')", [rule]).fetchall()

def propagate(values):
    con.execute("SELECT vesk_fivm_propagate('wv', 'wide', 1, ?, 'true')", [values]).fetchall()

def rows():
    return sorted(con.execute("SELECT c0, c1999 FROM vesk_fivm_view('wv')").fetchall())

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024

propagate([f"a{i}" for i in range(2000)])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
attempts = [("every column", 3 << 30,
             "SELECT vesk_fivm_propagate('wv', 'wide', 1, list_transform(range(2000), "
             "i -> repeat(chr(65 + (i % 26)::INTEGER), 4194304)), 'true')")]
one_big_value = ("SELECT vesk_fivm_propagate('wv', 'wide', 1, ['big' || repeat('x', 4194304)] || "
                 "list_transform(range(1, 2000), i -> 'b' || i), 'true')")
attempts += [(f"one value, {mb} MB", mb << 20, one_big_value) for mb in (2, 4, 6, 8, 10, 12, 16, 24, 32, 64)]
for round, (name, margin, sql) in enumerate(attempts):
    before = rows()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + margin, hard))
    try:
        con.execute(sql).fetchall()
        failed = False
    except Exception:
        failed = True
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    after = rows()
    added = [row for row in after if row not in before]
    assert set(before) <= set(after), name
    assert len(added) <= 1, name
    if failed and name == "every column":
        assert added == [], name
    propagate([f"s{round}_{i}" for i in range(2000)])
    assert (f"s{round}_0", f"s{round}_1999") in rows(), name
print("ok")
"""


def test_a_propagation_that_runs_out_of_memory_keeps_the_view_and_the_next_row_works():
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_CAPPED_SCRIPT), str(_EXTENSION)],
        capture_output=True, text=True, timeout=300,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip().endswith("ok")
