"""What a script's calls accepted is on the file when the next process opens it, however the script ends."""

import duckdb
import pytest

from reliability_helpers import run_child

_DECLARE = """
import gc
import pandas as pd

from veldra_duckdb import Model
from veldra_duckdb.types import Integer, String

model = Model("shop", db_path=sys.argv[1])
customer = model.Concept("Customer", identify_by={"id": Integer})
customer.name = model.Property(f"{customer} has {String:name}")
order = model.Concept("Order", identify_by={"oid": Integer})
order.customer = model.Property(f"{order} placed by {customer}")
model.define(customer.new(id=1, name="Ann"), customer.new(id=2, name="Bob"))
rows = model.data(pd.DataFrame({"oid": [10, 11], "cid": CUSTOMER_IDS}))
model.define(order.new(oid=rows.oid, customer=customer.lookup(id=rows.cid)))
"""

ENDINGS = {
    "last-statement": "",
    "uncaught-exception": "raise SystemExit('stopped by the script')\n",
    "model-dropped": "del model, customer, order, rows\ngc.collect()\n",
    "sys-exit": "sys.exit(0)\n",
}


def _orders(path):
    with duckdb.connect(str(path), read_only=True) as con:
        return sorted(con.execute('SELECT oid, customer_id FROM "order"').fetchall())


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_queued_define_at_the_end_of_a_script_is_stored(tmp_path, ending):
    path = tmp_path / "shop.duckdb"
    done = run_child(_DECLARE.replace("CUSTOMER_IDS", "[1, 2]") + ENDINGS[ending], path)
    assert "Traceback" not in done.stderr, done.stderr
    assert _orders(path) == [(10, 1), (11, 2)]


def test_a_queued_define_that_cannot_be_written_at_exit_is_reported(tmp_path):
    path = tmp_path / "shop.duckdb"
    done = run_child(_DECLARE.replace("CUSTOMER_IDS", "['one', 'two']"), path)
    assert done.returncode == 0, done.stderr
    assert "queued define(s) of model 'shop' were not written before the interpreter ended" in done.stderr
    assert _orders(path) == []


# A script whose last calls are rules (a conditional rule, facts stated as rules) after links read from a frame; the
# next process reads the file with plain SQL, and what the rules derive there is computed here.
_RULES = """
import gc
import duckdb
import pandas as pd

from veldra_duckdb import Model
from veldra_duckdb.types import Integer

if sys.argv[2] == "own-connection":
    con = duckdb.connect(sys.argv[1], config={"allow_unsigned_extensions": "true"})
    model = Model("roads", connection=con)
else:
    model = Model("roads", db_path=sys.argv[1])
town = model.Concept("Town", identify_by={"id": Integer})
town.road = model.Relationship(f"{town} has road to {town:next}")
town.reach = model.Relationship(f"{town} reaches {town:far}")
model.define(*[town.new(id=i) for i in range(1, 6)])
roads = model.data(pd.DataFrame({"src": [1, 2, 4], "dst": [2, 3, 5]}))
with model.deferred_evaluation():
    model.define(town.road(town.lookup(id=roads.src), town.lookup(id=roads.dst)))
    model.define(town.road(town.lookup(id=3), town.lookup(id=1)))
model.select(town.id).to_df()
a, b, c = town.ref(), town.ref(), town.ref()
model.where(a.road(b)).define(a.reach(b))
model.where(a.reach(b), b.road(c)).define(a.reach(c))
model.define_facts(town.reach(town.lookup(id=5), town.lookup(id=1)))
"""

_RULE_ENDINGS = {
    "last-statement": ("file", ""),
    "top-level-exception": ("file", "raise RuntimeError('the script failed after its rules')\n"),
    "sys-exit": ("file", "sys.exit(0)\n"),
    "model-dropped": ("file", "del model, town, roads, a, b, c\ngc.collect()\n"),
    "inside-a-deferred-block": ("file", "with model.deferred_evaluation():\n    sys.exit(0)\n"),
    "own-connection-left-open": ("own-connection", ""),
    "own-connection-model-dropped": ("own-connection", "del model, town, roads, a, b, c\ngc.collect()\n"),
}


def _reach(roads, facts):
    """The rules' fixpoint: the roads and the stated facts, each extended by a road."""
    reach = set(roads) | set(facts)
    while True:
        grown = reach | {(s, t) for s, m in reach for m2, t in roads if m == m2}
        if grown == reach:
            return reach
        reach = grown


@pytest.mark.parametrize("ending", list(_RULE_ENDINGS))
def test_rules_declared_at_the_end_of_a_script_are_evaluated_into_the_file(tmp_path, ending):
    path = tmp_path / "roads.duckdb"
    opened, tail = _RULE_ENDINGS[ending]
    done = run_child(_RULES + tail, path, opened)
    assert "WARNING" not in done.stderr, done.stderr[-3000:]
    with duckdb.connect(str(path), read_only=True) as con:
        roads = set(con.execute("SELECT source_id, target_id FROM rel_town_road_town").fetchall())
        reach = sorted(con.execute("SELECT source_id, target_id FROM rel_town_reach_town").fetchall())
    assert roads == {(1, 2), (2, 3), (4, 5), (3, 1)}
    assert reach == sorted(_reach(roads, {(5, 1)}))


_LOSSES = {
    "connection-closed-by-its-owner": ("con.close()\n", "the connection the model was given had been closed"),
    "transaction-left-open": ("", "a transaction it opened and did not commit"),
}


