"""Internal helpers that other modules, tests and readers name: each resolves in the module that holds it."""

import importlib

import numpy as np
import pytest

_PACKAGE = "veldra_duckdb."

_NAMES = [
    ("std.aggregates", "_raise_window_where_unsupported"),
    ("proxy", "_BARE_FROM_RE"),
    ("compiler.datalog_compiler", "_narrow_to_affected_rules"),
    ("compiler.datalog_compiler", "_affected_rule_names"),
    ("compiler.datalog_compiler", "_physical_relation_key"),
    ("compiler.datalog_magic", "_grow_magic_set"),
    ("compiler.datalog_magic", "_magic_directions_for"),
    ("compiler.datalog_magic", "_relationship_call_endpoints"),
    ("compiler.datalog_magic", "_head_concept_refs"),
    ("compiler.datalog_magic", "_equality_edge_growth_specs"),
    ("compiler.datalog_magic", "_identity_col_name"),
    ("compiler.datalog_magic", "_col_name"),
    ("compiler.datalog_fivm_bridge", "_sync_boolean_relationship_bridge"),
    ("compiler.datalog_fivm_bridge", "_rule_head_aliases"),
    ("compiler.datalog_fivm_bridge", "_referenced_base_relations"),
    ("compiler.datalog_fivm_bridge", "_sync_weighted_property_bridge"),
    ("reasoners.predictive.predictive_logic", "HAS_TORCH"),
    ("reasoners.predictive.predictive_logic", "_compile"),
    ("reasoners.predictive.predictive_logic", "_to_values"),
    ("reasoners.predictive.predictive_logic", "_wrap"),
    ("reasoners.predictive.predictive_logic_numpy", "_Node"),
    ("reasoners.predictive.predictive_logic_numpy", "_Probs"),
    ("reasoners.predictive.predictive_logic_numpy", "_Const"),
    ("reasoners.predictive.predictive_logic_numpy", "_Not"),
    ("reasoners.predictive.predictive_logic_numpy", "_Ones"),
    ("reasoners.predictive.predictive_logic_numpy", "_Binary"),
]


@pytest.mark.parametrize(("module", "name"), _NAMES, ids=[f"{m}.{n}" for m, n in _NAMES])
def test_the_name_resolves_in_its_module(module, name):
    assert hasattr(importlib.import_module(_PACKAGE + module), name)


def test_the_window_refusal_takes_no_arguments():
    from veldra_duckdb.std.aggregates import _raise_window_where_unsupported

    with pytest.raises(NotImplementedError, match=r"window-broadcast aggregate's \.where\(\.\.\.\) isn't supported"):
        _raise_window_where_unsupported()


@pytest.mark.parametrize(
    ("op", "field", "expected"),
    [
        ("&", "_mask", [1.0, 0.0]),
        ("|", "_mask", [0.0, 1.0]),
        ("implies", "_mask", [0.0, 1.0]),
        ("==", "_sign", [-1.0, 1.0]),
        ("!=", "_sign", [-1.0, 1.0]),
    ],
)
def test_a_connective_keeps_its_mask_or_sign_from_the_last_forward(op, field, expected):
    from veldra_duckdb.reasoners.predictive.predictive_logic_numpy import _Binary, _Const, _Node, _Probs

    node = _Binary(op, _Probs(), _Const([0.9, 0.05]))
    assert isinstance(node, _Node) and (node._mask, node._sign) == (None, None)
    node.forward(np.array([0.3, 0.9], dtype=np.float32))
    assert getattr(node, field).tolist() == expected
