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


# Every kind of query asked of one file opened read-only and of a copy opened read-write: the answers are the same,
# and every write the read-only open is asked for is refused at its call, in words, leaving the next query working.
_QUERIES = _DECLARE + """
import re

import pandas as pd

import veldra_duckdb as vd
from veldra_duckdb import rpq
from veldra_duckdb.reasoners.graph import Graph
from veldra_duckdb.types import Integer

graph = Graph(model, directed=True, weighted=False)


class Color(model.Enum):
    RED = 1
    BLUE = 2


limit = model.Relationship(f"{Integer:limit_}")
if sys.argv[3] == "write":
    model.con.execute("UPDATE vesk_scalar SET limit_ = 7")
    model.define(*[item.new(id=i, price=float(i * 2)) for i in range(1, 5)])
    model.define(*[item.link(item.lookup(id=s), item.lookup(id=s + 1)) for s in range(1, 4)])
    model.define(*[graph.Node.new(id=k) for k in "abc"])
    node = graph._node_concept
    model.define(*[graph.Edge.new(node.lookup(id=s), node.lookup(id=d), None) for s, d in ["ab", "bc"]])
    sys.exit(0)
model.define(item.net(item.price * 0.5))
x, y, u, v = item.ref(), item.ref(), item.ref("u"), item.ref("v")
n, degree = graph.Node.ref("n"), vd.Integer.ref("deg")
frame = model.data(pd.DataFrame({"i": [2, 3, 9]}))
numbers, per_item = model.range(3), model.range(0, item.id)


def rows(query):
    return sorted(tuple(None if value != value else value for value in row)
                  for row in query.to_df().itertuples(index=False, name=None))


def walks():
    found = model.rpq(1, rpq.plus(item.link)).paths()
    return rows(model.select(found.dst, found.length))


QUERIES = {
    "members": lambda: rows(model.select(item.id, item.price, item.net)),
    "rule-derived": lambda: rows(model.where(x.reach(y)).select(x.id, y.id)),
    "rule-value": lambda: rows(model.where(item.cheap == 1).select(item.id)),
    "frame": lambda: rows(model.where(x.id == frame.i, x.reach(y)).select(x.id, y.id)),
    "ranges": lambda: (rows(model.where(item.id == numbers.range).select(item.id, item.price))
                       + rows(model.where(item.id == per_item.id, per_item.range >= 2).select(item.id, per_item.range))),
    "graph": lambda: rows(model.select(n.id, degree).where(graph.degree()(n, degree))),
    "walks": walks,
    "paths": lambda: len(model.select(model.path(u, item.link.repeat(1, 3), v).all_paths().path_id).to_df()),
    "enum-and-scalar": lambda: (rows(model.select(Color._concept.id, Color._concept.name))
                                + rows(model.where(item.price < limit).select(item.id, limit))),
}
WRITES = {
    "entity": lambda: model.define(item.new(id=9, price=1.0)),
    "link-by-lookups": lambda: model.define(item.link(item.lookup(id=4), item.lookup(id=1))),
    "entities-from-a-frame": lambda: model.define(item.new(id=frame.i, price=frame.i * 1.0)),
    "constant-member": lambda: model.define(item.net(0.0)),
    "member-value": lambda: model.where().define(item.lookup(id=1).price(3.0)),
    "facts-as-rules": lambda: model.define_facts(item.reach(item.lookup(id=4), item.lookup(id=1))),
    "enum-not-stored": lambda: type("Shade", (model.Enum,), {"DARK": 1}),
    "scalar-not-stored": lambda: model.Relationship(f"{Integer:other_}"),
}


def ask(table, name):
    try:
        return repr(table[name]())
    except Exception as error:
        return type(error).__name__ + ": " + str(error).splitlines()[0]


answers = {name: ask(QUERIES, name) for name in QUERIES}
if sys.argv[2] == "read-only":
    for name in WRITES:
        answers["refused " + name] = ask(WRITES, name)
        answers["after " + name] = {query: ask(QUERIES, query) for query in QUERIES}
# Last, as a violation is reported once and then warned of by every query.
model.where(x.reach(y)).require(y.price < 7)
# The violation names the references by their numbers, which count the queries asked before.
answers["requirements"] = re.sub(r"Item_[0-9]+", "Item_n", ask({"check": model.check_requirements}, "check"))
print(repr(answers))
"""


def test_every_query_on_a_read_only_open_answers_as_a_read_write_open_does(tmp_path):
    path, copy = tmp_path / "shop.duckdb", tmp_path / "copy.duckdb"
    done = run_child(_QUERIES, path, "read-write", "write")
    assert done.returncode == 0, done.stderr[-3000:]
    copy.write_bytes(path.read_bytes())
    read_write = run_child(_QUERIES, copy, "read-write", "read")
    read_only = run_child(_QUERIES, path, "read-only", "read")
    assert read_write.returncode == 0 and read_only.returncode == 0, read_write.stderr[-2000:] + read_only.stderr[-2000:]
    expected = ast.literal_eval(read_write.stdout.splitlines()[-1])
    answers = ast.literal_eval(read_only.stdout.splitlines()[-1])
    assert expected["rule-derived"] == repr([(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)])
    assert expected["frame"] == repr([(2, 3), (2, 4), (3, 4)])
    assert expected["ranges"] == repr([(1, 2.0), (2, 4.0), (3, 2), (4, 2), (4, 3)])
    assert expected["requirements"].startswith("ValueError: Requirement"), expected["requirements"]
    for query in _QUERY_NAMES + ("requirements",):
        assert answers[query] == expected[query], query
    assert expected["enum-and-scalar"] == repr([(1, "RED"), (2, "BLUE"), (1, 7), (2, 7), (3, 7)])
    for write in ("entity", "link-by-lookups", "entities-from-a-frame", "constant-member", "member-value",
                  "facts-as-rules", "enum-not-stored", "scalar-not-stored"):
        assert answers["refused " + write].startswith("ValueError: "), (write, answers["refused " + write])
        assert "which was opened read-only" in answers["refused " + write], write
        assert answers["after " + write] == {query: answers[query] for query in _QUERY_NAMES}, write
    with duckdb.connect(str(path), read_only=True) as con:
        assert con.execute("SELECT count(*) FROM item").fetchone() == (4,)


_QUERY_NAMES = ("members", "rule-derived", "rule-value", "frame", "ranges", "graph", "walks", "paths",
                "enum-and-scalar")
