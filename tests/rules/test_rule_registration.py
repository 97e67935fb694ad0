"""Which rules the engine holds and under which names (the same after every catalog resync, those the incremental-view
bridge keeps left out), and the statement "SELECT vesk_evaluate_datalog_rules();" run through a model's connection,
however it is spelt: it evaluates every rule (building kept views afresh) and answers a status, or raises and writes
nothing."""

import duckdb
import pytest

from rules_support import rows
from veldra_duckdb import JoinTable
from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

CALL = "SELECT vesk_evaluate_datalog_rules();"


def _graph(model, bridged, negated=True):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship("{Concept:Node} links to {Concept:Node}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship("{Concept:Node} reaches {Concept:Node}", mapped_to=JoinTable("reach", "src", "dst"))
    node.miss = model.Relationship("{Concept:Node} misses {Concept:Node}", mapped_to=JoinTable("miss", "src", "dst"))
    model.define(*[node.new(nid=k) for k in range(1, 5)])
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    if negated:
        model.where(a, b, not_(node.reach(a, b))).define(node.miss(a, b))
    else:  # a plain read leaves the closure to the bridge when it is on
        model.where(node.reach(a, b), a.nid == 1).define(node.miss(a, b))
    return node


def _engine_rule_names(model):
    return {r[0] for r in model.con._con.execute("SELECT DISTINCT rule_name FROM vesk_datalog_dependencies()").fetchall()}


def _names(rules):
    return {f"rule_{id(rule)}" for rule in rules}


@pytest.mark.parametrize("bridged, kept_aside", [(False, 0), (True, 2)])
def test_rules_keep_their_names_across_resyncs_and_bridged_rules_stay_with_the_bridge(model, bridged, kept_aside):
    _graph(model, bridged, negated=False)
    model.flush_and_evaluate()
    expected = _names(model.datalog_rules[kept_aside:])
    assert _engine_rule_names(model) == expected
    for _ in range(2):
        model.con.execute("SELECT vesk_clear_catalog();")
        sync_catalog_to_cpp(model, force=True)
        assert _engine_rule_names(model) == expected
    assert rows(model, "SELECT * FROM reach") == [(1, 2), (1, 3), (2, 3)]
    assert rows(model, "SELECT * FROM miss") == [(1, 2), (1, 3)]


def test_the_evaluation_call_evaluates_every_rule_and_answers_a_status(model):
    _graph(model, False)
    assert model.con.execute(CALL).fetchall() == [("evaluated 3 rules",)]
    model.con._con.execute("INSERT INTO edge VALUES (3, 4)")  # past the connection's write tracking
    assert model.con.execute("select  vesk_evaluate_datalog_rules ( )").fetchall() == [("evaluated 3 rules",)]
    assert rows(model, "SELECT * FROM reach") == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    assert len(rows(model, "SELECT * FROM miss")) == 16 - 6


@pytest.mark.parametrize(
    ("spelling", "params", "column"),
    [
        (CALL, ([],), "vesk_evaluate_datalog_rules"),
        ("SELECT vesk_evaluate_datalog_rules() AS s", (), "s"),
        ('SELECT vesk_evaluate_datalog_rules() "Status"', (), "Status"),
        ("SELECT 1; SELECT vesk_evaluate_datalog_rules();", (), "vesk_evaluate_datalog_rules"),
    ],
    ids=["empty parameter list", "alias", "quoted alias", "in a script"],
)
@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
def test_every_spelling_of_the_evaluation_call_evaluates_every_rule(model, spelling, params, column, bridged):
    _graph(model, bridged, negated=False)
    model.flush_and_evaluate()
    model.con._con.execute("INSERT INTO edge VALUES (3, 4)")  # past the connection's write tracking
    result = model.con.execute(spelling, *params)
    assert [d[0] for d in result.description] == [column]
    assert result.fetchall() == [("evaluated 3 rules",)]
    assert rows(model, "SELECT * FROM reach") == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]


def test_the_evaluation_call_evaluates_with_automatic_evaluation_off(model):
    _graph(model, False)
    model.auto_evaluate_rules = False
    assert rows(model, "SELECT * FROM reach") == []
    assert model.con.execute(CALL).fetchall() == [("evaluated 3 rules",)]
    assert rows(model, "SELECT * FROM reach") == [(1, 2), (1, 3), (2, 3)]
    assert model.auto_evaluate_rules is False


