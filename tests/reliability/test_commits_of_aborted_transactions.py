"""DuckDB ends the COMMIT of an aborted transaction by rolling it back, and returns from it as from a COMMIT that
stored the writes. Through a model's connection such a COMMIT raises, saying that nothing was stored. A step of the
library that aborts the caller's transaction (settling the rules before a statement, keeping the incremental views
in step after one) fails that statement at once, instead of warning and leaving the caller's writes to be lost at
the COMMIT."""

import duckdb
import networkx as nx
import pytest

from veldra_duckdb import JoinTable, count
from veldra_duckdb.proxy import ConnectionProxy
from veldra_duckdb.types import Integer

# (case, a statement that fails inside the transaction, whether DuckDB aborts the transaction for it)
FAILURES = [
    ("duplicate key", "INSERT INTO t VALUES (1)", True),
    ("failed cast while running", "SELECT CAST(a || 'x' AS INTEGER) FROM t", True),
    ("unknown column", "SELECT nope FROM t", False),
]
COMMITS = {
    "COMMIT": lambda con: con.execute("COMMIT"),
    "END": lambda con: con.execute("END"),
    "commit()": lambda con: con.commit(),
}


def _run(con, failing, commit):
    """Write a row in a transaction, fail a statement there, then commit: (whether the commit raised, rows)."""
    con.execute("CREATE TABLE t (a INTEGER PRIMARY KEY)")
    con.execute("INSERT INTO t VALUES (1)")
    con.execute("BEGIN")
    con.execute("INSERT INTO t VALUES (2)")
    with pytest.raises(duckdb.Error):
        con.execute(failing)
    try:
        commit(con)
        refused = None
    except duckdb.TransactionException as exc:
        refused = str(exc)
    return refused, con.execute("SELECT a FROM t ORDER BY a").fetchall()


@pytest.mark.parametrize("commit", sorted(COMMITS))
@pytest.mark.parametrize("case, failing, aborts", FAILURES, ids=[case[0] for case in FAILURES])
def test_a_commit_that_stores_nothing_says_so(model, case, failing, aborts, commit):
    plain = duckdb.connect()
    plain_refused, plain_rows = _run(plain, failing, COMMITS[commit])
    assert plain_refused is None  # DuckDB's own COMMIT returns either way
    assert plain_rows == ([(1,)] if aborts else [(1,), (2,)])
    refused, rows = _run(model.con, failing, COMMITS[commit])
    assert rows == plain_rows
    if aborts:
        assert refused is not None and "COMMIT stored nothing" in refused and "none of its writes" in refused
        assert "Constraint Error" in refused or "Conversion Error" in refused  # the failure that aborted it
    else:
        assert refused is None
    model.con.execute("BEGIN")  # the connection is out of the transaction: the next one commits
    model.con.execute("INSERT INTO t VALUES (3)")
    COMMITS[commit](model.con)
    assert model.con.execute("SELECT a FROM t ORDER BY a").fetchall() == plain_rows + [(3,)]


def _parts_model(model):
    """Parts that use parts, what is below each (the closure of `uses`, kept as a view) and how many parts are."""
    model.enable_fivm_bridge = True
    part = model.Concept("Part", identify_by={"id": Integer})
    part.uses = model.Relationship(f"{part} uses {part:sub}", mapped_to=JoinTable("uses", "src", "dst"))
    part.below = model.Relationship(f"{part} has below {part:low}", mapped_to=JoinTable("below", "hi", "lo"))
    part.nbelow = model.Property(f"{part} has {Integer:nbelow}")
    a, b, c, y = part.ref(), part.ref(), part.ref(), part.ref()
    model.where(part.uses(a, b)).define(part.below(a, b))
    model.where(part.below(a, b), part.uses(b, c)).define(part.below(a, c))
    model.define(part.nbelow(count(y).per(part).where(part.below(part, y))))
    model.define(*[part.new(id=k) for k in range(1, 5)])
    model.con.execute("INSERT INTO uses VALUES (1, 2), (2, 3)")
    model.con.execute("SELECT * FROM below").fetchall()


def _closure_rows(model):
    links = model.con.execute("SELECT src, dst FROM uses").fetchall()
    graph = nx.DiGraph(links)
    return sorted((s, t) for s in graph for t in nx.descendants(graph, s))


