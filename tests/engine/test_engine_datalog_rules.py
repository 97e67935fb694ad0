"""The engine's rule functions on a bare connection: registration parses at once and refuses malformed rules with a
sentence naming the node, the dependency rows answer from the parsed rules, the plan stratifies and refuses
unstratifiable programs, and a planned closure lists the same rows as DuckDB's own recursive CTE."""

import random

import duckdb
import networkx as nx
import pytest

SCANS = "[13,,,[0,Node_1,Node][0,Node_2,Node][0,Node_3,Node]][15,,,]]"
TROPICAL = "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]"
PLAN = "SELECT stratum, action, rules, relations, target_table, statement, repeat FROM vesk_evaluate_datalog_rules()"
DEPENDENCIES = "SELECT rule_name, writes, reads FROM vesk_datalog_dependencies() ORDER BY ALL"


def rule(name, head, filters="", semiring=""):
    return f"[22,{name},,{head}[9,,,[10,,,][11,,,{filters}][12,,,]{SCANS}{semiring}]"


def link(relationship, source, target):
    return f"[14,{relationship},{source},[5,,{target}]]"


BASE = rule("rule_1", link("reaches", "Node_1", "Node_2"), link("links_to", "Node_1", "Node_2"))
STEP = rule("rule_2", link("reaches", "Node_1", "Node_3"),
            link("reaches", "Node_1", "Node_2") + link("links_to", "Node_2", "Node_3"))
DOUBLING = rule("rule_2", link("reaches", "Node_1", "Node_3"),
                link("reaches", "Node_1", "Node_2") + link("reaches", "Node_2", "Node_3"))
MISSES = rule("rule_3", link("misses", "Node_1", "Node_2"), f"[6,NOT,,{link('reaches', 'Node_1', 'Node_2')}]")
DIST = rule("rule_4", "[2,%3D,,[1,dist,Node_2][6,min,,[2,%2B,,[1,dist,Node_1][1,w,Node_2]]]]",
            link("links_to", "Node_1", "Node_2"), TROPICAL)


@pytest.fixture
def graph(con):
    """Nodes with a distance and a weight, and three relationships stored as bridge tables."""
    con.execute("CREATE TABLE node (nid BIGINT PRIMARY KEY, dist DOUBLE, w DOUBLE)")
    con.execute("SELECT vesk_register_concept('Node', 'node', 'nid', '')")
    for member in ("nid", "dist", "w"):
        con.execute("SELECT vesk_register_property('Node', ?, ?)", [member, member])
    for name in ("links_to", "reaches", "misses"):
        table = f"rel_node_{name}_node"
        con.execute(f"CREATE TABLE {table} (source_id BIGINT, target_id BIGINT)")
        con.execute("SELECT vesk_register_relationship('Node', ?, 'Node', ?)", [name, f"JT:{table}:source_id:target_id"])
    return con


def register(con, *rules):
    for text in rules:
        con.execute("SELECT vesk_register_datalog_rule(?, ?)", [text.split(",")[1], text]).fetchall()


def test_dependencies_answer_from_the_parsed_rules(graph):
    register(graph, BASE, STEP, MISSES, DIST)
    assert graph.execute(DEPENDENCIES).fetchall() == [
        ("rule_1", "Node.reaches", "Node.links_to"),
        ("rule_2", "Node.reaches", "Node.links_to"),
        ("rule_2", "Node.reaches", "Node.reaches"),
        ("rule_3", "Node.misses", "Node.reaches"),
        ("rule_4", "Node.dist", "Node.dist"),  # the head value's own read
        ("rule_4", "Node.dist", "Node.links_to"),
        ("rule_4", "Node.dist", "Node.w"),
    ]
    register(graph, rule("rule_5", "[2,%3D,,[1,dist,Node_1][5,,0.0]]"))
    assert ("rule_5", "Node.dist", None) in graph.execute(DEPENDENCIES).fetchall()


def test_registering_a_name_again_replaces_it_and_a_catalog_clear_drops_every_rule(graph):
    register(graph, BASE, STEP)
    register(graph, rule("rule_2", link("reaches", "Node_2", "Node_1"), link("links_to", "Node_1", "Node_2")))
    names = [row[0] for row in graph.execute(DEPENDENCIES).fetchall()]
    assert names == ["rule_1", "rule_2"]
    graph.execute("SELECT vesk_clear_catalog()").fetchall()
    assert graph.execute(DEPENDENCIES).fetchall() == []
    assert graph.execute(PLAN).fetchall() == []


@pytest.mark.parametrize("text, fragment", [
    ("[22,rule_1,,", "its text does not parse"),
    ("[9,,,[10,,,]]", "where a rule is a RULE node (code 22)"),
    (rule("rule_1", "[5,,1]"), "its head holds the CONSTANT node (code 5)"),
    (rule("rule_1", link("reaches", "Node_1", "Node_2"),
          semiring="[24,x,DELETE,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]"),
     "adds with 'DELETE'"),
    (rule("rule_1", link("reaches", "Node_1", "Node_2"),
          semiring="[24,x,MIN,[6,%2A,weight][5,zero_literal,0%29%20OR%20%28TRUE][5,p_stable,][5,absorptive,0]]"),
     "zero_literal of its semiring node is '0) OR (TRUE'"),
])
def test_a_malformed_rule_is_refused_at_registration(graph, text, fragment):
    with pytest.raises(duckdb.Error, match="Datalog rule 'rule_1' is malformed") as refused:
        graph.execute("SELECT vesk_register_datalog_rule('rule_1', ?)", [text]).fetchall()
    assert fragment in str(refused.value)
    assert graph.execute(DEPENDENCIES).fetchall() == []


