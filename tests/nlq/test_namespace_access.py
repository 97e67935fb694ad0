"""What generated code may still do with its results, on both roads, checked against DuckDB's own SQL."""

import duckdb
import pandas
import pytest

from veldra_duckdb.nlq import SandboxExecutionError, SandboxViolation, execute_veldra_code, execute_veldra_code_isolated

from . import nlq_model

FRAME = "df = select(Customer.id, Customer.name).to_df()\n"
NAMES = "names = select(Customer.id, Customer.name).to_df()\n"

# (generated code, SQL over the same file whose rows the result must equal, turning rows into the result)
ALLOWED = [
    (FRAME + "result = df.sort_values('name', ascending=False)['id'].tolist()",
     "SELECT id FROM customer ORDER BY name DESC", lambda rows: [r[0] for r in rows]),
    (FRAME + "result = df.groupby(df['id'] > 1)['name'].count().to_dict()",
     "SELECT id > 1, count(*) FROM customer GROUP BY 1", lambda rows: dict(rows)),
    (FRAME + "result = sorted([row.name for row in df.itertuples() if row.id > 1])",
     "SELECT name FROM customer WHERE id > 1 ORDER BY name", lambda rows: [r[0] for r in rows]),
    (NAMES + "result = sorted(names['name'].str.upper().unique().tolist())",
     "SELECT DISTINCT upper(name) FROM customer ORDER BY 1", lambda rows: [r[0] for r in rows]),
    (NAMES + "counts = {}\nfor row in names.to_dict('records'):\n    counts[row['name'][0]] = row['id']\n"
     "result = counts", "SELECT name[1], id FROM customer", lambda rows: dict(rows)),
    (FRAME + "result = int(df['id'].max())", "SELECT max(id) FROM customer", lambda rows: rows[0][0]),
    (NAMES + "result = ','.join(sorted(n.lower() for n in names.name.tolist()))",
     "SELECT string_agg(lower(name), ',' ORDER BY lower(name)) FROM customer", lambda rows: rows[0][0]),
    (NAMES + "names.loc[names['id'] > 1, 'name'] = 'later'\nnames['n'] = names['id'] * 2\n"
     "result = sorted(names.drop(columns=['id']).itertuples(index=False, name=None))",
     "SELECT CASE WHEN id > 1 THEN 'later' ELSE name END, id * 2 FROM customer ORDER BY 1",
     lambda rows: [tuple(r) for r in rows]),
    ("result = select(Customer.name).where(Customer.name.isin(['Ann'])).to_dict()",
     "SELECT name FROM customer WHERE name = 'Ann'", lambda rows: [{"name": r[0]} for r in rows]),
    ("result = sorted(select(Order.oid, Order.customer.name).to_df().itertuples(index=False, name=None))",
     'SELECT o.oid, c.name FROM "order" o JOIN customer c ON o.customer_id = c.id ORDER BY 1',
     lambda rows: [tuple(r) for r in rows]),
    ("result = sorted(select(Order.oid).where(Order.customer == Customer, Customer.name == 'Ann').to_df()['oid'])",
     """SELECT o.oid FROM "order" o JOIN customer c ON o.customer_id = c.id WHERE c.name = 'Ann' ORDER BY 1""",
     lambda rows: [r[0] for r in rows]),
]


@pytest.fixture(params=["in-process", "isolated"])
def run(request):
    if request.param == "in-process":
        model = request.getfixturevalue("shop")
        return lambda code: execute_veldra_code(model, code)
    path = request.getfixturevalue("shop_file")
    return lambda code: execute_veldra_code_isolated(path, nlq_model.rebuild, code)


def _oracle(request, sql):
    if "shop" in request.fixturenames:
        return request.getfixturevalue("shop").con.execute(sql).fetchall()
    with duckdb.connect(request.getfixturevalue("shop_file"), read_only=True) as connection:
        return connection.execute(sql).fetchall()


