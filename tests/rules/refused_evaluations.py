"""Rule programs whose evaluation a change of data (or a new rule) gets refused, beside a town whose rules no refusal
reaches, and the queries over both: which must be refused, and what the others must answer (what a fresh model given
the same data and the rules left standing answers)."""

import warnings
from dataclasses import dataclass, field
from typing import Callable

import pytest

from veldra_duckdb import JoinTable, Parameter
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer, String


# -- the town: base rows and a rule no refusal reaches ---------------------------------------------------------------


def _town(model):
    city = model.Concept("City", identify_by={"cid": Integer})
    city.name = model.Property(f"{city} has {String:name}")
    city.pop = model.Property(f"{city} has {Float:pop}")
    city.big = model.Property(f"{city} has {Float:big}")
    return city


def _town_rules(model, city):
    c = city.ref()
    model.where(c.pop > 1).define(c.big(c.pop * 10))


TOWN_QUERIES = {
    "names": lambda h: _select(h["city"], "cid", "name"),  # no derived member
    "big": lambda h: _select(h["city"], "cid", "big"),  # derived by a rule no refusal reaches
}


def _select(concept, *members):
    ref = concept.ref()
    return concept.model.where(ref).select(*[getattr(ref, name) for name in members]), None


def _rows(model, sql):
    return [tuple(row) for row in model.con.execute(sql).fetchall()]


# -- the kinds of refusal -----------------------------------------------------------------------------------------


@dataclass
class Refusal:
    """One way an evaluation is refused: the program, the change that gets it refused and the one that mends it."""

    phrase: str  # a phrase of the evaluation's error
    declare: Callable  # model -> handles
    load: Callable  # (model, handles, data) -> None
    data: Callable  # model -> the base data (what a fresh model is given)
    rules: dict  # name -> (model, handles) -> rule added
    queries: dict  # name -> handles -> (query, params)
    stale: set  # the queries that read what the refusal leaves out of date
    left_out: set  # the rules whose relations the refusal leaves out of date
    refuse: Callable  # (model, handles, rule records) -> None
    mend: Callable  # (model, handles, rule records) -> None
    start: dict = field(default_factory=dict)
    removed: set = field(default_factory=set)  # the rules `mend` removes


def _two_values():
    def declare(model):
        item = model.Concept("Item", identify_by={"id": Integer})
        for name in ("base", "price", "dbl"):
            setattr(item, name, model.Property(f"{item} has {Float:{name}}"))
        return {"item": item}

    def load(model, h, data):
        for key, base in data["item"]:
            model.con.execute("INSERT INTO item (id, base) VALUES (?, ?)", [key, base])

    def rule(build):
        def add(model, h):
            i = h["item"].ref()
            return build(model, i)
        return add

    def plus_one_removed(model, h, records):
        model.remove_rule(records["plus_one"])

    return Refusal(
        phrase=r"Rules derive two values of 'Item\.price'",
        declare=declare, load=load,
        data=lambda model: {"item": _rows(model, "SELECT id, base FROM item ORDER BY id")},
        rules={"double": rule(lambda model, i: model.where(i.base > 0).define(i.price(2 * i.base))),
               "plus_one": rule(lambda model, i: model.where(i.base > 5).define(i.price(i.base + 1))),
               "dbl": rule(lambda model, i: model.where(i.price > 0).define(i.dbl(i.price * 2)))},
        queries={"price": lambda h: _select(h["item"], "id", "price"),
                 "dbl": lambda h: _select(h["item"], "id", "dbl"),
                 "base": lambda h: _select(h["item"], "id", "base"),  # the same table, no derived member
                 "price_with_params": lambda h: _with_params(h["item"])},
        stale={"price", "dbl", "price_with_params"},
        left_out={"double", "plus_one", "dbl"},
        refuse=lambda model, h, records: model.con.execute("UPDATE item SET base = 7 WHERE id = 1"),
        mend=plus_one_removed,
        start={"item": [(1, 2.0), (2, 3.0)]},
        removed={"plus_one"},
    )


def _with_params(item):
    i = item.ref()
    return item.model.where(i.base > Parameter("low")).select(i.id, i.price), {"low": 0}


def _monotonicity():
    def declare(model):
        node = model.Concept("Node", identify_by={"nid": Integer})
        node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
        node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
        node.dist = model.Property(f"{node} has {Float:dist}")
        node.far = model.Property(f"{node} has {Float:far}")
        return {"node": node}

    def load(model, h, data):
        for (key,) in data["node"]:
            model.con.execute("INSERT INTO node (nid) VALUES (?)", [key])
        for row in data["edge"]:
            model.con.execute("INSERT INTO edge VALUES (?, ?, ?)", list(row))

    def seed(model, h):
        a = h["node"].ref()
        model.where(a.nid == 1).define(a.dist(0.0))

    def step(model, h):
        node = h["node"]
        a, b, s = node.ref(), node.ref(), Float.ref("s")
        model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))

    def far(model, h):
        a = h["node"].ref()
        model.where(a.dist >= 0).define(a.far(a.dist * 2))

    return Refusal(
        phrase=r"Monotonicity violation: Tropical semiring requires non-negative weights",
        declare=declare, load=load,
        data=lambda model: {"node": _rows(model, "SELECT nid FROM node ORDER BY nid"),
                            "edge": _rows(model, "SELECT src, dst, w FROM edge ORDER BY src, dst")},
        rules={"seed": seed, "step": step, "far": far},
        queries={"dist": lambda h: _select(h["node"], "nid", "dist"),
                 "far": lambda h: _select(h["node"], "nid", "far"),
                 "nodes": lambda h: _select(h["node"], "nid")},
        stale={"dist", "far"},
        left_out={"seed", "step", "far"},
        refuse=lambda model, h, records: model.con.execute("UPDATE edge SET w = -1 WHERE src = 2 AND dst = 3"),
        mend=lambda model, h, records: model.con.execute("UPDATE edge SET w = 2 WHERE w < 0"),
        start={"node": [(1,), (2,), (3,), (4,)], "edge": [(1, 2, 1.0), (1, 3, 5.0), (2, 3, 2.0), (3, 4, 1.0)]},
    )


