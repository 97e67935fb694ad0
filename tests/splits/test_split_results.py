"""Each split gives the rows the query means, through the whole road on a small model."""

import pytest

from veldra_duckdb import distinct
from veldra_duckdb.std.aggregates import bottom, count, desc, sum, top, top_distinct


def _rows(frame):
    return sorted(tuple(None if value != value else value for value in row) for row in frame.itertuples(index=False))


def test_counts_over_unrelated_concepts_per_department_are_not_multiplied(company):
    m, dept, emp, proj, item = company
    query = m.where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
        dept.did.alias("d"), count(emp).per(dept).alias("n_emp"), count(proj).per(dept).alias("n_proj"))
    frame = query.to_df()
    assert list(frame.columns) == ["d", "n_emp", "n_proj"]
    assert _rows(frame) == [(1, 2, 1), (2, 1, 2), (3, 0, 1)]
    assert str(frame["n_emp"].dtype) == "int64"


def test_aggregates_over_the_top_rows_use_exactly_those_rows(company):
    m, dept, emp, proj, item = company
    assert _rows(m.where(top(3, item.score)).select(sum(item.score).alias("s")).to_df()) == [(140,)]
    assert _rows(m.where(bottom(2, item.score)).select(count(item).alias("n")).to_df()) == [(2,)]


def test_distinct_values_of_the_top_rows_and_the_top_distinct_values(company):
    m, dept, emp, proj, item = company
    window = m.where(top(4, item.score)).select(distinct(item.category)).to_df()
    assert _rows(window) == [("c",), ("d",)]
    rows_first = m.where(top(3, desc(item.score))).select(distinct(item.score)).to_df()
    assert _rows(rows_first) == [(40,), (50,)]
    values_first = m.where(top_distinct(3, desc(item.score))).select(distinct(item.score)).to_df()
    assert list(values_first.iloc[:, 0]) == [50, 40, 30]


def test_splits_leave_the_schema_flag_and_register_their_inner_concepts(company):
    m, dept, emp, proj, item = company
    m.where(top(2, item.score)).select(sum(item.score)).to_df()
    before = m._schema_dirty
    m.where(top(2, item.score)).select(sum(item.score)).to_df()
    assert m._schema_dirty == before
    names = [name for name in m.concept_index if name.startswith("topk_")]
    assert len(names) == 2


def test_case_chain_takes_the_first_arm_that_holds(company):
    from veldra_duckdb import where

    m, dept, emp, proj, item = company
    chain = where(item.score > 45).select(item.name) | where(item.score > 8).select(item.category) | "low"
    frame = m.where(item.id < 5).select(item.id, chain.alias("c")).to_df()
    assert _rows(frame) == [(1, "a"), (2, "low"), (3, "low"), (4, "c1")]



@pytest.mark.parametrize("engine_road", [True, False], ids=["table-scan", "records"])
def test_ranks_and_grouped_top_k_on_both_roads(company, engine_road):
    from veldra_duckdb.std.aggregates import rank

    m, dept, emp, proj, item = company
    m.use_cpp_compiler = engine_road
    ranked = m.where(item.category == "c").select(item.name, rank(desc(item.score)).alias("r")).to_df()
    assert _rows(ranked) == [("c1", 1), ("c2", 1)]
    best = m.where(top(1, item.score, item.id).per(item.category)).select(item.category, item.name).to_df()
    assert _rows(best) == [("a", "a1"), ("b", "b1"), ("c", "c2"), ("d", "d2"), ("e", "e1"), ("f", "f1")]


@pytest.mark.parametrize(
    ("build", "before", "after"),
    [
        (lambda m, item: m.where(top(3, item.score)).select(sum(item.score).alias("s")), [(140,)], [(200,)]),
        (lambda m, item: m.where(top(2, desc(item.score))).select(distinct(item.score)), [(50,)],
         [(50,), (100,)]),
    ],
    ids=["aggregate-split", "distinct-split"],
)
def test_a_repeated_top_k_split_keeps_its_inner_concept_and_reads_the_data_again(company, build, before, after):
    m, dept, emp, proj, item = company
    assert _rows(build(m, item).to_df()) == before
    assert _rows(build(m, item).to_df()) == before
    concepts = len(m._concepts)
    assert _rows(build(m, item).to_df()) == before
    assert len(m._concepts) == concepts
    m.con.execute("UPDATE item SET score = 100 WHERE score = (SELECT min(score) FROM item)")
    assert _rows(build(m, item).to_df()) == after
