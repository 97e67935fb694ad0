"""CatalogBatch: keying, phase order, chunking and the per-row fallback after a failed chunk."""

import pytest

from veldra_duckdb.catalog_batch import CatalogBatch

from catalog_helpers import StatementSpy


def _full_batch():
    batch = CatalogBatch()
    # Added in reverse phase order on purpose.
    batch.add("vesk_register_fk", ("child", "pid", "parent", "id"))
    batch.add("vesk_register_relationship_property", ("knows", "since"))
    batch.add("vesk_register_relationship", ("Person", "knows", "Person", "JT:knows:a:b"))
    batch.add("vesk_register_property", ("Person", "name", "name"))
    batch.add("vesk_mark_concept_synthetic", ("Person",))
    batch.add("vesk_register_concept", ("Person", "person", "id", ""))
    return batch


def test_flush_issues_the_six_phases_in_dependency_order(engine_con, fake_engine):
    batch = _full_batch()
    assert len(batch) == 6
    assert batch.flush(engine_con) == []
    assert fake_engine.functions() == [
        "vesk_register_concept",
        "vesk_mark_concept_synthetic",
        "vesk_register_property",
        "vesk_register_relationship",
        "vesk_register_relationship_property",
        "vesk_register_fk",
    ]
    assert len(batch) == 0 and not batch


def test_empty_batch_issues_nothing(engine_con):
    spy = StatementSpy(engine_con)
    assert CatalogBatch().flush(spy) == []
    assert spy.statements == []


def test_later_add_wins_and_keeps_its_place(engine_con, fake_engine):
    batch = CatalogBatch()
    batch.add("vesk_register_property", ("P", "a", "col1"))
    batch.add("vesk_register_property", ("P", "b", "b"))
    batch.add("vesk_register_property", ("P", "a", "col2"))
    batch.add("vesk_register_fk", ("t", "x", "p", "id"))
    batch.add("vesk_register_fk", ("t", "y", "p", "id"))
    assert len(batch) == 4
    batch.flush(engine_con)
    assert fake_engine.calls == [
        ("vesk_register_property", "P", "a", "col2"),
        ("vesk_register_property", "P", "b", "b"),
        ("vesk_register_fk", "t", "x", "p", "id"),
        ("vesk_register_fk", "t", "y", "p", "id"),
    ]


@pytest.mark.parametrize(
    "fn, params, error",
    [
        ("vesk_register_concept", ("A", "a", "id"), (ValueError, "vesk_register_concept takes 4 arguments, got 3")),
        ("vesk_register_view", ("v", "SELECT 1"), (KeyError, "vesk_register_view")),
    ],
)
def test_add_rejects_bad_calls_and_leaves_batch_unchanged(fn, params, error):
    batch = CatalogBatch()
    with pytest.raises(error[0], match=error[1]):
        batch.add(fn, params)
    assert len(batch) == 0


@pytest.mark.parametrize(
    "rows, expected_statements",
    [
        # 1001 rows: one multi-row statement of 1000, then one single-row call with a semicolon.
        (1001, ["SELECT vesk_register_property(a0, a1, a2) FROM (VALUES ", "SELECT vesk_register_property(?, ?, ?);"]),
        (2, ["SELECT vesk_register_property(a0, a1, a2) FROM (VALUES (?, ?, ?), (?, ?, ?)) AS t(a0, a1, a2)"]),
        (1, ["SELECT vesk_register_property(?, ?, ?);"]),
    ],
)
def test_rows_are_cut_into_statements_of_at_most_1000(engine_con, fake_engine, rows, expected_statements):
    spy = StatementSpy(engine_con)
    batch = CatalogBatch()
    for i in range(rows):
        batch.add("vesk_register_property", ("C", f"p{i}", f"c{i}"))
    assert batch.flush(spy) == []
    assert len(spy.statements) == len(expected_statements)
    for sql, expected in zip(spy.statements, expected_statements):
        assert sql.startswith(expected)
    assert len(fake_engine.calls) == rows
    assert fake_engine.calls[-1] == ("vesk_register_property", "C", f"p{rows - 1}", f"c{rows - 1}")


def test_single_argument_function_statement_shape(engine_con):
    spy = StatementSpy(engine_con)
    batch = CatalogBatch()
    batch.add("vesk_mark_concept_synthetic", ("A",))
    batch.add("vesk_mark_concept_synthetic", ("B",))
    batch.flush(spy)
    assert spy.statements == ["SELECT vesk_mark_concept_synthetic(a0) FROM (VALUES (?), (?)) AS t(a0)"]


