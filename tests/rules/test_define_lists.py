"""Lists given to a define mean one thing on every road: a lookup list names one entity per element, the n-th
elements of a call's lists go together and a single value is repeated; a list where one value is meant is refused.

Each road (model.define, applied when rules settle; a pending define completed by where(); model.where().define) is
run on random small lists, missing elements among them, and read back by a query against pairs worked out here.
"""

import random

import numpy as np
import pandas as pd
import pytest

from rules_support import rows
from veldra_duckdb import ForeignKey
from veldra_duckdb.types import Integer, String

ROADS = {
    "model.define": lambda m, cons: (m.define(cons), m.flush_pending_rules()),
    "model.define().where()": lambda m, cons: m.define(cons).where(),
    "where().define": lambda m, cons: m.where().define(cons),
}
KINDS = [list, tuple, np.array, pd.Series]


@pytest.fixture
def shop(model):
    """Customers (text key, a region), products (integer key, a name that two products share), and three members
    between them: a join-table relationship, a foreign-key property and a value property."""
    customer = model.Concept("Customer", identify_by={"cid": String})
    customer.region = model.Property(f"{customer} has {String:region}")
    customer.score = model.Property(f"{customer} has {Integer:score}")
    product = model.Concept("Product", identify_by={"pno": Integer})
    product.label = model.Property(f"{product} has {String:label}")
    customer.bought = model.Relationship(f"{customer} bought {product}")
    customer.favourite = model.Property(f"{customer} likes {product:favourite}", mapped_to=ForeignKey("fav_pno"))
    model.define(*[customer.new(cid=c, region=r) for c, r in zip("abcde", "NNSSN")],
                 *[product.new(pno=p, label=lab) for p, lab in zip(range(1, 6), ["x", "y", "y", "z", "w"])])
    return model, customer, product


def _pairs(model, query):
    return sorted(tuple(row) for row in query.to_df().itertuples(index=False, name=None))


def _bought(model, customer, product):
    c, p = customer.ref(), product.ref()
    return _pairs(model, model.where(customer.bought(c, p)).select(c.cid, p.pno))


def _favourites(model, customer, product):
    c, p = customer.ref(), product.ref()
    return _pairs(model, model.where(c.favourite == p).select(c.cid, p.pno))


def _random_elements(rng):
    """(customer keys, product keys) of one call: equal lengths, a missing element now and then."""
    n = rng.randint(0, 6)
    customers = [rng.choice("abcde") for _ in range(n)]
    products = [rng.choice([1, 2, 3, 4, 5]) for _ in range(n)]
    for _ in range(rng.randint(0, 1)):
        if n > 0:
            (customers if rng.random() < 0.5 else products)[rng.randrange(n)] = None
    return customers, products


@pytest.mark.parametrize("road", ROADS)
def test_lookup_lists_link_element_by_element_on_every_road(shop, road):
    model, customer, product = shop
    rng = random.Random(f"links {road}")
    expected_links, expected_favourites = set(), {}
    for _ in range(6):
        customers, products = _random_elements(rng)
        kind = rng.choice(KINDS)
        ROADS[road](model, customer.bought(customer.lookup(cid=kind(customers)), product.lookup(pno=kind(products))))
        expected_links |= {(c, p) for c, p in zip(customers, products) if c is not None and p is not None}
        ROADS[road](model, customer.favourite(customer.lookup(cid=list(customers)), product.lookup(pno=products)))
        expected_favourites.update({c: p for c, p in zip(customers, products) if c is not None and p is not None})
        assert _bought(model, customer, product) == sorted(expected_links)
        assert _favourites(model, customer, product) == sorted(expected_favourites.items())


