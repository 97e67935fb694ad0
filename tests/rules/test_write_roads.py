"""Every road by which data changes reaches the rules: statements that begin with a comment or a WITH clause, COPY,
TRUNCATE, MERGE, prepared statements, roll backs, appends, writes of relations and of cursors, the table named in
full, scripts and executemany calls that fail after their first statements committed, writes to tables of the same
name in another schema or an attached database, and a column added to the table. After each, the closure a model
derives (with the incremental-view bridge on and off) equals DuckDB's own WITH RECURSIVE over the links, in the table,
in a query, and in the view the bridge keeps, also after later ordinary writes."""

import re
import warnings

import duckdb
import pandas as pd
import pytest

from rules_support import rows
from veldra_duckdb import JoinTable
from veldra_duckdb.loader_helpers import sql_string_literal
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

START = [(1, 2), (2, 3)]


def _closure(links):
    """The closure of `links` as DuckDB's own recursive query computes it."""
    con = duckdb.connect()
    con.execute("CREATE TABLE e (s INTEGER, d INTEGER)")
    if len(links) > 0:
        con.executemany("INSERT INTO e VALUES (?, ?)", [list(link) for link in links])
    found = con.execute("WITH RECURSIVE r(s, d) AS (SELECT s, d FROM e UNION SELECT r.s, e.d FROM r JOIN e ON r.d = e.s) "
                        "SELECT s, d FROM r").fetchall()
    con.close()
    return sorted(found)


def _reach_model(model, bridged):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "src", "dst"))
    model.define(*[node.new(nid=k) for k in range(1, 7)])
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    model.con.executemany("INSERT INTO edge VALUES (?, ?)", [list(link) for link in START])
    assert rows(model, "SELECT src, dst FROM reach") == _closure(START)
    return node


def _width(model):
    """The number of columns of the model's own links table."""
    return model.con.execute("SELECT count(*) FROM duckdb_columns() WHERE table_name = 'edge' "
                             "AND database_name = current_database() AND schema_name = current_schema()").fetchone()[0]


def _cursor_in_a_transaction(model, _tmp_path):
    cursor = model.con.cursor()
    cursor.execute("BEGIN TRANSACTION")
    cursor.execute("INSERT INTO edge VALUES (3, 4)")
    cursor.execute("COMMIT")
    cursor.close()


def _copy(model, tmp_path):
    path = tmp_path / "links.csv"
    path.write_text("src,dst\n3,4\n")
    model.con.execute("COPY edge FROM " + sql_string_literal(str(path)) + " (HEADER)")


def _prepared(model, _tmp_path):
    model.con.execute("PREPARE add_link AS INSERT INTO edge VALUES (?, ?)")
    model.con.execute("EXECUTE add_link(3, 4)")


def _rolled_back_copy(model, tmp_path):
    model.con.execute("BEGIN TRANSACTION")
    _copy(model, tmp_path)
    model.con.execute("ROLLBACK")


def _commit_of_an_aborted_transaction(model, _tmp_path):
    """DuckDB rolls back a transaction a failed write aborted when it is asked to commit it, without a word; the
    model's connection raises instead of returning as from a COMMIT that stored the writes."""
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO edge VALUES (3, 4)")
    with pytest.raises(duckdb.ConversionException):
        model.con.execute("INSERT INTO edge VALUES ('three', 4)")
    with pytest.raises(duckdb.TransactionException, match="COMMIT stored nothing"):
        model.con.execute("COMMIT")


def _fails_part_way(run):
    """Run a text whose last statement fails after the ones before it committed."""
    with pytest.raises(duckdb.Error):
        run()


def _same_name_tables(model, tmp_path):
    """Tables named edge in the schema s2 and in the attached database other, holding links the model's own lacks."""
    model.con.execute("CREATE SCHEMA s2")
    model.con.execute("ATTACH " + sql_string_literal(str(tmp_path / "other.db")) + " AS other")
    for name in ("s2.edge", "other.edge"):
        model.con.execute(f"CREATE TABLE {name} (src BIGINT, dst BIGINT)")


def _writes_elsewhere(model, tmp_path):
    _same_name_tables(model, tmp_path)
    model.con.execute("INSERT INTO s2.edge VALUES (3, 4), (1, 2)")
    model.con.execute("DELETE FROM s2.edge WHERE src = 1")
    model.con.execute("INSERT INTO other.edge VALUES (3, 4), (4, 5)")
    model.con.execute("UPDATE other.main.edge SET src = 2 WHERE src = 4")
    model.con.execute("DELETE FROM other.edge WHERE src = 3")
    model.con.execute("INSERT INTO edge VALUES (3, 4)")  # a real write among them