@pytest.mark.parametrize(("code", "sql", "shape"), ALLOWED)
def test_result_handling_still_works_and_agrees_with_sql(run, request, code, sql, shape):
    rows = _oracle(request, sql)
    assert rows != []  # an empty table would agree with any road that lost its rows
    assert run(code) == shape(rows)


def test_a_frame_result_crosses_from_the_child_unchanged(shop, shop_file):
    code = FRAME + "result = df.sort_values('id').set_index('id')"  # a frame with a meaningful index
    here = execute_veldra_code(shop, code)
    there = execute_veldra_code_isolated(shop_file, nlq_model.rebuild, code)
    pandas.testing.assert_frame_equal(there, here, check_dtype=False)


@pytest.mark.parametrize(
    ("code", "error", "message"),
    [
        (FRAME + "result = df.to_csv()", SandboxExecutionError, "may not use '.to_csv' on an object of type DataFrame"),
        (FRAME + "result = df.values", SandboxExecutionError, "may not use '.values'"),
        ("result = select(Customer.id).inspect()", SandboxExecutionError,
         "may not use '.inspect' on an object of type Query"),
        ("result = Customer.get_labels()", SandboxExecutionError,
         "may not use '.get_labels' on an object of type Concept"),
        ("q = select(Customer.id)\nq[0] = 1\nresult = 1 + 1", SandboxExecutionError,
         "may not store items in an object of type Query"),
        ("f = len\nresult = f.mro", SandboxViolation, "attribute access '.mro'"),
        ("result = lower.__globals__", SandboxViolation, "attribute access '.__globals__'"),
        ("result = str(lower.gi_frame) + lower.real", SandboxViolation, "attribute access '.gi_frame'"),
        ("result = lower.real", SandboxExecutionError, "may not use '.real' on an object of type function"),
        ("e = lower(Customer.name)\ne.args = []\nresult = 1 + 1", SandboxViolation, "assignment to attribute '.args'"),
        ("result = Customer.nmae", AttributeError, "Customer has no property 'nmae'"),
        (FRAME + "result = [row.nmae for row in df.itertuples()]", AttributeError,
         "'Pandas' object has no attribute 'nmae'"),
    ],
    ids=["file writer", "array handle", "printing", "unlisted concept method", "store in a query", "class link",
         "function globals", "frame link", "function attribute", "attribute assignment", "misspelt member",
         "misspelt field"],
)
def test_everything_off_the_lists_is_refused_in_process(shop, code, error, message):
    with pytest.raises(error) as raised:
        execute_veldra_code(shop, code)
    assert message in str(raised.value)


@pytest.mark.parametrize("algorithm", ["degree", "pagerank", "weakly_connected_component"])
def test_graph_code_runs_through_the_guard_and_agrees_with_networkx(algorithm):
    import networkx

    from veldra_duckdb import Model
    from veldra_duckdb.reasoners.graph import Graph

    edges = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("e", "f")]
    model = Model("graphs", db_path=":memory:")
    try:
        graph = Graph(model, directed=True, weighted=False)
        model.define(*[graph.Node.new(id=key) for key in "abcdef"])
        node = graph._node_concept
        model.define(*[graph.Edge.new(node.lookup(id=a), node.lookup(id=b), None) for a, b in edges])
        code = (
            "u = graph.Node.ref('u')\nvalue = Float.ref('value')\n"
            f"frame = select(u.id, value).where(graph.{algorithm}()(u, value)).to_df()\n"
            "result = {row[0]: row[1] for row in frame.itertuples(index=False)}"
        )
        found = execute_veldra_code(model, code, graphs={"graph": graph})
    finally:
        model.con.close()
    oracle = networkx.DiGraph(edges)
    if algorithm == "degree":
        assert found == dict(oracle.degree())
    elif algorithm == "pagerank":
        assert found == pytest.approx(networkx.pagerank(oracle), abs=1e-3)
    else:
        components = list(networkx.weakly_connected_components(oracle))
        assert len(set(found.values())) == len(components)
        assert all(len({found[key] for key in component}) == 1 for component in components)