def test_a_failing_evaluation_call_raises_and_writes_nothing(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in range(1, 4)])
    model.con.execute("INSERT INTO edge VALUES (1, 2, 1.0), (2, 3, -1.0)")
    a, b = node.ref(), node.ref()
    s = Float.ref("s")
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
    with pytest.raises(ValueError, match="^Monotonicity violation: Tropical semiring requires non-negative weights"):
        model.con.execute(CALL)
    assert model.con._con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL").fetchone() == (0,)


def test_the_call_outside_a_model_says_nothing_was_evaluated():
    from pathlib import Path

    extension = Path(__file__).resolve().parents[2] / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    try:
        con.execute(f"LOAD '{extension}'")
        with pytest.raises(duckdb.Error, match="belongs to no model, so no rule was evaluated"):
            con.execute(CALL).fetchall()
        assert con.execute("SELECT count(*) FROM vesk_evaluate_datalog_rules()").fetchone() == (0,)
    finally:
        con.close()


@pytest.mark.parametrize("name, text", [
    ("BOOLEAN", "[24,boolean,OR,[6,AND,weight][5,zero_literal,FALSE][5,p_stable,0][5,absorptive,1]]"),
    ("TROPICAL", "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1]"
                 "[5,absorptive,0]]"),
    ("VITERBI", "[24,viterbi,MAX,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"),
    ("SPANNING", "[24,spanning,MAX,[6,LEAST,weight][5,zero_literal,%27-Infinity%27%3A%3ADOUBLE][5,p_stable,1]"
                 "[5,absorptive,1]]"),
    ("COUNTING", "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]"),
    ("REAL", "[24,real,SUM,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"),
    ("FUZZY", "[24,fuzzy,MAX,[6,MIN,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,1]]"),
])
def test_semiring_nodes_of_the_built_ins(name, text):
    from veldra_duckdb.compiler import datalog_semiring
    from veldra_duckdb.compiler.datalog_catalog_sync import semiring_node

    assert semiring_node(getattr(datalog_semiring, name)) == text


def test_a_rule_ast_ends_with_its_body_then_its_semiring(model):
    from veldra_duckdb.compiler.datalog_catalog_sync import rule_ast, semiring_node
    from veldra_duckdb.compiler.datalog_semiring import TROPICAL

    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    a, b = node.ref(), node.ref()
    s = Float.ref("s")
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
    model.flush_and_evaluate()
    seed, step = (rule_ast(rule) for rule in model.datalog_rules)
    assert step.startswith(f"[22,rule_{id(model.datalog_rules[1])},,") and step.endswith(semiring_node(TROPICAL) + "]")
    assert seed.endswith(semiring_node(TROPICAL) + "]")  # the head member carries the semiring for every rule
    assert _engine_rule_names(model) == _names(model.datalog_rules)


def test_a_rule_the_engine_refuses_to_register_is_told_by_a_warning_and_evaluated_all_the_same(model, monkeypatch):
    from veldra_duckdb.compiler import datalog_catalog_sync

    _graph(model, False, negated=False)
    refused = model.datalog_rules[1]
    shaped = datalog_catalog_sync.rule_ast
    monkeypatch.setattr(datalog_catalog_sync, "rule_ast",
                        lambda rule: "[22,broken,,[7,,]]" if rule is refused else shaped(rule))
    with pytest.warns(RuntimeWarning, match=r"The rule where\(.*\)\.define\(.*reach.*\) could not be registered "
                                            r"with the engine.*malformed"):
        assert rows(model, "SELECT * FROM reach") == [(1, 2), (1, 3), (2, 3)]
    assert _engine_rule_names(model) == _names(model.datalog_rules) - _names([refused])


def test_a_flag_rule_is_left_to_the_library_without_a_warning(model):
    import warnings

    node = _graph(model, False, negated=False)
    node.linked = model.Relationship("{Concept:Node} is linked")
    a, b = node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.linked(a))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert rows(model, "SELECT nid, linked FROM node") == [(1, True), (2, True), (3, False), (4, False)]
    assert [str(w.message) for w in caught if "registered" in str(w.message)] == []