def _in_full(model, _tmp_path):
    database = model.con.execute("SELECT current_database()").fetchone()[0]
    model.con.execute(f'INSERT INTO "{database}".main.edge VALUES (3, 4), (4, 5)')
    model.con.execute("DELETE FROM main.edge WHERE src = 1")
    model.con.execute(f'UPDATE "{database}".main.edge SET dst = 6 WHERE src = 4')


def _in_full_beside_an_attached_table(model, tmp_path):
    _same_name_tables(model, tmp_path)
    model.con.execute("INSERT INTO other.edge VALUES (1, 6)")
    _in_full(model, tmp_path)


def _use_another_database(model, tmp_path):
    """USE on the model's connection is refused before anything of its text runs; a cursor may use another database,
    and its writes there change nothing the model derives."""
    _same_name_tables(model, tmp_path)
    with pytest.raises(ValueError, match=r"'USE other' was not run"):
        model.con.execute("USE other; INSERT INTO edge VALUES (3, 4)")
    cursor = model.con.cursor()
    cursor.execute("USE other")
    cursor.execute("INSERT INTO edge VALUES (3, 4), (4, 5)")
    cursor.execute("DELETE FROM edge WHERE src = 4")
    cursor.close()
    model.con.execute("INSERT INTO edge VALUES (3, 4)")


# Ways to give the links' table name another object on the model's connection: each is refused before anything of
# it runs. On a cursor a temporary table or a registered frame is the cursor's own, which the model never reads.
HIDING = {
    "temporary table": lambda con: con.execute("CREATE TEMP TABLE edge AS SELECT 7 AS src, 8 AS dst"),
    "temporary view in a script": lambda con: con.execute(
        "CREATE OR REPLACE TEMPORARY VIEW \"Edge\" AS SELECT 7 AS src, 8 AS dst; INSERT INTO edge VALUES (3, 4)"),
    "temporary table in the main schema": lambda con: con.execute("create temp table main.edge (src int, dst int)"),
    "registered frame": lambda con: con.register("edge", pd.DataFrame({"src": [7], "dst": [8]})),
    "view of a relation": lambda con: con.sql("SELECT 7 AS src, 8 AS dst").create_view("EDGE"),
    "view of a relation, replacing none": lambda con: con.sql("SELECT 7 AS src, 8 AS dst").to_view("edge", False),
}


def _hiding(way):
    def road(model, _tmp_path):
        with pytest.raises(ValueError, match=r"(?i)was not run: on the model's connection every rule and query "
                                             r"reads 'edge' as where the model keeps the links of Node\.links"):
            HIDING[way](model.con)
        for hide in (HIDING["temporary table"], HIDING["registered frame"]):
            cursor = model.con.cursor()
            hide(cursor)
            cursor.close()
        model.con.execute("CREATE TEMP TABLE scratch AS SELECT 7 AS src, 8 AS dst")  # names the model does not own
        model.con.register("frame_of_mine", pd.DataFrame({"src": [7]}))
        model.con.execute("INSERT INTO edge VALUES (3, 4)")

    return road


def _cursor_script_failing_part_way(model, _tmp_path):
    cursor = model.con.cursor()
    _fails_part_way(lambda: cursor.execute("INSERT INTO edge VALUES (3, 4); INSERT INTO edge VALUES (1, 2)"))
    cursor.close()


