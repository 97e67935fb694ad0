"""Filters over links in a problem mean what they mean in a query. Random small models: items linked to several tags
(some tags deleted by SQL, leaving link rows that name no tag), a foreign key to a customer (some deleted, some
missing), a member read through it, missing values, and a link table without a key holding links twice. Each filter
is put where a problem reads one -- a sum's `.where` in a constraint and in the objective, a count of data, a
variable's `where=`, a requirement's rows -- and the solve is checked against scipy's `milp` over rows this test
writes from its own reading of the data; that reading is checked against the same filter as a query."""

import numpy as np
import pytest

from veldra_duckdb import ForeignKey, count, not_, sum as vsum, where
from veldra_duckdb.bridge_format import JoinTable
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer, String

from .test_prescriptive_answers import milp_max
from .test_prescriptive_differential import maybe_none

UPPER = 3.0


def declare(model):
    model.con.execute("CREATE TABLE marks (source_id BIGINT, target_id BIGINT)")  # no key: a link may come twice
    cust = model.Concept("Cust", identify_by={"cid": String})
    cust.k = model.Property(f"{cust} has {Integer:k}")
    tag = model.Concept("Tag", identify_by={"tid": Integer})
    tag.cap = model.Property(f"{tag} has {Float:cap}")
    item = model.Concept("Item", identify_by={"id": Integer})
    item.a = model.Property(f"{item} has {Integer:a}")
    item.v = model.Property(f"{item} has {Float:v}")
    item.x = model.Property(f"{item} has {Float:x}")
    item.fk = model.Property(f"{item} of {cust}", mapped_to=ForeignKey("fk_id"))
    item.tags = model.Relationship(f"{item} tagged {tag}")
    item.marks = model.Relationship(f"{item} marked {tag}", mapped_to=JoinTable("marks", "source_id", "target_id"))
    return item, tag, cust


def load(model, concepts, rng):
    """Defines the rows, deletes some tags and customers by SQL; returns the data as this test reads it."""
    item, tag, cust = concepts
    tags = list(range(1, int(rng.integers(3, 5)) + 1))
    custs = [f"c{c}" for c in range(1, int(rng.integers(2, 4)) + 1)]
    ks = dict(zip(custs, maybe_none(rng, rng.integers(0, 3, len(custs)).tolist(), 0.3)))
    caps = {t: float(rng.integers(1, 4)) for t in tags}
    for c in custs:
        model.define(cust.new(cid=c, k=ks[c]) if ks[c] is not None else cust.new(cid=c))
    for t in tags:
        model.define(tag.new(tid=t, cap=caps[t]))
    n = int(rng.integers(4, 8))
    items = {}
    for i in range(1, n + 1):
        a = maybe_none(rng, [int(rng.integers(0, 2))], 0.25)[0]
        fk = maybe_none(rng, [str(rng.choice(custs))], 0.3)[0]
        linked = sorted(rng.choice(tags, size=int(rng.integers(0, 4)), replace=False).tolist())
        items[i] = {"a": a, "v": float(rng.integers(1, 5)), "fk": fk, "tags": linked}
        fields = {"id": i, "v": items[i]["v"]}
        if a is not None:
            fields["a"] = a
        if fk is not None:
            fields["fk"] = cust.lookup(cid=fk)
        model.define(item.new(**fields))
        for t in linked:
            model.define(item.tags(item.lookup(id=i), tag.lookup(tid=t)))
    marks = [(int(rng.integers(1, n + 2)), int(rng.choice(tags))) for _ in range(int(rng.integers(3, 8)))]
    marks += marks[:len(marks) // 2 + 1]  # the same links twice
    model.con.execute("INSERT INTO marks VALUES " + ", ".join(f"({s}, {t})" for s, t in marks))
    gone_tag = int(rng.choice(tags))
    gone_cust = str(rng.choice(custs))
    model.con.execute(f"DELETE FROM tag WHERE tid = {gone_tag}")
    model.con.execute(f"DELETE FROM cust WHERE cid = '{gone_cust}'")
    return {"items": items, "tags": {t: caps[t] for t in tags if t != gone_tag},
            "custs": {c: ks[c] for c in custs if c != gone_cust}, "marks": marks,
            "t0": int(rng.choice(tags)), "t1": int(rng.choice(tags)), "c0": str(rng.choice(custs))}


def _linked(data, row):
    """The tags an item links that exist."""
    return [t for t in row["tags"] if t in data["tags"]]


def _k(data, row):
    """The k of the customer an item's key names, None where it names none or k is missing."""
    return data["custs"].get(row["fk"]) if row["fk"] in data["custs"] else None


# name -> (the filter over Item, whether it holds for an item as this test reads the data)
FILTERS = {
    "tags_at_least": (lambda I, d: I.tags >= d["t0"], lambda d, r: any(t >= d["t0"] for t in _linked(d, r))),
    "tags_differ": (lambda I, d: I.tags != d["t0"], lambda d, r: any(t != d["t0"] for t in _linked(d, r))),
    "not_tags_equal": (lambda I, d: not_(I.tags == d["t0"]), lambda d, r: d["t0"] not in _linked(d, r)),
    "not_tags_isin": (lambda I, d: not_(I.tags.isin([d["t0"], d["t1"]])),
                      lambda d, r: not any(t in (d["t0"], d["t1"]) for t in _linked(d, r))),
    "fk_equal": (lambda I, d: I.fk == d["c0"], lambda d, r: r["fk"] == d["c0"] and d["c0"] in d["custs"]),
    "fk_differs": (lambda I, d: I.fk != d["c0"], lambda d, r: r["fk"] in d["custs"] and r["fk"] != d["c0"]),
    "not_fk_equal": (lambda I, d: not_(I.fk == d["c0"]),
                     lambda d, r: not (r["fk"] == d["c0"] and d["c0"] in d["custs"])),
    "a_or_path": (lambda I, d: (I.a == 0) | (I.fk.k >= 1),
                  lambda d, r: r["a"] == 0 or (_k(d, r) is not None and _k(d, r) >= 1)),
    "not_path": (lambda I, d: not_(I.fk.k >= 1), lambda d, r: not (_k(d, r) is not None and _k(d, r) >= 1)),
    "a_or_not_path": (lambda I, d: (I.a == 0) | not_(I.fk.k >= 1),
                      lambda d, r: r["a"] == 0 or not (_k(d, r) is not None and _k(d, r) >= 1)),
    "a_or_not_tags": (lambda I, d: (I.a == 0) | not_(I.tags == d["t0"]),
                      lambda d, r: r["a"] == 0 or d["t0"] not in _linked(d, r)),
    # Negated, an order comparison with a link needs the link: an item linking no tag is not below t0.
    "not_a_and_tags": (lambda I, d: not_((I.a == 1) & (I.tags >= d["t0"])),
                       lambda d, r: r["a"] != 1 or (len(_linked(d, r)) > 0
                                                    and not any(t >= d["t0"] for t in _linked(d, r)))),
}

# Where a problem reads the filter F over the items S it admits, and the rows of that problem over the items: each
# maximises sum(x) (plus what the objective adds) with 0 <= x <= UPPER.
PLACES = ("sum_in_constraint", "sum_in_objective", "count_of_data", "variable_where", "requirement_rows")


def state(model, item, place, condition, name):
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=UPPER, where=[condition] if place == "variable_where" else None)
    if place == "sum_in_constraint":
        problem.satisfy(vsum(item.x).where(condition) <= 1, name=name)
    elif place == "count_of_data":
        problem.satisfy(vsum(item.x) <= count(item).where(condition) + 0.5, name=name)
    elif place == "requirement_rows":
        problem.satisfy(where(condition).require(item.x <= 1), name=name)
    if place == "sum_in_objective":
        problem.maximize(vsum(item.v * item.x).where(condition) + vsum(item.x))
    else:
        problem.maximize(vsum(item.x))
    return problem


