"""Shapes the database used to refuse with its own binder errors, each against DuckDB's SQL for the same question on
random data with missing values and links: an existence test of one joined concept OR-ed with a condition on
another (in every order of the filters), existence tests between two embedded queries inside counts, and counts of
distinct values and of distinct pairs in filters and selections.
"""

import itertools

import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import Float, ForeignKey, Integer, String, distinct, not_, select, union, where
from veldra_duckdb.std.aggregates import count, exists, not_exists, sum


@pytest.fixture
def sales(seeded_model):
    """Sales of items to customers (foreign keys, some missing), customers living at addresses."""
    model, rng = seeded_model
    item = model.Concept("Item", identify_by={"sk": Integer})
    item.iid = model.Property(f"{item} has {String:iid}")
    address = model.Concept("Addr", identify_by={"sk": Integer})
    address.zip = model.Property(f"{address} has {String:zip}")
    customer = model.Concept("Cust", identify_by={"sk": Integer})
    customer.address = model.Property(f"{customer} lives at {address}", mapped_to=ForeignKey("addr_sk"))
    sale = model.Concept("Sale", identify_by={"sk": Integer})
    sale.price = model.Property(f"{sale} has {Float:price}")
    sale.item = model.Property(f"{sale} sells {item}", mapped_to=ForeignKey("item_sk"))
    sale.customer = model.Property(f"{sale} is bought by {customer}", mapped_to=ForeignKey("cust_sk"))
    run = model.con.executemany
    run("INSERT INTO item VALUES (?, ?)", [(k, rng.choice(["A", "B", "C", None])) for k in range(1, 7)])
    run("INSERT INTO addr VALUES (?, ?)", [(k, rng.choice(["z1", "z2", "z3", None])) for k in range(1, 5)])
    run("INSERT INTO cust VALUES (?, ?)", [(k, rng.choice([1, 2, 3, 4, None])) for k in range(1, 6)])
    run("INSERT INTO sale VALUES (?, ?, ?, ?)", [(k, rng.choice([1.0, 2.5, 4.0, None]), rng.choice([1, 2, 3, 4, 5, 6, None]),
                                                   rng.choice([1, 2, 3, 4, 5, None])) for k in range(1, 25)])
    return model, rng, item, address, customer, sale


def test_existence_test_or_a_condition_on_another_concept_in_any_order(sales):
    model, rng, item, address, customer, sale = sales
    s, i, c, a, other = sale.ref(), item.ref(), customer.ref(), address.ref(), item.ref()
    chosen, zip_code = rng.choice([1, 2, 3]), rng.choice(["z1", "z2"])
    links = [s.item(i), s.customer(c), c.address(a)]
    either = exists(other).per(i).where(other.iid == i.iid, other.sk == chosen) | (a.zip == zip_code)
    sql = ("SELECT a.zip, sum(s.price) FROM sale s JOIN item i ON s.item_sk = i.sk JOIN cust c ON s.cust_sk = c.sk "
           f"JOIN addr a ON c.addr_sk = a.sk WHERE i.iid IN (SELECT iid FROM item WHERE sk = {chosen}) "
           f"OR a.zip = '{zip_code}' GROUP BY a.zip")
    # Every order of the links with the test last, and two with the test at a random place.
    orders = [[*order, either] for order in itertools.permutations(links)]
    for order in rng.sample(list(itertools.permutations(links)), 2):
        orders.append(list(order))
        orders[-1].insert(rng.randrange(len(order)), either)
    for order in orders:
        assert_answers_as_duckdb(model, where(*order).select(a.zip, sum(s.price).per(a.zip)), sql)


def test_existence_tests_between_two_embedded_queries_inside_counts(clubs):
    model, rng, _club, person = clubs
    p, q = person.ref(), person.ref()
    age, score = rng.choice([0, 25, 35]), rng.choice([0, 3, 6])
    aged = union(where(p.age > age).select(p.id, p.age))
    scored = union(where(q.score > score).select(q.id, q.score))
    with_ = {"a": f"(SELECT DISTINCT id, age FROM person WHERE age > {age})",
             "b": f"(SELECT DISTINCT id, score FROM person WHERE score > {score})"}
    found = f"EXISTS (SELECT 1 FROM {with_['b']} b WHERE b.id = a.id)"
    cases = [
        (count(aged).where(exists(scored).per(aged).where(scored[0] == aged[0])), found),
        (count(aged).where(not_(exists(scored).per(aged).where(scored[0] == aged[0]))), "NOT " + found),
        (count(aged).where(not_exists(scored).per(aged).where(scored[0] == aged[0])), "NOT " + found),
        (count(aged).where(exists(scored).where(scored[0] == aged[0], scored[1] >= aged[1])),
         f"EXISTS (SELECT 1 FROM {with_['b']} b WHERE b.id = a.id AND b.score >= a.age)"),
    ]
    for counted, condition in cases:
        assert_answers_as_duckdb(model, select(counted.alias("n")),
                                 f"SELECT count(*) FROM {with_['a']} a WHERE {condition}")
    # All of them side by side, as one row.
    assert_answers_as_duckdb(
        model, select(*(counted.alias(f"n{i}") for i, (counted, _) in enumerate(cases))),
        "SELECT " + ", ".join(f"(SELECT count(*) FROM {with_['a']} a WHERE {condition})" for _, condition in cases))


def test_counts_of_distinct_values_and_pairs(clubs):
    model, rng, club, person = clubs
    p, c = person.ref(), club.ref()
    least = rng.choice([0, 1, 2])
    joined = "person p JOIN membership m ON m.person_id = p.id JOIN club c ON c.id = m.club_id"
    assert_answers_as_duckdb(
        model, where(p.member_of(c), count(distinct(p.name)).per(c) > least).select(c.title),
        f"SELECT c.title FROM {joined} GROUP BY c.id, c.title HAVING count(DISTINCT p.name) > {least}")
    assert_answers_as_duckdb(model, select(count(distinct(p.name, p.age)).alias("n")),
                             "SELECT count(DISTINCT (name, age)) FROM person")
    assert_answers_as_duckdb(
        model, where(p.member_of(c)).select(c.title, count(distinct(p.name, p.score)).per(c).alias("n")),
        f"SELECT c.title, count(DISTINCT (p.name, p.score)) FROM {joined} GROUP BY c.id, c.title")