def _three_fk_rows():
    batch = CatalogBatch()
    for col in ("a", "b", "c"):
        batch.add("vesk_register_fk", ("t", col, "p", "id"))
    return batch


def test_failed_chunk_falls_back_to_single_rows(engine_con, fake_engine):
    fake_engine.refuse["vesk_register_fk"] = {("t", "b", "p", "id"): "column b does not reference p"}
    spy = StatementSpy(engine_con)
    batch = _three_fk_rows()
    failures = batch.flush(spy)
    assert [(fn, row) for fn, row, _ in failures] == [("vesk_register_fk", ("t", "b", "p", "id"))]
    assert "column b does not reference p" in str(failures[0][2])
    assert spy.statements[1] == "SELECT 1"
    assert spy.statements[2:] == ["SELECT vesk_register_fk(?, ?, ?, ?);"] * 3
    # The stand-in is not transactional: the failed chunk already recorded row a once.
    assert [c[2] for c in fake_engine.calls[-2:]] == ["a", "c"]
    assert len(batch) == 0


def test_aborted_transaction_reports_whole_chunks_without_single_rows(engine_con, fake_engine):
    fake_engine.refuse["vesk_register_fk"] = {("t", "b", "p", "id"): "refused"}
    spy = StatementSpy(engine_con)
    batch = _three_fk_rows()
    batch.add("vesk_register_concept", ("Solo", "solo", "id", ""))
    batch.add("vesk_register_concept", ("Other", "other", "id", ""))
    fake_engine.refuse["vesk_register_concept"] = {("Solo", "solo", "id", ""): "refused concept"}
    engine_con.execute("BEGIN")
    try:
        failures = batch.flush(spy)
    finally:
        engine_con.execute("ROLLBACK")
    # The concept chunk fails and aborts the transaction; the fk chunk then fails whole.
    assert [(fn, row[1]) for fn, row, _ in failures] == [
        ("vesk_register_concept", "solo"),
        ("vesk_register_concept", "other"),
        ("vesk_register_fk", "a"),
        ("vesk_register_fk", "b"),
        ("vesk_register_fk", "c"),
    ]
    assert len({str(err) for fn, _, err in failures if fn == "vesk_register_fk"}) == 1
    assert not any(s.endswith(");") for s in spy.statements)
    assert len(batch) == 0


def test_single_row_failure_issues_no_probe(engine_con, fake_engine):
    fake_engine.refuse["vesk_register_fk"] = {("t", "a", "p", "id"): "refused"}
    spy = StatementSpy(engine_con)
    batch = CatalogBatch()
    batch.add("vesk_register_fk", ("t", "a", "p", "id"))
    failures = batch.flush(spy)
    assert len(failures) == 1
    assert spy.statements == ["SELECT vesk_register_fk(?, ?, ?, ?);"]


class _ReadTracker:
    """Wraps a connection; remembers whether each handed-out result was read to the end."""

    def __init__(self, con):
        self._con = con
        self.unread = []

    def execute(self, sql, params=None):
        result = self._con.execute(sql, params)
        tracker = self

        class Result:
            def __init__(self):
                tracker.unread.append(sql)

            def fetchall(self):
                tracker.unread.remove(sql)
                return result.fetchall()

        return Result()


def test_every_registration_result_is_read_to_the_end(engine_con, fake_engine):
    fake_engine.refuse["vesk_register_fk"] = {("t", "b", "p", "id"): "refused"}
    batch = _three_fk_rows()
    batch.add("vesk_register_property", ("A", "x", "x"))
    batch.add("vesk_register_property", ("A", "y", "y"))
    tracker = _ReadTracker(engine_con)
    batch.flush(tracker)
    assert tracker.unread == []


def test_absorb_unissued_keeps_newer_rows_and_appends_others():
    old = CatalogBatch()
    old.add("vesk_register_property", ("C", "k", "old"))
    old.add("vesk_register_property", ("C", "l", "l"))
    newer = CatalogBatch()
    newer.add("vesk_register_property", ("C", "k", "new"))
    newer.add("vesk_register_property", ("C", "m", "m"))
    newer.absorb_unissued(old)
    assert list(newer._rows["vesk_register_property"].values()) == [
        ("C", "k", "new"), ("C", "m", "m"), ("C", "l", "l"),
    ]
    assert len(old) == 2
