"""A query whose nodes change in place between runs gives the rows of a query built afresh in its final shape.

A query keeps its plan-cache key between runs while nothing it reaches has changed; every builder that grows a node
in place and every attribute set on a node must make the next run see the change. Each case runs the query until
its key is kept (three runs), changes it in place, and compares the next two runs with a fresh query of the final
shape; the change must alter the rows, or the case would show nothing. A kept query also gives a fresh query's rows
after a write, a declaration and a switch of the join optimiser.
"""

import pytest

from query_road_support import sorted_rows
from veldra_duckdb import String, count, desc, exists, rank, sum, top, union, where


def _result(frame):
    return list(frame.columns), sorted_rows(frame)


# Each case: (the query and the in-place change, given the refs), and the fresh query of the final shape.
def _query_where(p, c):
    q = where(p.age > 20).select(p.name)
    return q, lambda: q.where(p.name != "Ann"), lambda: where(p.age > 20, p.name != "Ann").select(p.name)


def _query_select(p, c):
    q = where(p.age > 20).select(p.name)
    return q, lambda: q.select(p.age), lambda: where(p.age > 20).select(p.name, p.age)


def _query_filters_list(p, c):
    q = where(p.age > 20).select(p.name)
    return q, lambda: q.filters.append(p.age < 35), lambda: where(p.age > 20, p.age < 35).select(p.name)


def _query_projections_list(p, c):
    q = where(p.age > 20).select(p.name)
    return q, lambda: q.projections.append(p.age), lambda: where(p.age > 20).select(p.name, p.age)


def _comparison_operand(p, c):
    condition = p.age > 30
    q = where(condition).select(p.name)
    return q, lambda: setattr(condition, "right", 24), lambda: where(p.age > 24).select(p.name)


def _comparison_operator(p, c):
    condition = p.age > 30
    q = where(condition).select(p.name)
    return q, lambda: setattr(condition, "op", "<"), lambda: where(p.age < 30).select(p.name)


def _projection_alias(p, c):
    named = p.name.alias("who")
    q = where(p.age > 20).select(named)
    return q, lambda: setattr(named, "alias_name", "person"), lambda: where(p.age > 20).select(p.name.alias("person"))


def _aggregate_where(p, c):
    total = count(p)
    q = where(p.age > 0).select(total.alias("n"))
    return q, lambda: total.where(p.age > 35), lambda: where(p.age > 0).select(count(p).where(p.age > 35).alias("n"))


def _aggregate_per(p, c):
    total = sum(p.age)
    q = where(p.employer(c)).select(total.alias("s"))
    return (
        q, lambda: total.per(c),
        lambda: where(p.employer(c)).select(sum(p.age).per(c).alias("s")),
    )


def _exists_where(p, c):
    test = exists(c).where(p.employer(c))
    q = where(test).select(p.name)
    return q, lambda: test.where(c.title == "Bolt"), lambda: where(exists(c).where(p.employer(c), c.title == "Bolt")).select(p.name)


def _window_per(p, c):
    ranked = rank(desc(p.age))
    q = where(p.employer(c)).select(p.name, ranked.alias("r"))
    return (
        q, lambda: ranked.per(c),
        lambda: where(p.employer(c)).select(p.name, rank(desc(p.age)).per(c).alias("r")),
    )


def _top_limit(p, c):
    first = top(3, desc(p.age))
    q = where(first).select(p.name)
    return q, lambda: setattr(first, "limit", 1), lambda: where(top(1, desc(p.age))).select(p.name)


def _optional_reference(p, c):
    q = where(p.employer(c)).select(p.name, c.title)
    return q, c.optional, lambda: where(p.employer(c.optional())).select(p.name, c.title)


def _union_member_where(p, c):
    older = where(p.age > 30).select(p.name)
    q = union(older, where(p.age < 26).select(p.name))
    return (
        q, lambda: older.where(p.name != "Ann"),
        lambda: union(where(p.age > 30, p.name != "Ann").select(p.name), where(p.age < 26).select(p.name)),
    )


def _union_member_filters_list(p, c):
    older = where(p.age > 30).select(p.name)
    q = union(older, where(p.age < 26).select(p.name))
    return (
        q, lambda: older.filters.append(p.age > 35),
        lambda: union(where(p.age > 30, p.age > 35).select(p.name), where(p.age < 26).select(p.name)),
    )


CASES = [
    _query_where, _query_select, _query_filters_list, _query_projections_list, _comparison_operand,
    _comparison_operator, _projection_alias, _aggregate_where, _aggregate_per, _exists_where, _window_per, _top_limit,
    _optional_reference, _union_member_where, _union_member_filters_list,
]


@pytest.mark.parametrize("case", CASES, ids=[case.__name__.strip("_") for case in CASES])
def test_a_change_in_place_is_seen_by_the_next_run(shop, case):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    query, change, fresh = case(p, c)
    before = [_result(query.to_df()) for _ in range(3)]
    assert before[0] == before[1] == before[2]
    change()
    after = [_result(query.to_df()) for _ in range(2)]
    p, c = person.ref(), company.ref()
    expected = _result(case(p, c)[2]().to_df())
    assert after[0] == after[1] == expected
    assert expected != before[0]


def _insert_person(model, person):
    model.con.execute("INSERT INTO person (id, name, age, employer_id) VALUES (5, 'Eve', 33, 20)")


def _declare_and_insert(model, person):
    person.email = model.Property(f"{person} has {String:email}")
    model.con.execute("INSERT INTO person (id, name, age, employer_id, email) VALUES (5, 'Eve', 33, 20, 'e@x')")


def _switch_join_optimiser(model, person):
    current = model.con.execute("SELECT current_setting('enable_vesk_join')").fetchone()[0]
    model.con.execute(f"SET enable_vesk_join = {str(not current).lower()}")


@pytest.mark.parametrize("step", [_insert_person, _declare_and_insert, _switch_join_optimiser],
                         ids=["write", "declaration-and-write", "join-optimiser-switched"])
def test_a_kept_query_after_a_write_or_a_declaration_gives_the_rows_of_a_fresh_one(shop, step):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    query = where(p.employer(c), p.age > 20).select(p.name, c.title)
    before = [_result(query.to_df()) for _ in range(3)]
    step(model, person)
    p, c = person.ref(), company.ref()
    fresh = where(p.employer(c), p.age > 20).select(p.name, c.title)
    assert [_result(query.to_df()) for _ in range(2)] == [_result(fresh.to_df())] * 2
    assert before[0] == before[2]


def test_per_on_an_aggregate_used_twice_groups_both_uses_and_a_second_aggregate_keeps_the_whole(shop):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    total = sum(p.age)
    # One node in both places: the grouping reaches the denominator too, so every share is 1.0.
    same = where(p.employer(c)).select(c.title, (total.per(c) / total).alias("share")).to_df()
    assert sorted(same["share"].tolist()) == [1.0, 1.0]
    shares = where(p.employer(c)).select(c.title, (sum(p.age).per(c) / sum(p.age)).alias("share")).to_df()
    ages = {"Acme": 31.0, "Bolt": 25.0}  # Bob's missing age counts for nothing, as in SQL's sum
    expected = {title: age / (31.0 + 25.0) for title, age in ages.items()}
    assert dict(zip(shares.iloc[:, 0], shares["share"])) == pytest.approx(expected)
