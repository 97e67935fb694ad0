"""The FROM list of a written query: first-reference order (filters before projections), lookup references turned
into equality filters at the end of the filter list, frames as row sources, and self-joins as two items."""

import pandas as pd
import pytest

from veldra_duckdb import where
from veldra_duckdb.compiler.ast_serializer_query import serialize_query
from veldra_duckdb.wrapper import DataColumnReference, DataFrameWrapper


def _part(text, code):
    """The part of a query node that starts with "[<code>,", up to its matching bracket."""
    start = text.index("[" + str(code) + ",", 1)
    depth = 0
    for position in range(start, len(text)):
        depth += {"[": 1, "]": -1}.get(text[position], 0)
        if depth == 0:
            return text[start:position + 1]
    raise AssertionError(text)


@pytest.mark.parametrize(
    ("build", "from_part"),
    [
        pytest.param(
            lambda p, q, c: where(p.employer(c), q.age == p.age).select(q.name),
            "[13,,,[0,Person_1,Person][0,Company_3,Company][0,Person_2,Person]]",
            id="filters-first-in-walk-order",
        ),
        pytest.param(
            lambda p, q, c: where(q.age == p.age, p.employer(c)).select(c.title),
            "[13,,,[0,Person_2,Person][0,Person_1,Person][0,Company_3,Company]]",
            id="operands-swapped",
        ),
        pytest.param(
            lambda p, q, c: where(p.age == q.age, p.age > 1).select(p.name),
            "[13,,,[0,Person_1,Person][0,Person_2,Person]]",
            id="one-entry-per-reference",
        ),
    ],
)
def test_from_list_order(shop, build, from_part):
    p, q, c = shop.Person.ref(), shop.Person.ref(), shop.Company.ref()
    assert _part(serialize_query(build(p, q, c)), 13) == from_part


def test_lookup_fields_become_equalities_after_the_query_filters(shop):
    found = shop.Person.lookup(id=3, name="Ann")
    query = where(found.age > 1).select(found.age)
    text = serialize_query(query)
    assert _part(text, 11) == (
        "[11,,,[2,%3E,,[1,age,Person_1][5,,1]][2,%3D,,[1,id,Person_1][5,,3]][2,%3D,,[1,name,Person_1][5,,%27Ann%27]]]"
    )
    assert len(query.filters) == 1, "the caller's filters are left as they were"
    assert serialize_query(query) == text


def test_a_frame_column_puts_its_frame_in_the_from_list(shop):
    frame = DataFrameWrapper(pd.DataFrame({"amount": [1]}), "df_1")
    p = shop.Person.ref()
    query = where(p.age == DataColumnReference(frame, "amount")).select(p.name)
    assert _part(serialize_query(query), 13) == "[13,,,[0,Person_1,Person][0,df_1,df_1]]"
