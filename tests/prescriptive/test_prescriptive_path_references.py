"""References reached through a member path (`o.buyer.ref("c")`) range over the entities the path reaches, as in a
query: a constraint on such a reference holds for the reached entities only, a sum reads a term once per row the
path's joins give, and a variable declared through one has an instance per reached entity. Checked against a
highspy model written by hand, on fixed data and on random small data and problems; shapes without a meaning
(an optional path, a bound with two values per instance, one alias over two sets of rows) are refused before
anything is written."""

import random

import highspy
import numpy as np
import pytest

from veldra_duckdb import ForeignKey, where
from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem, all_different
from veldra_duckdb.types import Float, Integer


def declare(model):
    """Region (cap, y), Customer (budget, w, x, region) and Order (buyer, seller by foreign key, amount)."""
    region = model.Concept("Region", identify_by={"id": Integer})
    region.cap = model.Property(f"{region} has {Float:cap}")
    region.y = model.Property(f"{region} has {Float:y}")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.budget = model.Property(f"{customer} has {Float:budget}")
    customer.w = model.Property(f"{customer} has {Float:w}")
    customer.x = model.Property(f"{customer} has {Float:x}")
    customer.region = model.Property(f"{customer} lives in {region:region}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.buyer = model.Property(f"{order} placed by {customer:buyer}")
    order.seller = model.Property(f"{order} sold by {customer}", mapped_to=ForeignKey("sid"))
    order.amount = model.Property(f"{order} has {Float:amount}")
    return region, customer, order


def load(model, regions, customers, orders):
    """regions {id: cap}; customers {id: (budget, w, region)}; orders {id: (buyer, seller, amount)}."""
    model.con.executemany("INSERT INTO region (id, cap) VALUES (?, ?)", list(regions.items()))
    model.con.executemany("INSERT INTO customer (id, budget, w, region_id) VALUES (?, ?, ?, ?)",
                          [(key, *row) for key, row in customers.items()])
    model.con.executemany('INSERT INTO "order" (id, buyer_id, sid, amount) VALUES (?, ?, ?, ?)',
                          [(key, *row) for key, row in orders.items()])


# Customer 1 buys twice, customer 2 once; 3 and 4 buy nothing. Customer 3 sells twice.
REGIONS = {1: 5.0, 2: 7.0}
CUSTOMERS = {1: (1.0, 1.0, 1), 2: (2.0, 1.0, 1), 3: (3.0, 1.0, 2), 4: (4.0, 1.0, None)}
ORDERS = {10: (1, 3, 5.0), 11: (1, 3, 0.5), 12: (2, None, 7.0)}


@pytest.fixture
def shop(model):
    region, customer, order = declare(model)
    load(model, REGIONS, CUSTOMERS, ORDERS)
    return region, customer, order


def values(model, table, column):
    return dict(model.con.execute(f'SELECT id, {column} FROM "{table}" ORDER BY id').fetchall())


def hand_lp(upper, rows, objective, integer=False):
    """max objective . v over 0 <= v <= upper and rows [(coefficients, hi)], all dicts keyed alike: (value, v)."""
    keys = list(upper)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    for index, key in enumerate(keys):
        h.addVar(0.0, upper[key])
        if integer:
            h.changeColIntegrality(index, highspy.HighsVarType.kInteger)
    h.changeColsCost(len(keys), np.arange(len(keys), dtype=np.int32),
                     np.array([-objective.get(key, 0.0) for key in keys]))
    for coefficients, hi in rows:
        index = np.array([keys.index(key) for key in coefficients], dtype=np.int32)
        h.addRow(-highspy.kHighsInf, hi, len(index), index, np.array(list(coefficients.values())))
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return -h.getInfo().objective_function_value, dict(zip(keys, h.getSolution().col_value))


# --- fixed data ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("path", "limited"), [("buyer", {1: 1.0, 2: 2.0}), ("seller", {3: 3.0})])
def test_a_constraint_on_a_path_reference_holds_for_the_reached_entities_only(model, shop, path, limited):
    _, customer, order = shop
    c = getattr(order.ref("o"), path).ref("c")
    problem = Problem(model)
    problem.solve_for(customer.x, lower=0, upper=10)
    problem.satisfy(c.x <= c.budget)
    problem.maximize(vsum(customer.x))
    problem.solve()
    assert values(model, "customer", "x") == {key: limited.get(key, 10.0) for key in CUSTOMERS}
    # One constraint instance per reached customer, however many orders reach it.
    table = problem.constraints[0].table_name
    assert sorted(r[0] for r in model.con.execute(f"SELECT id FROM {table}").fetchall()) == sorted(
        str(key) for key in limited)


def test_two_steps_reach_the_regions_of_the_buyers(model, shop):
    region, customer, order = shop
    r = order.ref("o").buyer.ref("c").region.ref("r")
    problem = Problem(model)
    problem.solve_for(region.y, lower=0, upper=10)
    problem.satisfy(r.y <= r.cap - 4)
    problem.maximize(vsum(region.y))
    problem.solve()
    assert values(model, "region", "y") == {1: 1.0, 2: 10.0}


def test_a_path_through_a_many_to_many_relationship_reads_a_row_per_link(model, shop):
    """Three customers visit region 1 and none region 2: the sum reads y of region 1 three times, as the
    query's sum does, and region 2 stays free."""
    region, customer, _ = shop
    customer.visits = model.Relationship(f"{customer} visits {region:place}")
    model.con.executemany("INSERT INTO rel_customer_visits_region VALUES (?, ?)", [(1, 1), (2, 1), (3, 1)])
    r = customer.ref("k").visits.ref("r")
    assert where(r.cap > 0).select(vsum(r.cap).alias("s")).to_df()["s"].tolist() == [15.0]
    problem = Problem(model)
    problem.solve_for(region.y, lower=0, upper=10)
    problem.satisfy(vsum(r.y) <= 6)
    problem.satisfy(r.y <= r.cap - 4)
    problem.maximize(vsum(region.y))
    problem.solve()
    best, _ = hand_lp({1: 10.0, 2: 10.0}, [({1: 3.0}, 6.0), ({1: 1.0}, 1.0)], {1: 1.0, 2: 1.0})
    assert problem.solve_info().objective_value == pytest.approx(best) == 11.0
    assert values(model, "region", "y") == {1: 1.0, 2: 10.0}


def test_a_term_read_against_the_path_source_holds_per_row(model, shop):
    _, customer, order = shop
    o = order.ref("o")
    c = o.buyer.ref("c")
    problem = Problem(model)
    problem.solve_for(customer.x, lower=0, upper=10)
    problem.satisfy(c.x <= o.amount)
    problem.maximize(vsum(customer.x))
    problem.solve()
    assert values(model, "customer", "x") == {1: 0.5, 2: 7.0, 3: 10.0, 4: 10.0}


def test_a_sum_over_a_path_reference_reads_a_term_once_per_row_as_a_query_does(model, shop):
    """Customer 1 is reached by two orders: its term counts twice, in the query's sum and in the solver's."""
    region, customer, order = shop
    c = order.ref("o").buyer.ref("c")
    r = c.region.ref("r")
    assert where(c.w > 0).select(vsum(c.w).alias("s")).to_df()["s"].tolist() == [3.0]
    problem = Problem(model)
    problem.solve_for(customer.x, lower=0, upper=1)
    problem.satisfy(vsum(c.x).per(r) <= 2.5)
    problem.maximize(vsum(c.x * c.w))
    problem.solve()
    upper = {key: 1.0 for key in CUSTOMERS}
    best, _ = hand_lp(upper, [({1: 2.0, 2: 1.0}, 2.5)], {1: 2.0, 2: 1.0})
    assert problem.solve_info().objective_value == pytest.approx(best) == 2.5
    x = values(model, "customer", "x")
    assert 2 * x[1] + x[2] <= 2.5 + 1e-9 and 2 * x[1] + x[2] == pytest.approx(best)


def test_a_variable_declared_through_a_path_has_an_instance_per_reached_entity(model, shop):
    _, customer, order = shop
    c = order.ref("o").buyer.ref("c")
    problem = Problem(model)
    problem.solve_for(c.x, lower=0, upper=c.budget + 1)
    problem.maximize(vsum(c.x))
    problem.solve()
    assert values(model, "customer", "x") == {1: 2.0, 2: 3.0, 3: None, 4: None}
    assert problem.solve_info().objective_value == pytest.approx(2 * 2.0 + 3.0)


def test_all_different_over_a_path_reference_takes_the_reached_entities_once(model, shop):
    """Two 0/1 values for the two buyers is feasible; over all four customers it would not be."""
    _, customer, order = shop
    c = order.ref("o").buyer.ref("c")
    problem = Problem(model)
    problem.solve_for(customer.x, lower=0, upper=1, type="int")
    problem.satisfy(all_different(c.x))
    problem.maximize(vsum(customer.x))
    problem.solve()
    x = values(model, "customer", "x")
    assert sorted([x[1], x[2]]) == [0.0, 1.0] and x[3] == x[4] == 1.0


# --- refused shapes -------------------------------------------------------------------------------------


def _optional_path(problem, customer, order):
    c = order.ref("o").buyer.ref("c").optional()
    problem.solve_for(customer.x, lower=0, upper=3)
    problem.satisfy(c.x <= c.budget)


def _bound_with_two_values(problem, customer, order):
    o = order.ref("o")
    problem.solve_for(o.buyer.ref("c").x, lower=0, upper=o.amount)


def _one_alias_two_reaches(problem, customer, order):
    problem.solve_for(customer.x, lower=0, upper=3)
    problem.satisfy(order.ref("o").buyer.ref("c").x <= 1)
    problem.satisfy(customer.ref("c").x <= 2)


@pytest.mark.parametrize(("build", "error", "fragment"), [
    (_optional_path, Exception, r"reference 'c' reached through o\.buyer is optional"),
    (_bound_with_two_values, Exception, r"upper bound of instance 1 reads (5|0\.5) on one row and (0\.5|5) on another"),
    (_one_alias_two_reaches, ValueError,
     r'alias "c" names two different "Customer" references.*one reached through o\.buyer and one over every'),
])
def test_a_shape_without_a_meaning_is_refused_before_anything_is_written(model, shop, build, error, fragment):
    _, customer, order = shop
    problem = Problem(model)
    build(problem, customer, order)
    problem.maximize(vsum(customer.x))
    with pytest.raises(error, match=fragment):
        problem.solve()
    assert problem._solve_info is None
    assert set(values(model, "customer", "x").values()) == {None}


# --- random differential against a hand-written highspy model --------------------------------------------


def random_data(rng):
    regions = {r: float(rng.randint(1, 9)) for r in range(1, rng.randint(1, 3) + 1)}
    customers = {c: (float(rng.randint(1, 6)), float(rng.randint(1, 5)), rng.choice([None, *regions]))
                 for c in range(1, rng.randint(2, 5) + 1)}
    orders = {o: (rng.choice([None, *customers, *customers]), rng.choice([None, *customers]), float(rng.randint(1, 9)))
              for o in range(1, rng.randint(1, 5) + 1)}
    if all(row[0] is None for row in orders.values()):
        orders[1] = (1, *orders[1][1:])
    return regions, customers, orders


class Hand:
    """The same problem stated by hand: upper bounds per variable key, rows (coefficients, hi), the objective."""

    def __init__(self, regions, customers, orders, reached):
        self.regions, self.customers, self.orders, self.reached = regions, customers, orders, reached
        self.upper, self.rows, self.objective = {}, [], {}

    def path_rows(self, path):
        """(order, customer) per order whose member `path` holds a customer that has a variable instance."""
        member = {"buyer": 0, "seller": 1}[path]
        return [(o, row[member]) for o, row in self.orders.items() if row[member] in self.reached]

    def sum_row(self, pairs, hi):
        coefficients = {}
        for key in pairs:
            coefficients[key] = coefficients.get(key, 0.0) + 1.0
        if coefficients:
            self.rows.append((coefficients, hi))


def state_constraint(shape, problem, hand, order, customer, c, o, path, rng, alias):
    """One random constraint over the path reference `c` (reached from `o` through `path`), stated twice."""
    cust, rows = hand.customers, hand.path_rows(path)
    k = float(rng.randint(1, 10))
    if shape == "bound":
        problem.satisfy(c.x <= c.budget)
        hand.rows += [({("x", cc): 1.0}, cust[cc][0]) for _, cc in rows]
    elif shape == "against the source":
        problem.satisfy(c.x <= o.amount)
        hand.rows += [({("x", cc): 1.0}, hand.orders[oo][2]) for oo, cc in rows]
    elif shape == "two steps":
        r = c.region.ref(alias())
        problem.satisfy(r.y <= r.cap - 1)
        hand.rows += [({("y", cust[cc][2]): 1.0}, hand.regions[cust[cc][2]] - 1) for _, cc in rows if cust[cc][2]]
    elif shape == "sum per region":
        r = c.region.ref(alias())
        problem.satisfy(vsum(c.x).per(r) <= r.cap)
        for region, cap in hand.regions.items():
            hand.sum_row([("x", cc) for _, cc in rows if cust[cc][2] == region], cap)
    elif shape == "sum of all":
        problem.satisfy(vsum(c.x) <= k)
        hand.sum_row([("x", cc) for _, cc in rows], k)
    elif shape == "filtered sum":
        t = float(rng.randint(1, 8))
        problem.satisfy(vsum(c.x).where(o.amount > t) <= k)
        hand.sum_row([("x", cc) for oo, cc in rows if hand.orders[oo][2] > t], k)
    elif shape == "whole concept":
        problem.satisfy(customer.x <= customer.budget + 1)
        hand.rows += [({("x", cc): 1.0}, cust[cc][0] + 1) for cc in hand.reached]
    elif shape == "with its region":
        r = c.region.ref(alias())
        problem.satisfy(c.x + r.y <= k)
        hand.rows += [({("x", cc): 1.0, ("y", cust[cc][2]): 1.0}, k) for _, cc in rows if cust[cc][2]]
    elif shape == "crossed with every customer":
        other = customer.ref(alias())
        problem.satisfy(c.x + other.x <= k)
        for _, cc in rows:
            hand.rows += [({("x", cc): 2.0} if cc == kk else {("x", cc): 1.0, ("x", kk): 1.0}, k) for kk in cust]


SHAPES = ["bound", "against the source", "two steps", "sum per region", "sum of all", "filtered sum", "whole concept",
          "with its region", "crossed with every customer"]


@pytest.mark.parametrize("first_seed", range(0, 60, 15))
def test_random_problems_over_path_references_match_a_hand_written_model(first_seed):
    """Random data and problems: the solver's objective is the hand-written model's optimum, and the values it
    writes back are within bounds, satisfy every hand-written row and reach that optimum."""
    from veldra_duckdb import Model

    for seed in range(first_seed, first_seed + 15):
        rng = random.Random(seed)
        model = Model()
        try:
            check_one_random_problem(model, rng, seed)
        finally:
            model.con.close()


def check_one_random_problem(model, rng, seed):
    region, customer, order = declare(model)
    regions, customers, orders = random_data(rng)
    load(model, regions, customers, orders)
    names = iter(range(100))

    def alias():
        return f"a{next(names)}"

    through = rng.random() < 0.3  # the variable itself declared through the buyer path
    integer = through and rng.random() < 0.5
    top, top_y = float(rng.randint(2, 8)), float(rng.randint(2, 8))
    problem = Problem(model)
    if through:
        c0 = order.ref(alias()).buyer.ref(alias())
        problem.solve_for(c0.x, lower=0, upper=c0.budget + top, type="int" if integer else "cont")
        reached = sorted({row[0] for row in orders.values() if row[0] is not None})
    else:
        problem.solve_for(customer.x, lower=0, upper=top)
        reached = sorted(customers)
    problem.solve_for(region.y, lower=0, upper=top_y)
    hand = Hand(regions, customers, orders, reached)
    hand.upper = {("x", cc): (customers[cc][0] + top if through else top) for cc in reached}
    hand.upper.update({("y", rr): top_y for rr in regions})
    shapes = [s for s in SHAPES if not through or s not in ("whole concept", "crossed with every customer")]
    stated = []
    for _ in range(rng.randint(1, 3)):
        shape, path = rng.choice(shapes), rng.choice(["buyer"] if through else ["buyer", "seller"])
        stated.append((shape, path))
        o = order.ref(alias())
        state_constraint(shape, problem, hand, order, customer, getattr(o, path).ref(alias()), o, path, rng, alias)
    c = order.ref(alias()).buyer.ref(alias())
    buyers = [cc for _, cc in hand.path_rows("buyer")]
    if rng.random() < 0.5:
        problem.maximize(vsum(c.x * c.w) + vsum(region.y))
        for cc in buyers:
            hand.objective[("x", cc)] = hand.objective.get(("x", cc), 0.0) + customers[cc][1]
        hand.objective.update({("y", rr): 1.0 for rr in regions})
    else:
        r = c.region.ref(alias())
        problem.maximize(vsum(r.y * 2) + vsum(c.x))
        for cc in buyers:
            hand.objective[("x", cc)] = hand.objective.get(("x", cc), 0.0) + 1.0
            if customers[cc][2] is not None:
                key = ("y", customers[cc][2])
                hand.objective[key] = hand.objective.get(key, 0.0) + 2.0
    best, _ = hand_lp(hand.upper, hand.rows, hand.objective, integer=integer)
    problem.solve()
    context = f"seed {seed}: {stated}"
    assert problem.solve_info().objective_value == pytest.approx(best, abs=1e-6), context
    written = {("x", key): value for key, value in values(model, "customer", "x").items()}
    written.update({("y", key): value for key, value in values(model, "region", "y").items()})
    assert {key for key, value in written.items() if value is not None} == set(hand.upper), context
    for key, top_value in hand.upper.items():
        assert -1e-6 <= written[key] <= top_value + 1e-6, context
    for coefficients, hi in hand.rows:
        assert sum(a * written[key] for key, a in coefficients.items()) <= hi + 1e-6, context
    assert sum(a * written[key] for key, a in hand.objective.items()) == pytest.approx(best, abs=1e-6), context


# --- bounds read through a member path -----------------------------------------------------------------------


def path_bound_writes(rng, customers, orders):
    """A random write between two solves, as SQL: a seller set, cleared or pointed at no customer, a budget set or
    cleared, or a customer deleted."""
    order = rng.choice(sorted(orders))
    customer = rng.choice(sorted(customers))
    return rng.choice([
        (f'UPDATE "order" SET sid = {customer} WHERE id = {order}', None),
        (f'UPDATE "order" SET sid = NULL WHERE id = {order}', None),
        (f'UPDATE "order" SET sid = 99 WHERE id = {order}', None),
        (f"UPDATE customer SET budget = {rng.randint(0, 4)}.5 WHERE id = {customer}", None),
        (f"UPDATE customer SET budget = NULL WHERE id = {customer}", None),
        (f"DELETE FROM customer WHERE id = {customer}", customer),
    ])


@pytest.mark.parametrize("seed", range(6))
def test_a_bound_read_through_a_path_that_reaches_nothing_is_no_bound(model, seed):
    """`upper=order.seller.budget`: an order whose seller is missing, names no customer or has no budget keeps its
    instance, without an upper bound, as a plain member bound without a value gives; the lower bound, a member of
    the order itself, holds at every instance. Against highspy over the rows read from the tables, before and after
    random writes."""
    rng = random.Random(seed)
    region, customer, order = declare(model)
    order.floor = model.Property(f"{order} has {Float:floor}")
    order.qty = model.Property(f"{order} has {Float:qty}")
    customers = {c: (rng.choice([None, 0.5, 1.0, 2.5, 4.0]), 1.0, None) for c in range(1, 5)}
    orders = {o: (None, rng.choice([None, 1, 2, 3, 4, 99]), rng.choice([1.0, 2.0, 3.0])) for o in range(1, 7)}
    load(model, {1: 1.0}, customers, orders)
    model.con.execute('UPDATE "order" SET floor = CASE WHEN id % 3 = 0 THEN NULL ELSE (id % 2) * 0.25 END')
    problem = Problem(model)
    qty = problem.solve_for(order.qty, lower=order.floor, upper=order.seller.budget)
    problem.satisfy(vsum(order.qty) <= 10, name="total")
    problem.maximize(vsum(order.amount * order.qty))
    for step in range(4):
        # The oracle's rows, read from the tables by plain SQL.
        rows = model.con.execute(
            'SELECT o.id, o.amount, o.floor, c.budget FROM "order" AS o LEFT JOIN customer AS c ON c.id = o.sid '
            "ORDER BY o.id").fetchall()
        upper = {key: (np.inf if budget is None else budget) for key, _, _, budget in rows}
        lower = {key: (-np.inf if floor is None else floor) for key, _, floor, _ in rows}
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        keys = [key for key, *_ in rows]
        for key in keys:
            h.addVar(lower[key], upper[key])
        h.changeColsCost(len(keys), np.arange(len(keys), dtype=np.int32), np.array([-a for _, a, _, _ in rows]))
        h.addRow(-highspy.kHighsInf, 10.0, len(keys), np.arange(len(keys), dtype=np.int32), np.ones(len(keys)))
        h.run()
        feasible = h.getModelStatus() == highspy.HighsModelStatus.kOptimal
        problem.solve()
        info = problem.solve_info()
        context = f"seed {seed} step {step}: {rows}"
        if not feasible:
            assert info.termination_status in ("INFEASIBLE", "UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED"), context
        else:
            assert info.termination_status == "OPTIMAL", context
            assert info.objective_value == pytest.approx(-h.getInfo().objective_function_value, abs=1e-6), context
            assert set(qty.solved_values) == {str(key) for key in keys}, context
            written = values(model, "order", "qty")
            for key in keys:
                assert lower[key] - 1e-6 <= written[key] <= upper[key] + 1e-6, context
        for _ in range(2):
            sql, deleted = path_bound_writes(rng, customers, orders)
            model.con.execute(sql)
            if deleted is not None:
                customers.pop(deleted)
                if len(customers) == 0:
                    customers[9] = (1.0, 1.0, None)
                    model.con.execute("INSERT INTO customer (id, budget, w) VALUES (9, 1.0, 1.0)")