@pytest.mark.parametrize("road", ROADS)
def test_a_single_value_beside_lists_is_repeated_and_other_fields_are_matched(shop, road):
    model, customer, product = shop
    ROADS[road](model, customer.bought(customer.lookup(cid=["a", "c"]), product.lookup(pno=4)))
    # A lookup by a field that is not the key, two products sharing the label y.
    ROADS[road](model, customer.bought(customer.lookup(region=["S"]), product.lookup(label=["y"])))
    assert _bought(model, customer, product) == [("a", 4), ("c", 2), ("c", 3), ("c", 4), ("d", 2), ("d", 3)]
    ROADS[road](model, customer.lookup(cid=["a", "b", "e"]).score(7))
    ROADS[road](model, customer.lookup(cid=("b", "d")).score(np.array([1, 2])))
    assert rows(model, "SELECT cid, score FROM customer") == [("a", 7), ("b", 1), ("c", None), ("d", 2), ("e", 7)]


def test_two_field_lookup_lists_match_both_fields(model):
    seat = model.Concept("Seat", identify_by={"row": String, "num": Integer})
    seat.price = model.Property(f"{seat} has {Integer:price}")
    model.define(*[seat.new(row=r, num=n) for r in "AB" for n in (1, 2)])
    model.define(seat.lookup(row=["A", "B"], num=[2, 1]).price([10, 20]))
    model.flush_pending_rules()
    assert rows(model, "SELECT row, num, price FROM seat") == [("A", 1, None), ("A", 2, 10), ("B", 1, 20), ("B", 2, None)]


REFUSED = [
    pytest.param(lambda c, p: c.bought(c.lookup(cid=["a", "b"]), p.lookup(pno=[1, 2, 3])), "different lengths (2, 3)",
                 id="lengths"),
    pytest.param(lambda c, p: c.bought(c.lookup(cid=["a", "q"]), p.lookup(pno=[1, 2])),
                 "matches no Customer for 1 of 2 elements (cid='q')", id="element-matching-nothing"),
    pytest.param(lambda c, p: c.favourite(c.lookup(cid=["a"]), p.lookup(pno=[9])),
                 "matches no Product (pno=9)", id="foreign-key-element-matching-nothing"),
    pytest.param(lambda c, p: c.lookup(cid=["a", "b"]).score([1, 2, 3]), "different lengths (2, 3)", id="values"),
    pytest.param(lambda c, p: c.lookup(cid="a").score([1, 2]), "gives the list [1, 2] where one value is meant",
                 id="list-for-one-entity"),
    pytest.param(lambda c, p: c.new(cid=["f", "g"]), "gives the list ['f', 'g'] for 'cid', which takes one value",
                 id="list-in-new"),
    pytest.param(lambda c, p: c.new(cid="f", region=("N", "S")), "gives the list ['N', 'S'] for 'region'",
                 id="tuple-in-new"),
    pytest.param(lambda c, p: c.new(cid="f", bought=p.lookup(pno=[1, 2])), "looks up several Product for 'bought'",
                 id="lookup-list-in-new"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("make", "words"), REFUSED)
def test_refused_before_anything_is_written(shop, road, make, words):
    model, customer, product = shop
    tables = ["customer", "product", "rel_customer_bought_product"]
    before = {table: rows(model, f"SELECT * FROM {table}") for table in tables}
    with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[")):
        ROADS[road](model, make(customer, product))
    model.flush_pending_rules("skip")
    assert {table: rows(model, f"SELECT * FROM {table}") for table in tables} == before


def test_define_facts_refuses_a_lookup_list_and_keeps_no_rule(shop):
    model, customer, product = shop
    with pytest.raises(ValueError, match="Give one fact per element"):
        model.define_facts(customer.bought(customer.lookup(cid=["a"]), product.lookup(pno=[1])))
    assert len(model.datalog_rules) == 0


@pytest.mark.parametrize("road", ROADS)
def test_a_column_of_lists_takes_a_list_as_one_value(model, road):
    model.con.execute("CREATE TABLE tagged (k VARCHAR PRIMARY KEY, tags VARCHAR[])")
    tagged = model.Concept("Tagged", identify_by={"k": String})
    tagged.tags = model.Property(f"{tagged} has {String:tags}")
    ROADS[road](model, tagged.new(k="a", tags=["x", "y's"]))
    model.define(tagged.new(k="b"))
    ROADS[road](model, tagged.lookup(k="b").tags(["z"]))
    assert rows(model, "SELECT k, tags FROM tagged") == [("a", ["x", "y's"]), ("b", ["z"])]
