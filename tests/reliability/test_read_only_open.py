"""A file opened read-only answers queries from what is stored: defines computed from members and rules' derived data.

A first process writes items, links and rules and closes; a second one changes a price by plain SQL; a third opens
the file read-only with the same declarations and rules and a computed define, and its answers are compared with
what the file holds and with the values computed here.
"""

import ast

import duckdb

from reliability_helpers import run_child

_DECLARE = """
import duckdb

from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer

if sys.argv[2] == "read-only":
    model = Model("shop", connection=duckdb.connect(sys.argv[1], read_only=True,
                                                    config={"allow_unsigned_extensions": "true"}))
else:
    model = Model("shop", db_path=sys.argv[1])
item = model.Concept("Item", identify_by={"id": Integer})
item.price = model.Property(f"{item} has {Float:price}")
item.net = model.Property(f"{item} has {Float:net}")
item.cheap = model.Property(f"{item} has {Integer:cheap}")
item.link = model.Relationship(f"{item} links to {item:dst}")
item.reach = model.Relationship(f"{item} reaches {item:far}")
a, b, c = item.ref(), item.ref(), item.ref()
model.where(a.link(b)).define(a.reach(b))
model.where(a.reach(b), b.link(c)).define(a.reach(c))
model.where(a.price < 5).define(a.cheap(1))
"""

_WRITE = _DECLARE + """
model.define(*[item.new(id=i, price=float(i * 2)) for i in range(1, 5)])
model.define(*[item.link(item.lookup(id=s), item.lookup(id=s + 1)) for s in range(1, 4)])
model.define(item.net(item.price * 0.5))
model.con.close()
"""

_READ = _DECLARE + """
model.define(item.net(item.price * 0.5))
x, y = item.ref(), item.ref()
for query in (model.select(item.id, item.price), model.select(item.id, item.net),
              model.where(x.reach(y)).select(x.id, y.id), model.where(item.cheap == 1).select(item.id)):
    print(sorted(tuple(None if v != v else float(v) for v in row)
                 for row in query.to_df().itertuples(index=False, name=None)))
"""


def test_a_read_only_open_answers_from_what_is_stored(tmp_path):
    path = tmp_path / "shop.duckdb"
    done = run_child(_WRITE, path, "read-write")
    assert done.returncode == 0, done.stderr[-3000:]
    with duckdb.connect(str(path)) as con:
        con.execute("UPDATE item SET price = 20 WHERE id = 1")  # the stored net of item 1 stays 1.0
        stored_reach = sorted(con.execute("SELECT source_id, target_id FROM rel_item_reach_item").fetchall())
        stored_cheap = sorted(row[0] for row in con.execute("SELECT id FROM item WHERE cheap = 1").fetchall())
    done = run_child(_READ, path, "read-only")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "WARNING" not in done.stdout + done.stderr, done.stdout + done.stderr
    prices, nets, reach, cheap = (ast.literal_eval(line) for line in done.stdout.splitlines()[-4:])
    assert prices == [(1, 20), (2, 4), (3, 6), (4, 8)]
    assert nets == [(1, 10), (2, 2), (3, 3), (4, 4)]  # from the definition, on the price as it is now
    assert reach == [tuple(map(float, row)) for row in stored_reach] == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4),
                                                                         (3, 4)]
    assert cheap == [(float(i),) for i in stored_cheap] == [(1,), (2,)]  # as the rules stored it