def _handed_to_views_on_the_callers_connection(monkeypatch):
    """Rows handed to every view the engine holds, on the caller's own connection: an engine refusing one aborts the
    caller's transaction."""
    monkeypatch.setattr(ConnectionProxy, "_run_on_views",
                        lambda proxy, sql, params: proxy._run_own(sql, params).fetchall())
    monkeypatch.setattr(ConnectionProxy, "_fivm_view_awaits_rebuild", lambda proxy, view: False)


def _abort_the_transaction_while_settling(monkeypatch, model):
    """Settling that runs a statement failing while it runs, which aborts the caller's transaction."""
    settle = model.flush_and_evaluate

    def failing_settle(*args, **kwargs):
        if model.con.tables_written_in_transaction():
            model.con._con.execute("SELECT CAST('many' AS INTEGER)")
        return settle(*args, **kwargs)

    monkeypatch.setattr(model, "flush_and_evaluate", failing_settle)


ABORTING_STEPS = {
    "view upkeep after the statement": (_handed_to_views_on_the_callers_connection, "DELETE FROM uses WHERE src = 3",
                                        "Keeping the incremental views in step with this statement failed"),
    "settling before the next statement": (_abort_the_transaction_while_settling, "SELECT hi, lo FROM below",
                                           "Settling the rules before this statement failed"),
}


@pytest.mark.parametrize("step", sorted(ABORTING_STEPS))
def test_a_library_step_that_aborts_the_transaction_fails_the_callers_statement(model, monkeypatch, step):
    arrange, failing_statement, told = ABORTING_STEPS[step]
    _parts_model(model)
    con = model.con
    con.execute("ALTER TABLE uses ADD COLUMN note VARCHAR")
    con.execute("INSERT INTO uses (src, dst) VALUES (3, 4)")
    assert con.execute("SELECT hi, lo FROM below ORDER BY 1, 2").fetchall() == _closure_rows(model)
    if arrange is _abort_the_transaction_while_settling:
        arrange(monkeypatch, model)
    else:
        arrange(monkeypatch)
    con.execute("BEGIN")
    if failing_statement.startswith("SELECT"):
        con.execute("DELETE FROM uses WHERE src = 3")
    with pytest.raises(duckdb.TransactionException, match=told) as raised:
        con.execute(failing_statement)
    assert "roll it back" in str(raised.value)
    with pytest.raises(duckdb.TransactionException, match="COMMIT stored nothing"):
        con.execute("COMMIT")
    monkeypatch.undo()
    assert con.execute("SELECT src, dst FROM uses ORDER BY 1, 2").fetchall() == [(1, 2), (2, 3), (3, 4)]
    assert con.execute("SELECT hi, lo FROM below ORDER BY 1, 2").fetchall() == _closure_rows(model)
    below = {k: 0 for k in range(1, 5)}
    for high, _low in _closure_rows(model):
        below[high] += 1
    assert con.execute("SELECT id, coalesce(nbelow, 0) FROM part ORDER BY 1").fetchall() == sorted(below.items())


def test_a_transaction_aborted_on_the_raw_connection_is_told_on_the_models_next_statement():
    """The raw connection given to a model shares its transaction: a failure there aborts it unseen by the model's
    connection, whose next statement (settling the rules first) and COMMIT say so."""
    from veldra_duckdb import Model

    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = Model("parts", connection=raw)
    try:
        _parts_model(model)
        con = model.con
        con.execute("BEGIN")
        con.execute("INSERT INTO uses (src, dst) VALUES (3, 4)")
        with pytest.raises(duckdb.ConversionException):
            raw.execute("SELECT CAST('many' AS INTEGER)")
        with pytest.raises(duckdb.TransactionException, match="aborted by an earlier failure.*roll it back"):
            con.execute("SELECT hi, lo FROM below").fetchall()
        with pytest.raises(duckdb.TransactionException, match="COMMIT stored nothing"):
            con.execute("COMMIT")
        assert con.execute("SELECT src, dst FROM uses ORDER BY 1, 2").fetchall() == [(1, 2), (2, 3)]
        assert con.execute("SELECT hi, lo FROM below ORDER BY 1, 2").fetchall() == _closure_rows(model)
    finally:
        model.con.close()