ROADS = {
    "copy": _copy,
    "truncate": lambda model, _: model.con.execute("TRUNCATE edge"),
    "merge": lambda model, _: model.con.execute(
        "MERGE INTO edge USING (SELECT 3 AS src, 4 AS dst) AS n ON edge.src = n.src AND edge.dst = n.dst "
        "WHEN NOT MATCHED THEN INSERT VALUES (n.src, n.dst)"),
    "comment first": lambda model, _: model.con.execute("/* a note */ INSERT INTO edge VALUES (3, 4), (4, 5)"),
    "with clause": lambda model, _: model.con.execute(
        "WITH n(s, d) AS (VALUES (3, 4)) INSERT INTO edge SELECT s, d FROM n"),
    "returning": lambda model, _: model.con.execute("INSERT INTO edge VALUES (3, 4) RETURNING *").fetchall(),
    "delete after a comment": lambda model, _: model.con.execute("-- drop one\nDELETE FROM edge WHERE src = 1"),
    "update from": lambda model, _: model.con.execute(
        "UPDATE edge SET dst = n.d FROM (VALUES (2, 4)) AS n(s, d) WHERE edge.src = n.s"),
    "prepared": _prepared,
    "append": lambda model, _: model.con.append("edge", pd.DataFrame({"src": [3], "dst": [4]})),
    "relation insert_into": lambda model, _: model.con.from_df(pd.DataFrame({"src": [3], "dst": [4]})).insert_into(
        "edge"),
    "table relation insert": lambda model, _: model.con.table("edge").insert([3, 4]),
    "table relation update": lambda model, _: model.con.table("edge").update(
        {"dst": duckdb.ConstantExpression(4)}, condition=duckdb.ColumnExpression("src") == 2),
    "relation query": lambda model, _: model.con.sql("SELECT 3 AS s, 4 AS d").query(
        "n", "INSERT INTO edge SELECT s, d FROM n"),
    "sql": lambda model, _: model.con.sql("INSERT INTO edge VALUES (3, 4)"),
    "executemany after a comment": lambda model, _: model.con.executemany(
        "-- links\nINSERT INTO edge VALUES (?, ?)", [[3, 4], [4, 5]]),
    "cursor": lambda model, _: model.con.cursor().execute("INSERT INTO edge VALUES (3, 4)"),
    "cursor transaction": _cursor_in_a_transaction,
    "rolled back copy": _rolled_back_copy,
    "commit of an aborted transaction": _commit_of_an_aborted_transaction,
    "script failing on a duplicate key": lambda model, _: _fails_part_way(
        lambda: model.con.execute("INSERT INTO edge VALUES (3, 4); INSERT INTO edge VALUES (1, 2)")),
    "script failing on a missing table": lambda model, _: _fails_part_way(
        lambda: model.con.execute("INSERT INTO edge SELECT 3, 4; INSERT INTO no_such_table VALUES (1)")),
    "merge first, then a failing cast": lambda model, _: _fails_part_way(lambda: model.con.execute(
        "MERGE INTO edge USING (SELECT 3 AS src, 4 AS dst) AS n ON edge.src = n.src AND edge.dst = n.dst "
        "WHEN NOT MATCHED THEN INSERT VALUES (n.src, n.dst); SELECT CAST('x' AS INTEGER)")),
    "delete script failing part-way": lambda model, _: _fails_part_way(
        lambda: model.con.execute("DELETE FROM edge WHERE src = 2; SELECT CAST('x' AS INTEGER)")),
    "executemany failing on its last row": lambda model, _: _fails_part_way(
        lambda: model.con.executemany("INSERT INTO edge VALUES (?, ?)", [[3, 4], [4, 5], [1, 2]])),
    "cursor script failing part-way": _cursor_script_failing_part_way,
    "sql script failing part-way": lambda model, _: _fails_part_way(
        lambda: model.con.sql("INSERT INTO edge VALUES (3, 4); INSERT INTO edge VALUES (1, 2)")),
    "tables of the same name elsewhere": _writes_elsewhere,
    "the table named in full": _in_full,
    "the table named in full beside an attached one": _in_full_beside_an_attached_table,
    "use of another database": _use_another_database,
    **{f"a {way} of the links' name": _hiding(way) for way in HIDING},
    "a column added, then rows": lambda model, _: model.con.execute(
        "ALTER TABLE edge ADD COLUMN note VARCHAR; INSERT INTO edge VALUES (3, 4, 'x'); "
        "INSERT INTO edge (src, dst) VALUES (4, 5); DELETE FROM edge WHERE src = 1"),
}


@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
@pytest.mark.parametrize("road", list(ROADS))
def test_derived_links_follow_every_write_road(model, tmp_path, bridged, road):
    node = _reach_model(model, bridged)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ROADS[road](model, tmp_path)
        links = rows(model, "SELECT src, dst FROM edge")
        model.flush_and_evaluate()
        assert rows(model, "SELECT src, dst FROM reach") == _closure(links)
        a, b = node.ref(), node.ref()
        queried = model.where(node.reach(a, b)).select(a.nid, b.nid).to_df()
        assert sorted(map(tuple, queried.to_numpy().tolist())) == _closure(links)
        # An ordinary write later, then the full evaluation: nothing left over from the road stays in the way.
        model.con.execute("INSERT INTO edge VALUES (5, 6" + ", NULL" * (_width(model) - 2) + ")")
        assert model.con.execute("SELECT vesk_evaluate_datalog_rules()").fetchall() == [("evaluated 2 rules",)]
        links = rows(model, "SELECT src, dst FROM edge")
        assert rows(model, "SELECT src, dst FROM reach") == _closure(links)
        if bridged:
            held = model.con.execute("SELECT src, dst FROM vesk_fivm_view('__fivm__reach')").fetchall()
            assert sorted(held) == _closure(links)
    # A kept view that cannot follow a write row by row is built afresh; nothing is left out of step to warn about.
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []


