"""A decision variable read through a subtype of its concept: the same instances, whose values the subtype reads
back, checked by brute force."""

import itertools

import pandas as pd
import pytest

from veldra_duckdb import select
from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer, String

VALUES = {1: 4.0, 2: 1.0, 3: 3.0, 4: 2.0, 5: 5.0}
SPECIAL = [1, 3, 5]


@pytest.fixture
def items(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.value = model.Property(f"{item} has {Float:value}")
    item.take = model.Property(f"{item} has {Integer:take}")
    special = model.Concept("Special", extends=[item])
    data = model.data(pd.DataFrame({"id": list(VALUES), "value": list(VALUES.values())}))
    model.define(item.new(id=data.id, value=data.value))
    marked = model.data(pd.DataFrame({"id": SPECIAL}))
    model.define(special.new(id=marked.id))
    return item, special


def best_choice(special_cap, total_cap):
    best = None
    for bits in itertools.product((0, 1), repeat=len(VALUES)):
        take = dict(zip(VALUES, bits))
        if sum(take[i] for i in SPECIAL) <= special_cap and sum(bits) <= total_cap:
            score = sum(VALUES[i] * take[i] for i in VALUES)
            best = score if best is None else max(best, score)
    return best


@pytest.mark.parametrize("special_cap, total_cap", [(1, 3), (2, 4), (0, 5)])
def test_a_constraint_over_the_subtype_limits_the_same_instances(model, items, special_cap, total_cap):
    item, special = items
    problem = Problem(model)
    take = problem.solve_for(item.take, type="bin")
    problem.satisfy(vsum(special.take) <= special_cap, name="specials")
    problem.satisfy(vsum(item.take) <= total_cap, name="total")
    problem.maximize(vsum(item.value * item.take))
    problem.solve()
    score = best_choice(special_cap, total_cap)
    assert problem.solve_info().objective_value == pytest.approx(score)
    assert len(take.solved_values) == len(VALUES)
    chosen = dict(model.con.execute("SELECT id, take FROM item").fetchall())
    assert sum(VALUES[i] * chosen[i] for i in VALUES) == pytest.approx(score)
    assert sum(chosen[i] for i in SPECIAL) <= special_cap
    # The subtype reads the one value each of its entities has, in the parent's column.
    s = special.ref()
    assert dict(select(s.id, s.take).to_df().itertuples(index=False)) == {i: chosen[i] for i in SPECIAL}


def test_values_stated_through_the_subtype_are_the_ones_the_solver_reads(model, items):
    # The subtype states new values for its items; one entity has one value, so the parent's reads change too.
    item, special = items
    restated = {1: 0.5, 5: 9.0}
    model.define(*[special.new(id=key, value=value) for key, value in restated.items()])
    values = {**VALUES, **restated}
    problem = Problem(model)
    problem.solve_for(item.take, type="bin")
    problem.satisfy(vsum(item.take) <= 2, name="two")
    problem.maximize(vsum(special.value * special.take))
    problem.solve()
    best = max(values[a] * (a in SPECIAL) + values[b] * (b in SPECIAL)
               for a, b in itertools.combinations(values, 2))
    assert problem.solve_info().objective_value == pytest.approx(best)
    i = item.ref()
    assert dict(select(i.id, i.value).to_df().itertuples(index=False)) == values


def test_a_variable_declared_over_the_subtype_writes_the_parents_column_and_reports_no_failed_write(model, items):
    # The subtype names its parent's entities: its member lives in the parent's row, the only table to write.
    item, special = items
    problem = Problem(model)
    take = problem.solve_for(special.take, type="bin")
    problem.satisfy(vsum(special.take) <= 2, name="two_specials")
    problem.maximize(vsum(special.value * special.take))
    for _ in range(2):
        problem.solve()
        info = problem.solve_info()
        best = max(VALUES[a] + VALUES[b] for a, b in itertools.combinations(SPECIAL, 2))
        assert info.termination_status == "OPTIMAL" and info.objective_value == pytest.approx(best)
        assert info.write_back_errors == []
        chosen = dict(model.con.execute("SELECT id, take FROM item").fetchall())
        assert {i: chosen[i] for i in SPECIAL} == {i: take.solved_values[str(i)] for i in SPECIAL}
        assert sum(VALUES[i] * chosen[i] for i in SPECIAL) == pytest.approx(best)
        assert all(chosen[i] is None for i in VALUES if i not in SPECIAL)


# Subtypes with identities of their own keep their own entities, two of them under the same keys.
OWN_ITEMS = {"item": {1: 4.0, 2: 1.0, 3: 3.0}, "spec": {"a": 5.0, "b": 7.0, "c": 2.0},
             "kit": {"a": 9.0, "b": 1.0}}


@pytest.mark.parametrize("solved", ["item", "spec", "kit"])
def test_a_variable_over_a_concept_of_its_own_identity_writes_its_table_alone(model, capsys, solved):
    """Spec and Kit extend Item, each identified by a code of its own, and share codes: the variable over one of
    the three writes its own rows (the best two, by brute force), and no row of the others, with no failed write."""
    item = model.Concept("Item", identify_by={"id": Integer})
    item.v = model.Property(f"{item} has {Float:v}")
    item.x = model.Property(f"{item} has {Float:x}")
    concepts = {"item": item, "spec": model.Concept("Spec", extends=[item], identify_by={"code": String}),
                "kit": model.Concept("Kit", extends=[item], identify_by={"code": String})}
    model.define(*[item.new(id=key, v=v) for key, v in OWN_ITEMS["item"].items()])
    for name in ("spec", "kit"):
        model.define(*[concepts[name].new(code=key, v=v) for key, v in OWN_ITEMS[name].items()])
    chosen = concepts[solved]
    problem = Problem(model)
    problem.solve_for(chosen.x, type="bin")
    problem.satisfy(vsum(chosen.x) <= 2, name="two")
    problem.maximize(vsum(chosen.v * chosen.x))
    problem.solve()
    info = problem.solve_info()
    values = OWN_ITEMS[solved]
    best = max(sum(values[key] for key in pick) for pick in itertools.combinations(values, 2))
    assert (info.termination_status, info.objective_value, info.write_back_errors) == ("OPTIMAL", best, [])
    assert "ERROR" not in capsys.readouterr().out
    key_column = {"item": "id", "spec": "code", "kit": "code"}
    for name in OWN_ITEMS:
        written = dict(model.con.execute(f"SELECT {key_column[name]}, x FROM {name}").fetchall())
        if name != solved:
            assert set(written.values()) == {None}, name
            continue
        assert set(written) == set(values) and sum(written.values()) == 2
        assert sum(values[key] * x for key, x in written.items()) == pytest.approx(best)
