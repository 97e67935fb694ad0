"""A rule evaluation refused on the data stops only the queries that read what it leaves out of date: the failing
rules' relations and what is derived from them. Every other query answers what a fresh model answers, the rules
the refusal does not reach keeping up with writes made meanwhile; once the data or the rules are mended, every query
answers again."""

import random
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

from refused_evaluations import answer, check_refusal, refused


@pytest.fixture
def new_model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return Model


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("kind", ["two_values", "monotonicity"])
def test_a_refusal_stops_only_the_queries_over_what_it_leaves_out_of_date(new_model, kind, bridged):
    check_refusal(new_model, kind, bridged)


_CAPPED = textwrap.dedent("""
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (4 * 1024 ** 3, 4 * 1024 ** 3))
    from refused_evaluations import check_refusal
    from veldra_duckdb.model import Model
    check_refusal(lambda: Model(config={"threads": 2}), "round_budget")
    print("CHECKED")
""")


def test_a_recursion_past_its_budget_stops_only_the_queries_over_its_entities_under_a_memory_cap():
    root = Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-c", _CAPPED], capture_output=True, text=True, timeout=600, cwd=root,
                          env={"PYTHONPATH": f"{root / 'src'}:{root / 'tests' / 'rules'}", "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("CHECKED")


def test_a_refusal_whose_reach_cannot_be_told_stops_every_query_over_derived_data(new_model, monkeypatch):
    from veldra_duckdb.compiler import datalog_left_out

    monkeypatch.setattr(datalog_left_out, "evaluate_rules_left_by_failure", lambda model, failing: None)
    model, handles, queries = refused(new_model, "two_values")
    with pytest.warns(RuntimeWarning, match=r"reads nothing they leave out of date \(City\.big, Item\.dbl, "
                                            r"Item\.price\) and ran"):
        assert answer(model, handles, queries, "names") == [(1, "Oslo")]
    assert answer(model, handles, queries, "base") == [(1, 7.0), (2, 3.0)]
    for name in ("big", "price", "dbl", "price_with_params"):
        with pytest.raises(RuntimeError, match=r"^datalog rule evaluation failed: Rules derive two values"):
            answer(model, handles, queries, name)
    model.con.close()


def _oracle(model):
    """Every query's answer worked out here from the base rows, and whether the price rules disagree (then the
    price and what is derived from it are out of date)."""
    items = dict(model.con.execute("SELECT id, base FROM item").fetchall())
    town = model.con.execute("SELECT cid, name, pop FROM city").fetchall()
    price = {k: 2 * b if b is not None and b > 0 else None for k, b in items.items()}
    return any(b is not None and b > 5 for b in items.values()), {
        "names": sorted((k, name) for k, name, _ in town),
        "big": sorted((k, pop * 10 if pop > 1 else None) for k, _, pop in town),
        "base": sorted(items.items()),
        "price": sorted(price.items()),
        "dbl": sorted((k, 2 * p if p is not None and p > 0 else None) for k, p in price.items()),
        "price_with_params": sorted((k, price[k]) for k, b in items.items() if b is not None and b > 0),
    }


BASES = [None, 0.0, 1.5, 2.0, 4.5, 6.0, 7.5]  # above 5 the two price rules disagree


@pytest.mark.parametrize("seed", range(3))
def test_queries_under_random_writes_are_refused_exactly_while_they_read_out_of_date_data(new_model, tmp_path, seed):
    from road_writes import add_rows, change_column, remove_rows

    rng = random.Random(seed * 7121 + 1)
    model, handles, queries = refused(new_model, "two_values")
    model.con.execute("UPDATE item SET base = 2 WHERE id = 1")
    model.con.execute("INSERT INTO city (cid, name, pop) VALUES (2, 'Rome', 0.5)")
    columns = [row[0] for row in model.con.execute("DESCRIBE item").fetchall()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for step in range(12):
            keys = [row[0] for row in model.con.execute("SELECT id FROM item").fetchall()]
            kind = rng.choice(["base", "base", "insert", "delete", "pop"]) if len(keys) > 1 else "insert"
            if kind == "base":
                change_column(model, rng, "item", ["id"], "base", [(rng.choice(keys), rng.choice(BASES))])
            elif kind == "insert":
                row = {"id": max(keys, default=0) + 1, "base": rng.choice(BASES)}
                add_rows(model, rng, "item", [tuple(row.get(column) for column in columns)], tmp_path)
            elif kind == "delete":
                remove_rows(model, rng, "item", ["id"], [(rng.choice(keys),)], tmp_path)
            else:
                change_column(model, rng, "city", ["cid"], "pop", [(rng.choice([1, 2]), rng.choice([0.5, 2.0, 3.0]))])
            disagree, expected = _oracle(model)
            for name in queries:
                if disagree and name in ("price", "dbl", "price_with_params"):
                    with pytest.raises(RuntimeError, match=r"^datalog rule evaluation failed: Rules derive two"):
                        answer(model, handles, queries, name)
                else:
                    assert answer(model, handles, queries, name) == expected[name], (step, kind, name)
    model.con.close()