@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
def test_a_truncated_table_leaves_nothing_behind_in_the_kept_view(model, bridged):
    _reach_model(model, bridged)
    model.con.execute("TRUNCATE edge")
    model.con.execute("INSERT INTO edge VALUES (3, 4)")
    model.con.execute("SELECT vesk_evaluate_datalog_rules()").fetchall()
    assert rows(model, "SELECT src, dst FROM reach") == [(3, 4)]


@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
def test_the_full_evaluation_repairs_writes_made_past_the_connection(model, bridged):
    """A write on the raw connection is seen by no one; the evaluation call builds everything afresh."""
    _reach_model(model, bridged)
    model.con._con.execute("INSERT INTO edge VALUES (3, 4)")
    model.con._con.execute("DELETE FROM edge WHERE src = 1")
    model.con.execute("SELECT vesk_evaluate_datalog_rules()").fetchall()
    assert rows(model, "SELECT src, dst FROM reach") == _closure([(2, 3), (3, 4)])


# What the library's own statements look like: a quoted statement, a generated alias, a rule's registration name.
_INTERNAL_TEXT = re.compile(r'LINE \d|SELECT |isnan|"jt_|\bNode_\d|\brule_\d')


# What makes the links table unreadable, what DuckDB raises on a query of the links, what the user is told.
_RENAMED = {
    "table": ("ALTER TABLE edge RENAME TO edge_old", duckdb.CatalogException,
              r'The table edge, where the model keeps the links of Node\.w and the links of Node\.links, is gone from '
              r'the database \(renamed or dropped\)\. Give the table back its name \(ALTER TABLE "edge_old" RENAME TO '
              r'"edge"\)'),
    "key column": ("ALTER TABLE edge RENAME COLUMN dst TO target", duckdb.BinderException,
                   r'The column dst of the table edge, a key of the links of Node\.w, is gone \(renamed or dropped\)\. '
                   r'Give the column back its name \(ALTER TABLE "edge" RENAME COLUMN <its new name> TO "dst"\)'),
}


