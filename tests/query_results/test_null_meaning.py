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
        pytest.param(False, lambda f: not_(f.dep_time), "dep_time IS NULL", id="missing-through-not"),
        pytest.param(False, lambda f: f.dep_time, "dep_time IS NOT NULL", id="present-bare"),
    ],
)
def test_conditions_on_missing_values_match_duckdb(model, flights, concept_level, condition, oracle):
    _, flight = flights
    f = flight if concept_level else flight.ref()
    query = model.where(condition(f)).select(f.fid)
    assert fids(query) == oracle_fids(model, oracle)


@pytest.mark.parametrize(
    ("condition", "op"),
    [
        pytest.param(lambda f: f.dep_time == None, "==", id="equal"),  # noqa: E711
        pytest.param(lambda f: f.dep_time != None, "!=", id="unequal"),  # noqa: E711
        pytest.param(lambda f: None == f.dep_time, "==", id="none-on-the-left"),  # noqa: E711
        pytest.param(lambda f: not_(f.dep_time == None), "==", id="under-a-negation"),  # noqa: E711
        pytest.param(lambda f: (f.fid > 1) & ((f.fid < 3) | (f.dep_time == None)), "==", id="under-and-or"),  # noqa: E711
    ],
)
def test_comparing_with_none_is_refused_pointing_to_presence(model, flights, condition, op):
    _, flight = flights
    f = flight.ref("f")
    message = rf"compares f\.dep_time with None by '{op}'.*not_\(f\.dep_time\).*f\.dep_time alone"
    with pytest.raises(ValueError, match=message):
        model.where(condition(f))
    query = model.where(f.fid > 0)
    with pytest.raises(ValueError, match=message):
        query.where(condition(f))
    assert len(query.filters) == 1


def test_a_refused_where_leaves_the_query_as_it_was(model, flights):
    _, flight = flights
    query = model.where(top(2, desc(flight.fid)))
    before = list(query.filters)
    for refused in (top(1, flight.fid), limit(1)):
        with pytest.raises(ValueError):
            query.where(refused)
        assert query.filters == before
    assert fids(query.select(flight.fid)) == [4, 5]