def oracle(data, place, admitted):
    """The optimum of the place's problem, from rows written here over the items in key order."""
    ids = sorted(data["items"])
    inside = [1.0 if i in admitted else 0.0 for i in ids]
    if place == "sum_in_constraint":
        return milp_max([1.0] * len(ids), UPPER, [(inside, -np.inf, 1.0)])
    if place == "sum_in_objective":
        return milp_max([1.0 + data["items"][i]["v"] * inside[k] for k, i in enumerate(ids)], UPPER)
    if place == "count_of_data":
        return milp_max([1.0] * len(ids), UPPER, [([1.0] * len(ids), -np.inf, len(admitted) + 0.5)])
    if place == "variable_where":
        return UPPER * len(admitted)
    return milp_max([1.0] * len(ids), [1.0 if i in admitted else UPPER for i in ids])


def admitted_items(data, holds):
    return {i for i, row in data["items"].items() if holds(data, row)}


@pytest.mark.parametrize("seed", range(6))
def test_link_filters_in_a_problem_mean_what_they_mean_in_a_query(model, seed):
    rng = np.random.default_rng(seed)
    concepts = declare(model)
    data = load(model, concepts, rng)
    item = concepts[0]
    for number, (label, (build, holds)) in enumerate(FILTERS.items()):
        admitted = admitted_items(data, holds)
        queried = set(where(build(item, data)).select(item.id).to_df()["id"].tolist())
        assert queried == admitted, (label, data)
        for place in PLACES[number % 2::2] if seed % 2 == 0 else PLACES:
            case = (label, place, data)
            problem = state(model, item, place, build(item, data), f"c_{label}_{place}")
            if place == "variable_where" and len(admitted) == 0:
                with pytest.raises(ValueError, match="0 variable instances"):
                    problem.solve()
                continue
            model.con.execute("UPDATE item SET x = NULL")  # an earlier solve's values stay where it wrote them
            problem.solve()
            info = problem.solve_info()
            assert info.termination_status == "OPTIMAL", case
            assert info.objective_value == pytest.approx(oracle(data, place, admitted), abs=1e-6), case
            if place == "variable_where":
                solved = {i for i, x in model.con.execute("SELECT id, x FROM item").fetchall() if x is not None}
                assert solved == admitted, case
            if place == "requirement_rows":
                rows = model.con.execute(f'SELECT count(*) FROM "c_{label}_{place}"').fetchone()[0]
                assert rows == len(admitted), case


@pytest.mark.parametrize("seed", range(4))
def test_a_link_table_without_a_key_is_one_link_per_pair(model, seed):
    """`sum(x).per(Tag).where(I.marks(Tag))` over a table holding links twice and links to deleted tags or to no
    item: each existing tag bounds the sum of the existing items it marks, each once."""
    rng = np.random.default_rng(100 + seed)
    item, tag, _ = declare(model)
    data = load(model, (item, tag, _), rng)
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=UPPER)
    problem.satisfy(vsum(item.x).per(tag).where(item.marks(tag)) <= tag.cap, name="per_tag")
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    ids = sorted(data["items"])
    rows = []
    for t, cap in data["tags"].items():
        marked = {s for s, target in data["marks"] if target == t and s in data["items"]}
        rows.append(([1.0 if i in marked else 0.0 for i in ids], -np.inf, cap))
    right = milp_max([data["items"][i]["v"] for i in ids], UPPER, rows)
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(right, abs=1e-6), data
