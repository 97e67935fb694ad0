"""Traversal variables, their stub concepts and renames, the accessors, and the regular-path-query objects."""

import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq
from veldra_duckdb.compiler.ast_serializer import serialize_node
from veldra_duckdb.compiler.traversal_canon import canonicalize_traversal_vars
from veldra_duckdb.path import (
    _PATH_STUB_PROPS, _RPQ_STUB_PROPS, PathTraversal, PathTraversalNodeAt, RepeatPattern, RpqPathResult,
)


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"pid": vd.Integer})
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    person.works = model.Relationship(f"{person} works with {person:colleague}")
    return person


def test_traversal_names_stubs_and_generation(model, people):
    u, v = people.ref("u"), people.ref("v")
    pattern = model.path(u, people.knows.repeat(1, 4), v)
    first, second = pattern.all_paths(), pattern.all_paths()
    assert (first._var_name, second._var_name) == ("path_var_q0", "path_var_q1")
    assert first.alias == first.concept._concept_name == "path_var_q0_tbl" and first.pattern is second.pattern
    assert list(first.concept.properties) == [name for name, _ in _PATH_STUB_PROPS]
    assert dict(first.concept.identify_by) == {"path_id": vd.String}
    result = model.rpq(1, people.knows).paths()
    assert result._var_name == "rpq_var_q0" and list(result.concept.properties)[-2:] == ["group", "rank"]
    assert model.__dict__["_traversal_var_gen"] == {"path_var": 2, "rpq_var": 1}
    # After a compile the names are reused and no concept is added.
    query = model.select(first.path_id, second.path_id)
    canonicalize_traversal_vars(query)
    concepts = len(model._concepts)
    again = pattern.all_paths()
    assert again._var_name == "path_var_q0" and len(model._concepts) == concepts


def test_a_taken_name_is_skipped_and_a_rename_follows_accessors(model, people):
    model.Concept("path_var_q0_tbl")
    u, v = people.ref("u"), people.ref("v")
    traversal = model.path(u, people.knows.repeat(2), v).all_paths()
    assert traversal._var_name == "path_var_q1"
    node_at, node_ref = traversal.nodes(3), people(traversal.nodes)
    assert node_ref is people(traversal.nodes) and repr(node_ref) == "path_var_q1_node"
    traversal._rebind_traversal_var("path_var_q0")  # held by a foreign concept: declined
    assert traversal._var_name == "path_var_q1"
    traversal._rebind_traversal_var("path_var_q5")
    assert (traversal.alias, repr(node_ref), repr(node_at)) == ("path_var_q5_tbl", "path_var_q5_node",
                                                                "path_var_q5_tbl.node_id")
    assert traversal.length.concept_ref is traversal and traversal.length.prop_obj is traversal.concept.properties["length"]
    assert serialize_node(node_at) == "[1,node_id,path_var_q5_tbl,[5,,3]]"
    assert serialize_node(traversal.nodes["index"]) == "[1,step,path_var_q5_tbl]"


@pytest.mark.parametrize(
    ("read", "key"),
    [
        (lambda t, r: t.nodes["step"], "step"),
        (lambda t, r: t.relationship_fields["fidx"], "fidx"),
        (lambda t, r: r.edges["labels"], "labels"),
    ],
)
def test_unknown_accessor_keys(model, people, read, key):
    traversal = model.path(people.knows.repeat(1)).all_paths()
    result = model.rpq(1, people.knows).paths()
    with pytest.raises(KeyError) as error:
        read(traversal, result)
    assert error.value.args == (key,)


def test_traversal_ref_is_refused_with_how_to_bind(model, people):
    traversal = model.path(people.knows.repeat(1)).all_paths()
    for holder in (PathTraversal, traversal):
        with pytest.raises(AttributeError, match=r"^PathTraversal\.ref\(\) does not exist") as error:
            holder.ref()
        assert str(error.value).count("\n") == 4


def test_pattern_algebra(people):
    knows, works = people.knows, people.works
    pattern = rpq.seq(knows, rpq.seq(works, knows), rpq.alt(knows, works))
    assert len(pattern.patterns) == 4 and len(rpq.alt(knows, rpq.alt(works, knows)).patterns) == 3
    assert (rpq.label(knows) | works).to_regex_string() == "(`knows`)|(`works`)"
    assert rpq.seq(rpq.label(knows), rpq.star(rpq.alt(knows, works))).to_regex_string() == (
        "(`knows`) . (((`knows`)|(`works`))*)")
    assert [rpq.repeat(knows, 0).to_regex_string(), rpq.repeat(knows, 3).to_regex_string(),
            rpq.repeat(knows, 1, 1).to_regex_string()] == ["(`knows`)*", "(`knows`){3,}", "(`knows`){1,1}"]
    two = rpq.seq(knows, rpq.label(knows, "k2"))
    assert two.collect_relationship_specs() == [("knows", "Person", "knows"), ("k2", "Person", "knows")]
    assert repr(rpq.plus(knows)) == "rpq.repeat(rpq.label('knows'), 1, None)" and repr(rpq.alt()) == "rpq.alt()"
    assert repr(RepeatPattern(knows, 1, 4)).endswith(".repeat(1, 4)")
    with pytest.raises(TypeError, match="^Cannot use str as an RPQ pattern operand$"):
        rpq.label(knows) | "works"


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        (dict(restrictor="trail"), ValueError, r"restrictor must be one of \['ACYCLIC', 'SIMPLE', 'TRAIL', 'WALK'\], got 'trail'"),
        (dict(selector=("SHORTEST", 3)), ValueError, r"selector must be one of \['ALL_SHORTEST', .*\], got 'SHORTEST'"),
        (dict(selector=("ANY",)), ValueError, r"tuple must have exactly 2 elements \(name, k\), got \('ANY',\)"),
        (dict(start=None), TypeError, "rpq start value None must be a literal scalar"),
        (dict(start=[1, "concept"]), TypeError, "a Concept must be the sole value"),
        (dict(start=5, start_where=True), ValueError, "start_where is only valid when start is a Concept"),
        (dict(start="concept", start_where="other"), ValueError, "must only reference start's own properties"),
    ],
)
def test_query_refusals(model, people, kwargs, error, message):
    args = dict(start=1, pattern=people.knows, selector="ANY_SHORTEST", restrictor="WALK", start_where=None)
    args.update(kwargs)
    if isinstance(args["start"], list):
        args["start"] = [people if item == "concept" else item for item in args["start"]]
    if args["start"] == "concept":
        args["start"] = people
    if args["start_where"] == "other":
        args["start_where"] = people.ref("p").pid == 1  # an alias of the start concept, not the concept itself
    with pytest.raises(error, match=message):
        rpq.RpqQuery(model, args["start"], args["pattern"], selector=args["selector"], restrictor=args["restrictor"],
                     start_where=args["start_where"])


def test_query_fields_and_selectors(model, people):
    query = model.rpq((1, 2), people.knows)
    assert (query.start_values, query.selector_name, query.k, query.restrictor) == ([1, 2], "ANY_SHORTEST", 0, "WALK")
    assert rpq._normalize_selector(rpq.Selector.SHORTEST_GROUPS(2)) == ("SHORTEST_K_GROUPS", 2)
    filtered = model.rpq(people, people.knows, start_where=people.pid == 1)
    assert (filtered.start_concept_name, filtered.start_pk_prop) == ("Person", "pid")
    first, second = query.paths(), query.all_paths()
    assert isinstance(first, RpqPathResult) and first._var_name != second._var_name
    assert rpq.RpqQuery.all_paths is rpq.RpqQuery.paths
