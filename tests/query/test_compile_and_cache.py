"""Deep copies, the canonical plan-cache key, the plan-cache entry writer and the compile driver."""

import pytest

from query_road_support import fake_serialize
from veldra_duckdb import semantic_helpers as sh
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.compiler.alias_canon import _walk, canonical_plan_cache_key
from veldra_duckdb.compiler.ast_clone import clone_expression, clone_query
from veldra_duckdb.compiler.main import _strip_postprocess_only_columns, compile_query
from veldra_duckdb.expression import AliasedExpression, ExistsExpression, FunctionCallExpression
from veldra_duckdb.parameter import Parameter
from veldra_duckdb.query import QueryColumnReference, _plan_cache_entry


def _adults(model, limit=30, alias=None):
    person = model._concepts["Person"].ref(alias)
    return model.where(person.age > limit).select(person.name)


def test_clone_shares_schema_and_keeps_shared_nodes_shared(model):
    person = model._concepts["Person"].ref().optional()
    query = model.where(person.age > 1).select(person.name, person)
    query._graph_ctes = {"cte": "SELECT 1"}
    before = model.ref_counter
    copy = clone_query(query)
    assert copy.alias == f"query_{before + 1}" and copy.model is model
    copied_ref = copy.projections[1]
    assert copied_ref is not person and copied_ref.is_optional is True and str(copied_ref.alias) == str(person.alias)
    assert copy.filters[0].left.__dict__["concept_ref"] is copied_ref
    assert copy._graph_ctes == query._graph_ctes and copy._graph_ctes is not query._graph_ctes
    assert not hasattr(copy, "is_contradiction") and getattr(copy, "grouping", None) is None
    copy.filters.append(1)
    assert len(query.filters) == 1


def test_clone_expression_rows():
    from veldra_duckdb.query import Query

    literal_tuple = (Parameter("a"), Parameter("b"))
    call = FunctionCallExpression("f", [Parameter("p"), [Parameter("q")], literal_tuple])
    copy = clone_expression(call)
    assert copy.args[0] is not call.args[0] and copy.args[0].name == "p"
    assert isinstance(copy.args[1], list) and copy.args[1][0] is not call.args[1][0]
    assert copy.args[2] is literal_tuple
    exists = ExistsExpression(AggregateExpression("COUNT", None), negate=True)
    copied = clone_expression(exists)
    assert copied.left is copied._agg and copied.op == "==" and copied.right == 0
    for passed in ("text", 3, [1], None):
        assert clone_expression(passed) is passed


def test_column_references_share_one_query_copy(model):
    query = _adults(model)
    refs = [QueryColumnReference(query, 0), QueryColumnReference(query, 1)]
    memo = {}
    copies = [clone_expression(ref, memo) for ref in refs]
    assert copies[0].query is copies[1].query and copies[0].query is not query


def test_rebuilt_queries_share_a_key_and_literals_keep_them_apart(model):
    first, rebuilt, other = _adults(model), _adults(model), _adults(model, limit=31)
    key = canonical_plan_cache_key(first, fake_serialize)
    assert key.startswith("c\x00") and "__veskck0" in key
    assert canonical_plan_cache_key(rebuilt, fake_serialize) == key
    assert canonical_plan_cache_key(other, fake_serialize) != key
    assert str(first.filters[0].left.__dict__["concept_ref"].alias).startswith("Person_")


def test_user_aliases_give_the_raw_key_and_aliases_come_back(model):
    query = _adults(model, alias="p")
    assert canonical_plan_cache_key(query, fake_serialize) == "r\x00" + fake_serialize(query)
    auto = _adults(model)
    ref = auto.projections[0].__dict__["concept_ref"]
    held = ref.__dict__["alias"]

    def failing(node):
        raise RuntimeError("serializer broke")

    with pytest.raises(RuntimeError, match="serializer broke"):
        canonical_plan_cache_key(auto, failing)
    assert ref.__dict__["alias"] is held and held.ref_obj is ref


def test_unions_are_named_by_digest_and_rebuilds_share_the_key(model):
    def build():
        inner = sh.union(_adults(model), _adults(model, limit=5))
        return inner, model.where(sh.union(inner, _adults(model))[0] == "Ann").select(inner[0])

    inner, query = build()
    key = canonical_plan_cache_key(query, fake_serialize)
    body, *signatures = key[2:].split("\x00")
    assert len(signatures) == 2 and "__veskcku" in body and "union_" not in key
    assert inner.alias.startswith("union_")
    assert canonical_plan_cache_key(build()[1], fake_serialize) == key


