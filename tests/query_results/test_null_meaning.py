"""Conditions over members that may be missing keep SQL's three-valued meaning; a refused filter changes nothing."""

import pytest

from results_support import fids, oracle_fids
from veldra_duckdb import desc, limit, not_, top


@pytest.mark.parametrize(
    ("concept_level", "condition", "oracle"),
    [
        pytest.param(True, lambda f: not_(f.dep_time == f.dep_time), "dep_time IS NULL", id="concept-member-with-itself"),
        pytest.param(False, lambda f: not_(f.dep_time == f.dep_time), "dep_time IS NULL", id="reference-with-itself"),
        pytest.param(False, lambda f: not_(f.dep_time == 517), "dep_time <> 517 OR dep_time IS NULL", id="a-value"),
        pytest.param(True, lambda f: f.dep_time == f.dep_time, "dep_time = dep_time", id="itself-drops-missing"),
        pytest.param(True, lambda f: f.dep_time != f.dep_time, "dep_time <> dep_time", id="unequal-to-itself"),
        pytest.param(False, lambda f: f.dep_time == None, "dep_time = NULL", id="equal-to-none-is-sql-null"),  # noqa: E711
        pytest.param(False, lambda f: f.dep_time != None, "dep_time <> NULL", id="unequal-to-none"),  # noqa: E711
        pytest.param(False, lambda f: not_(f.dep_time == None), "dep_time IS NULL", id="negated-none"),  # noqa: E711
    ],
)
def test_conditions_on_missing_values_match_duckdb(model, flights, concept_level, condition, oracle):
    _, flight = flights
    f = flight if concept_level else flight.ref()
    query = model.where(condition(f)).select(f.fid)
    assert fids(query) == oracle_fids(model, oracle)


def test_a_refused_where_leaves_the_query_as_it_was(model, flights):
    _, flight = flights
    query = model.where(top(2, desc(flight.fid)))
    before = list(query.filters)
    for refused in (top(1, flight.fid), limit(1)):
        with pytest.raises(ValueError):
            query.where(refused)
        assert query.filters == before
    assert fids(query.select(flight.fid)) == [4, 5]