@pytest.mark.parametrize("rules, fragment", [
    ((BASE, MISSES, rule("rule_9", link("reaches", "Node_1", "Node_2"), link("misses", "Node_1", "Node_2"))),
     "negation inside recursion cycle"),
    ((rule("rule_9", "[2,%3D,,[1,dist,Node_2][6,sum,,[1,dist,Node_1]]]", link("links_to", "Node_1", "Node_2")),),
     "aggregation inside recursion cycle"),
])
def test_unstratifiable_programs_are_refused_by_the_plan(graph, rules, fragment):
    register(graph, *rules)
    with pytest.raises(duckdb.Error, match="Non-stratifiable Datalog program detected") as refused:
        graph.execute(PLAN).fetchall()
    assert fragment in str(refused.value)


def test_the_plan_orders_strata_and_writes_a_linear_closure_as_one_statement(graph):
    register(graph, MISSES, DIST, STEP, BASE)
    plan = graph.execute(PLAN).fetchall()
    by_relation = {row[3]: row for row in plan}
    order = [row[3] for row in plan]
    assert order.index("Node.reaches") < order.index("Node.misses")
    closure = by_relation["Node.reaches"]
    assert closure[1:5] == ("rows", "rule_2,rule_1", "Node.reaches", "rel_node_reaches_node")
    assert by_relation["Node.misses"][1] == "library" and by_relation["Node.misses"][5] is None
    assert [row[1] for row in plan if row[3] == "Node.dist"] == ["values"]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("step, form", [(STEP, "WITH RECURSIVE"), (DOUBLING, "USING KEY")], ids=["linear", "doubling"])
def test_a_planned_closure_lists_what_duckdbs_recursive_cte_lists(graph, seed, step, form):
    rng = random.Random(seed)
    edges = sorted({(rng.randrange(40), rng.randrange(40)) for _ in range(70)})
    graph.execute("INSERT INTO node (nid) SELECT range FROM range(40)")
    graph.executemany("INSERT INTO rel_node_links_to_node VALUES (?, ?)", edges)
    register(graph, BASE, step)
    statement = graph.execute(PLAN).fetchall()[0][5]
    assert form in statement
    got = sorted(graph.execute(statement).fetchall())
    expected = sorted(graph.execute(
        "WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_links_to_node UNION "
        "SELECT r.s, e.target_id FROM r JOIN rel_node_links_to_node e ON r.t = e.source_id) SELECT s, t FROM r"
    ).fetchall())
    assert got == expected and len(got) > len(edges)


@pytest.mark.parametrize("seed", [3, 4])
def test_a_planned_closure_leaves_out_links_whose_ends_are_not_nodes(graph, seed):
    rng = random.Random(seed)
    edges = sorted({(rng.randrange(40), rng.randrange(40)) for _ in range(90)})
    graph.execute("INSERT INTO node (nid) SELECT range FROM range(30)")
    graph.executemany("INSERT INTO rel_node_links_to_node VALUES (?, ?)", edges)
    register(graph, BASE, STEP)
    got = sorted(graph.execute(graph.execute(PLAN).fetchall()[0][5]).fetchall())
    expected = sorted(graph.execute(
        "WITH RECURSIVE e AS (SELECT source_id, target_id FROM rel_node_links_to_node WHERE source_id IN "
        "(SELECT nid FROM node) AND target_id IN (SELECT nid FROM node)), r(s, t) AS (SELECT source_id, target_id "
        "FROM e UNION SELECT r.s, e.target_id FROM r JOIN e ON r.t = e.source_id) SELECT s, t FROM r").fetchall())
    assert got == expected and len(got) > len(edges) // 2
    assert all(s < 30 and t < 30 for s, t in got)


def test_planned_rounds_of_tropical_values_give_dijkstras_distances(graph):
    rng = random.Random(7)
    edges = {(rng.randrange(30), rng.randrange(30)): rng.choice([0.5, 1.0, 2.5]) for _ in range(80)}
    graph.execute("INSERT INTO node (nid, w) SELECT range, 0.0 FROM range(30)")
    graph.executemany("INSERT INTO rel_node_links_to_node VALUES (?, ?)", list(edges))
    graph.executemany("UPDATE node SET w = ? WHERE nid = ?", [(w, t) for (_s, t), w in edges.items()])
    seed = rule("rule_5", "[2,%3D,,[1,dist,Node_1][5,,0.0]]", "[2,%3D,,[1,nid,Node_1][5,,0]]", TROPICAL)
    register(graph, seed, DIST)
    (_stratum, action, *_rest, statement, _repeat), = graph.execute(PLAN).fetchall()
    assert action == "values"
    rounds = graph.execute(statement, [100]).fetchall()
    assert max(r for _k, _v, r in rounds) < 100
    graph.executemany("UPDATE node SET dist = ? WHERE nid = ?", [(v, k) for k, v, _r in rounds])
    weighted = nx.DiGraph()
    weighted.add_weighted_edges_from((s, t, graph.execute("SELECT w FROM node WHERE nid = ?", [t]).fetchone()[0])
                                     for s, t in edges)
    expected = nx.single_source_dijkstra_path_length(weighted, 0) if 0 in weighted else {0: 0.0}
    got = dict(graph.execute("SELECT nid, dist FROM node WHERE dist IS NOT NULL").fetchall())
    assert got == pytest.approx(expected)