def test_walk_collects_traversals_under_skipped_attributes(model):
    class PathTraversal:
        pass

    PathTraversal.__module__ = "veldra_duckdb.path"
    traversal = PathTraversal()
    holder = AliasedExpression(None, "x")
    holder.traversal = traversal
    found = []
    _walk([holder, holder], set(), [], [], found)
    assert found == [traversal]


def test_plan_cache_entry_merges_or_drops(model):
    query = _adults(model)
    cache = model._plan_cache
    cache["k"] = {"compiled_sql": "SELECT 2"}
    entry = _plan_cache_entry(query, "k", "SELECT 1")
    assert entry is cache["k"] and entry == {
        "compiled_sql": "SELECT 2", "sql": "SELECT 1", "is_contradiction": False, "_graph_ctes": {},
        "is_unsolvable": False,
    }
    assert cache.charged_bytes == 256 + 1 + 12 + 8 + 3 + 8 + 16 + 11 + 13
    dropped = _plan_cache_entry(query, "k", "SELECT 1", rested_on_asserted_key=True)
    assert "k" not in cache and list(dropped) == ["sql", "is_contradiction", "_graph_ctes", "is_unsolvable"]


def test_compile_query_caches_and_carries_flags(model, road):
    road.engine_sql = "SELECT name FROM person"
    road.contradiction = True
    query = _adults(model)
    assert compile_query(query) == "SELECT name FROM person"
    assert query.is_contradiction is True
    road.statements.clear()
    rebuilt = _adults(model)
    assert compile_query(rebuilt) == "SELECT name FROM person"
    assert road.statements == [] and rebuilt.is_contradiction is True
    assert compile_query(rebuilt, for_sql_text=True) == "SELECT name FROM person"
    assert len(road.compiles()) == 1


def test_compile_query_refuses_an_empty_engine_answer(model, road):
    road.engine_sql = ""
    with pytest.raises(ValueError, match="AST compilation failed"):
        compile_query(_adults(model))


def test_to_df_after_compile_shares_one_entry(model, road):
    road.engine_sql = "SELECT name FROM person WHERE age > 30"
    query = _adults(model)
    compile_query(query)
    query.to_df()
    (entry,) = model._plan_cache.values()
    assert set(entry) >= {"sql", "compiled_sql"}


@pytest.mark.parametrize(
    ("alias", "expr_is_aggregate", "kept"),
    [
        ("__sort_key_0", False, False),
        ("__group_key_12", False, False),
        ("__sort_key_0", True, True),
        ("__sort_key_", False, True),
        ("__Sort_key_1", False, True),
        ("__sort_key_1x", False, True),
        (None, False, True),
    ],
)
def test_sql_text_mode_strips_only_plain_hidden_keys(model, alias, expr_is_aggregate, kept):
    person = model._concepts["Person"].ref()
    expr = AggregateExpression("COUNT", person) if expr_is_aggregate else person.age
    query = model.where().select(person.name, AliasedExpression(expr, alias))
    _strip_postprocess_only_columns(query)
    assert len(query.projections) == (2 if kept else 1)


def test_union_runs_through_compile_query(model, road):
    road.engine_sql = "SELECT name FROM person WHERE age IS NOT NULL ORDER BY name"
    union = sh.union(_adults(model), _adults(model, limit=1))
    assert union.to_df()["name"].tolist() == ["Ann", "Cy"]
    assert union.to_sql() == road.engine_sql
    assert union.to_dict() == [{"name": "Ann"}, {"name": "Cy"}]


def test_set_operation_filter_with_a_count_is_counted_once(model, road):
    from veldra_duckdb.types import Integer

    age = Integer.ref()
    person = model._concepts["Person"].ref()
    road.engine_sql = f"SELECT age AS {age.var_name} FROM person WHERE age IS NOT NULL"
    members = sh.union(model.where(person.age == age), model.where(person.age == age))
    counted = model.where(members).select(AggregateExpression("COUNT", age)).to_df()
    assert counted.to_dict("list") == {"count_val": [2]}
    with pytest.raises(NotImplementedError, match="only supported for a single count"):
        model.where(members).select(AggregateExpression("MIN", age)).to_df()
