"""A define still queued when the script ends is on the file when the next process opens it."""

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