def _round_budget():
    def declare(model):
        num = model.Concept("Num", identify_by={"v": Integer})
        num.half = model.Property(f"{num} has {Float:half}")
        return {"num": num}

    def load(model, h, data):
        for (v,) in data["num"]:
            model.con.execute("INSERT INTO num (v) VALUES (?)", [v])

    def bounded(model, h):
        n = h["num"].ref()
        model.where(n, n.v < 3).define(h["num"].new(v=n.v + 1))

    def half(model, h):
        n = h["num"].ref()
        model.where(n).define(n.half(n.v / 2))

    def unbounded(model, h, records):
        n = h["num"].ref()
        model.where(n, n.v >= 3).define(h["num"].new(v=n.v + 1))
        records["unbounded"] = model.datalog_rules[-1]

    return Refusal(
        phrase=r"Recursive rules creating entities in 'num' .* still added rows after",
        declare=declare, load=load,
        data=lambda model: {"num": [(0,)]},  # no Num is written by hand after the start
        rules={"bounded": bounded, "half": half},
        queries={"nums": lambda h: _select(h["num"], "v"), "halves": lambda h: _select(h["num"], "v", "half")},
        stale={"nums", "halves"},
        left_out={"bounded", "half", "unbounded"},
        refuse=unbounded,
        mend=lambda model, h, records: model.remove_rule(records.pop("unbounded")),
        start={"num": [(0,)]},
    )


REFUSALS = {"two_values": _two_values, "monotonicity": _monotonicity, "round_budget": _round_budget}


# -- the scenario --------------------------------------------------------------------------------------------------


def _build(new_model, refusal, data, town, rules, bridged=False):
    """A model with ``data`` and the rules named in ``rules`` (the town's own rule always)."""
    model = new_model()
    model.enable_fivm_bridge = bridged
    handles = refusal.declare(model)
    handles["city"] = _town(model)
    refusal.load(model, handles, data)
    for key, name, pop in town:
        model.con.execute("INSERT INTO city (cid, name, pop) VALUES (?, ?, ?)", [key, name, pop])
    _town_rules(model, handles["city"])
    records = {}
    for name, add in refusal.rules.items():
        if name in rules:
            add(model, handles)
            records[name] = model.datalog_rules[-1]
    return model, handles, records


def _answer(model, handles, queries, name):
    query, params = queries[name](handles)
    frame = query.to_df(params) if params is not None else query.to_df()
    return sorted(tuple(None if v != v else v for v in row) for row in frame.itertuples(index=False))


def _fresh_answers(new_model, refusal, model, rules):
    """What a fresh model, given the model's base data now and the rules named, answers to every query."""
    town = _rows(model, "SELECT cid, name, pop FROM city ORDER BY cid")
    fresh, handles, _ = _build(new_model, refusal, refusal.data(model), town, rules)
    queries = {**TOWN_QUERIES, **refusal.queries}
    answers = {name: _answer(fresh, handles, queries, name) for name in queries}
    fresh.con.close()
    return answers


def refused(new_model, kind):
    """A model of the kind whose evaluation has just been refused, its handles and its queries (the town's too)."""
    refusal = REFUSALS[kind]()
    model, handles, records = _build(new_model, refusal, refusal.start, [(1, "Oslo", 2.0)], set(refusal.rules))
    refusal.refuse(model, handles, records)
    return model, handles, {**TOWN_QUERIES, **refusal.queries}


def answer(model, handles, queries, name):
    """The rows of one of the queries, sorted, a missing value as None."""
    return _answer(model, handles, queries, name)


def check_refusal(new_model, kind, bridged=False):
    """Refuse an evaluation, change the town meanwhile, and mend it: after each step, every query that reads what the
    refusal leaves out of date is refused with its error, every other query answers what a fresh model answers, and
    the requirement check and an explicit settle still raise the error."""
    refusal = REFUSALS[kind]()
    rules = set(refusal.rules)
    model, handles, records = _build(new_model, refusal, refusal.start, [(1, "Oslo", 2.0), (2, "Rome", 0.5)], rules,
                                     bridged)
    queries = {**TOWN_QUERIES, **refusal.queries}
    expected = _fresh_answers(new_model, refusal, model, rules)
    assert {name: _answer(model, handles, queries, name) for name in queries} == expected
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # statements and queries that run are warned of the refusal
        refusal.refuse(model, handles, records)
        for change in ("refused", "town changed meanwhile"):
            if change != "refused":
                model.con.execute("UPDATE city SET pop = pop + 3 WHERE cid = 2")
            standing = _fresh_answers(new_model, refusal, model, rules - refusal.left_out)
            for name in queries:
                if name in refusal.stale:
                    with pytest.raises(RuntimeError, match=r"^datalog rule evaluation failed: " + refusal.phrase):
                        _answer(model, handles, queries, name)
                else:
                    assert _answer(model, handles, queries, name) == standing[name], (change, name)
            for asked in (model.check_requirements, model.flush_and_evaluate):
                with pytest.raises(ValueError, match=refusal.phrase):
                    asked()
        refusal.mend(model, handles, records)
    expected = _fresh_answers(new_model, refusal, model, rules - refusal.removed)
    assert {name: _answer(model, handles, queries, name) for name in queries} == expected
    model.con.close()