@pytest.mark.parametrize("loss", list(_LOSSES))
def test_what_cannot_be_written_at_exit_is_named_on_standard_error(tmp_path, loss):
    path = tmp_path / "roads.duckdb"
    ending, reason = _LOSSES[loss]
    opening = "model.con.begin()\n" if loss == "transaction-left-open" else ""
    tail = opening + "model.define(town.road(town.lookup(id=5), town.lookup(id=2)))\n" + ending
    done = run_child(_RULES + tail, path, "own-connection")
    assert done.returncode == 0, done.stderr[-3000:]
    assert ("1 queued define(s) of model 'roads' were not written before the interpreter ended, and are lost"
            in done.stderr), done.stderr
    assert reason in done.stderr, done.stderr
    assert "model.define(road(Town.lookup(id=5), Town.lookup(id=2)))" in done.stderr
    assert "the rules of model 'roads' were not evaluated before the interpreter ended" in done.stderr
    assert "model.where(Town.reach(Town), Town.road(Town)).define(Town.reach(Town))" in done.stderr
    assert "model.define_facts(reach(Town.lookup(id=5), Town.lookup(id=1)))" in done.stderr
    with duckdb.connect(str(path), read_only=True) as con:
        roads = set(con.execute("SELECT source_id, target_id FROM rel_town_road_town").fetchall())
        reach = set(con.execute("SELECT source_id, target_id FROM rel_town_reach_town").fetchall())
    assert (5, 2) not in roads
    # `begin()` is BEGIN: the rules settle before the transaction opens, and what they derived then is stored.
    assert reach == (_reach(roads, {(5, 1)}) if loss == "transaction-left-open" else set())


_TWO_MODELS = """
from veldra_duckdb import Model
from veldra_duckdb.types import Integer


def declare(model):
    town = model.Concept("Town", identify_by={"id": Integer})
    town.road = model.Relationship(f"{town} has road to {town:next}")
    town.reach = model.Relationship(f"{town} reaches {town:far}")
    return town


first = Model("first", db_path=sys.argv[1])
town = declare(first)
first.define(*[town.new(id=i) for i in range(1, 5)])
a, b, c = town.ref(), town.ref(), town.ref()
first.where(a.road(b)).define(a.reach(b))
first.where(a.reach(b), b.road(c)).define(a.reach(c))
first.select(town.id).to_df()
second = Model("second", db_path=sys.argv[1])
other = declare(second)
second.define(*[other.road(other.lookup(id=s), other.lookup(id=s + 1)) for s in range(1, 4)])
"""


def test_what_one_model_writes_at_exit_reaches_the_rules_of_another_model_of_the_file(tmp_path):
    path = tmp_path / "roads.duckdb"
    done = run_child(_TWO_MODELS, path)
    assert done.returncode == 0 and "WARNING" not in done.stderr, done.stderr[-3000:]
    with duckdb.connect(str(path), read_only=True) as con:
        roads = set(con.execute("SELECT source_id, target_id FROM rel_town_road_town").fetchall())
        reach = sorted(con.execute("SELECT source_id, target_id FROM rel_town_reach_town").fetchall())
    assert roads == {(1, 2), (2, 3), (3, 4)}
    assert reach == sorted(_reach(roads, set()))


# Each loss is named once, and only by the model that had it. The first model's rules read what the second writes
# after the first was closed; ``closing`` is how the first model's connection ends.
_CLOSED_THEN_A_SECOND_MODEL_WRITES = """
import duckdb

from veldra_duckdb import Model
from veldra_duckdb.types import Integer

if sys.argv[2] == "by-its-owner":
    con = duckdb.connect(sys.argv[1], config={"allow_unsigned_extensions": "true"})
    first = Model("first", connection=con)
else:
    first = Model("first", db_path=sys.argv[1])
town = first.Concept("Town", identify_by={"id": Integer})
town.road = first.Relationship(f"{town} has road to {town:next}")
town.reach = first.Relationship(f"{town} reaches {town:far}")
first.define(*[town.new(id=i) for i in range(1, 5)])
a, b = town.ref(), town.ref()
first.where(a.road(b)).define(a.reach(b))
first.select(town.id).to_df()
first.define(town.road(town.lookup(id=1), town.lookup(id=2)))
if sys.argv[2] == "by-its-owner":
    con.close()
else:
    first.con.close()
second = Model("second", db_path=sys.argv[1])
second.con.execute("CREATE TABLE notes (x INTEGER)")
second.con.execute("INSERT INTO notes VALUES (1)")
"""

_CLOSINGS = {
    # model.con.close() wrote the queued road and its reach: nothing of the first model is lost.
    "through-the-model": ({(1, 2)}, {(1, 2)}, []),
    "by-its-owner": (set(), set(), ["1 queued define(s) of model 'first' were not written",
                                    "the rules of model 'first' were not evaluated"]),
}


@pytest.mark.parametrize("closing", list(_CLOSINGS))
def test_a_closed_models_losses_are_named_once_and_only_its_own(tmp_path, closing):
    path = tmp_path / "roads.duckdb"
    roads, reach, warnings = _CLOSINGS[closing]
    done = run_child(_CLOSED_THEN_A_SECOND_MODEL_WRITES, path, closing)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stderr.count("WARNING") == len(warnings), done.stderr[-3000:]
    for warning in warnings:
        assert done.stderr.count(warning) == 1, done.stderr[-3000:]
    with duckdb.connect(str(path), read_only=True) as con:
        assert set(con.execute("SELECT source_id, target_id FROM rel_town_road_town").fetchall()) == roads
        assert set(con.execute("SELECT source_id, target_id FROM rel_town_reach_town").fetchall()) == reach