@pytest.mark.parametrize("renamed", sorted(_RENAMED))
@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
def test_a_renamed_links_table_is_told_in_the_models_terms(model, bridged, renamed):
    """Every message about the renamed links table or key column (queries refused, the warning of a query that runs,
    the settle) names what it holds and how to give it back, and quotes none of the library's own statements."""
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in range(1, 5)])
    a, b, c = node.ref(), node.ref(), node.ref()
    s = Float.ref("s")
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
    model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 1.5)")
    model.flush_and_evaluate()
    statement, unreadable, advice = _RENAMED[renamed]
    model.con.execute(statement)
    told = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.where(a).select(a.nid).to_df()  # reads nothing the rules derive: runs, after a warning
    told += [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    for ask, error in ((lambda: model.where(node.reach(a, b)).select(a.nid, b.nid).to_df(), RuntimeError),
                       (lambda: model.where(node.links(a, b)).select(a.nid, b.nid).to_df(), unreadable),
                       (model.flush_and_evaluate, ValueError)):
        with pytest.raises(error, match=advice) as raised:
            ask()
        told.append(str(raised.value))
    assert len(told) == 4 and all(re.search(advice, text) is not None for text in told), told
    assert [text for text in told if _INTERNAL_TEXT.search(text) is not None] == []


@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
def test_a_table_renamed_away_and_made_again_is_read_by_the_next_query(model, bridged):
    """The settle before CREATE finds no links table and refuses; the table made again is then read at once."""
    node = _reach_model(model, bridged)
    model.con.execute("ALTER TABLE edge RENAME TO edge_old")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the settle before CREATE warns that it found no table edge
        model.con.execute("CREATE TABLE edge AS SELECT * FROM edge_old WHERE src = 2")
    a, b = node.ref(), node.ref()
    queried = model.where(node.reach(a, b)).select(a.nid, b.nid).to_df()
    assert sorted(map(tuple, queried.to_numpy().tolist())) == _closure([(2, 3)])
    assert rows(model, "SELECT src, dst FROM reach") == _closure([(2, 3)])


@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
def test_a_file_database_stores_the_closure_of_its_own_links(monkeypatch, tmp_path, bridged):
    """After a refused temporary table of the links' name, the file holds the closure of the links it holds."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    path = str(tmp_path / "reach.db")
    model = Model(db_path=path)
    _reach_model(model, bridged)
    with pytest.raises(ValueError, match="was not run"):
        model.con.execute("CREATE TEMP TABLE edge AS SELECT 7 AS src, 8 AS dst")
    model.con.execute("INSERT INTO edge VALUES (3, 4)")
    model.con.close()
    stored = duckdb.connect(path)
    links = sorted(stored.execute("SELECT src, dst FROM edge").fetchall())
    assert links == [(1, 2), (2, 3), (3, 4)]
    assert sorted(stored.execute("SELECT src, dst FROM reach").fetchall()) == _closure(links)
    stored.close()


# -- two threads writing at once -----------------------------------------------------------------------------------

_TWO_WRITERS = r"""
import random, resource, sys, threading
# Address space, not memory in use: two writing threads and DuckDB's own reserve well above what 8 nodes fill.
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
import duckdb
from veldra_duckdb import JoinTable
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer

bridged, seed = sys.argv[1] == "1", int(sys.argv[2])
model = Model()
model.enable_fivm_bridge = bridged
node = model.Concept("Node", identify_by={"nid": Integer})
node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "src", "dst"))
model.define(*[node.new(nid=k) for k in range(1, 9)])
a, b, c = node.ref(), node.ref(), node.ref()
model.where(node.links(a, b)).define(node.reach(a, b))
model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
model.con.execute("CREATE SCHEMA s2; CREATE TABLE s2.edge (src BIGINT, dst BIGINT)")
model.con.execute("INSERT INTO edge VALUES (1, 2)")

def writer(con, rng):
    for _ in range(25):
        s, t = rng.sample(range(1, 9), 2)
        road = rng.choice(["insert", "script", "delete", "executemany", "elsewhere"])
        try:
            if road == "insert":
                con.execute("INSERT INTO edge VALUES (?, ?)", [s, t])
            elif road == "script":
                con.execute(f"INSERT INTO edge VALUES ({s}, {t}); INSERT INTO edge VALUES (1, 2)")
            elif road == "delete":
                con.execute("DELETE FROM edge WHERE src = ?", [s])
            elif road == "executemany":
                con.executemany("INSERT INTO edge VALUES (?, ?)", [[s, t], ["not a number", t]])
            else:
                con.execute("INSERT INTO s2.edge VALUES (?, ?)", [s, t])
        except duckdb.Error:
            pass  # a duplicate key, a bad value or a write conflict between the two: part of it may have committed

cursor = model.con.cursor()
threads = [threading.Thread(target=writer, args=(model.con, random.Random(seed))),
           threading.Thread(target=writer, args=(cursor, random.Random(seed + 1)))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(timeout=240)
assert not any(thread.is_alive() for thread in threads)
cursor.close()
links = model.con.execute("SELECT src, dst FROM edge").fetchall()
oracle = duckdb.connect()
oracle.execute("CREATE TABLE e (s BIGINT, d BIGINT)")
if links:
    oracle.executemany("INSERT INTO e VALUES (?, ?)", [list(link) for link in links])
closure = sorted(oracle.execute("WITH RECURSIVE r(s, d) AS (SELECT s, d FROM e UNION SELECT r.s, e.d FROM r JOIN e "
                                "ON r.d = e.s) SELECT s, d FROM r").fetchall())
a, b = node.ref(), node.ref()
queried = sorted(map(tuple, model.where(node.reach(a, b)).select(a.nid, b.nid).to_df().to_numpy().tolist()))
stored = sorted(model.con.execute("SELECT src, dst FROM reach").fetchall())
print("SAME" if queried == closure == stored else f"DIFFERENT {closure} {queried} {stored}")
"""


@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_two_threads_writing_at_once_leave_the_closure_of_the_links(bridged, seed):
    """The model's connection and a cursor write at once, some writes failing part-way and some into a table of the
    links' name elsewhere: afterwards the closure stored and queried is DuckDB's own over the links."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", _TWO_WRITERS, "1" if bridged else "0", str(seed)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "SAME", done.stdout[-3000:]
