"""The public `semantics` namespace: the very objects of the package root, the reasoner facades and the std registry."""

import builtins
import importlib
import re as host_re
import subprocess
import sys
from pathlib import Path

import pytest

import veldra_duckdb as vd
import veldra_duckdb.semantics as sem

STD_SUBMODULES = [
    "aggregates", "alglib", "bitstring", "blob", "constraints", "datetime", "enum_module", "geometry", "json", "list",
    "map", "math", "numbers", "paths", "re", "regex", "strings", "struct", "system", "union",
]

REASONER_FACADES = [
    ("graph", ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]),
    ("predictive", ["GNN", "PropertyTransformer"]),
    ("prescriptive", [
        "Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo", "implies",
        "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
    ]),
]


def _star_import(module_name):
    namespace = {}
    exec(f"from {module_name} import *", namespace)
    namespace.pop("__builtins__")
    return namespace


def test_public_names_are_the_root_names_then_the_submodules():
    assert len(sem.__all__) == 135 and len(set(sem.__all__)) == 135
    assert sem.__all__ == [*vd.__all__, "inspect", "reasoners", "std"]
    assert sem.__all__[0] == "Parameter"
    assert sem.__all__ is not vd.__all__ and sem._core_all is vd.__all__


def test_every_root_name_is_the_very_object():
    for name in vd.__all__:
        assert getattr(sem, name) is getattr(vd, name), name
    for name in ("TROPICAL", "Semiring", "Model", "union", "sum", "path"):
        assert getattr(sem, name) is getattr(vd, name)
    # the free function `union` is not the std module of the same name
    assert sem.union is vd.union and sem.std.union is vd.std.union and sem.union is not sem.std.union


def test_star_import_binds_the_135_names_and_hides_builtins():
    namespace = _star_import("veldra_duckdb.semantics")
    assert sorted(namespace) == sorted(sem.__all__)
    for name in ("sum", "min", "max", "hash"):
        assert namespace[name] is getattr(vd, name) and namespace[name] is not getattr(builtins, name)
    assert namespace["inspect"] is importlib.import_module("veldra_duckdb.semantics.inspect")
    assert namespace["reasoners"] is sem.reasoners and namespace["std"] is sem.std


@pytest.mark.parametrize("facade, names", REASONER_FACADES, ids=[facade for facade, _ in REASONER_FACADES])
def test_reasoner_facade_binds_exactly_its_names(facade, names):
    module = importlib.import_module(f"veldra_duckdb.semantics.reasoners.{facade}")
    source = importlib.import_module(f"veldra_duckdb.reasoners.{facade}")
    assert getattr(sem.reasoners, facade) is module
    assert not hasattr(module, "__all__")
    namespace = _star_import(module.__name__)
    assert sorted(namespace) == sorted(names)
    for name in names:
        assert namespace[name] is getattr(source, name), name


def test_reasoners_package_has_its_three_facades_only():
    assert not hasattr(sem.reasoners, "__all__")
    assert sorted(_star_import("veldra_duckdb.semantics.reasoners")) == ["graph", "predictive", "prescriptive"]


def test_std_repeats_the_std_names_in_a_new_list():
    assert sem.std.__all__ == vd.std.__all__ and sem.std.__all__ is not vd.std.__all__
    for name in vd.std.__all__:
        assert getattr(sem.std, name) is getattr(vd.std, name), name
    assert sem.std.list is sem.std.list_module is vd.std.list


@pytest.mark.parametrize("name", STD_SUBMODULES)
def test_every_std_module_is_registered_under_the_facade(name):
    module = importlib.import_module(f"veldra_duckdb.std.{name}")
    assert sys.modules[f"veldra_duckdb.semantics.std.{name}"] is module
    assert getattr(sem.std, name) is module
    assert importlib.import_module(f"veldra_duckdb.semantics.std.{name}") is module


def test_registry_holds_only_std_modules():
    prefix = "veldra_duckdb.semantics.std."
    registered = {key[len(prefix):]: module for key, module in sys.modules.items() if key.startswith(prefix)}
    assert set(STD_SUBMODULES) <= set(registered)
    for name, module in registered.items():
        assert module is importlib.import_module(f"veldra_duckdb.std.{name}"), name


def test_std_re_is_the_libraries_own_module():
    assert sem.std.re is vd.std.re and sem.std.re is not host_re
    assert sem.std.re.findall is vd.std.regex.findall


def test_dotted_imports_resolve_in_a_fresh_process():
    code = (
        "import veldra_duckdb.semantics.std.strings as strings\n"
        "import veldra_duckdb.std\n"
        "from veldra_duckdb.semantics.std.re import findall\n"
        "from veldra_duckdb.semantics.reasoners.prescriptive import special_ordered_set_type_1\n"
        "import veldra_duckdb.reasoners.prescriptive as prescriptive\n"
        "assert strings is veldra_duckdb.std.strings\n"
        "assert findall is veldra_duckdb.std.regex.findall\n"
        "assert special_ordered_set_type_1 is prescriptive.special_ordered_set_type_1\n"
        "print('ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(Path(vd.__file__).parents[1]))
    assert result.stdout.strip() == "ok", result.stderr


def test_the_predictive_names_bind_without_loading_torch_until_an_estimator_is_made():
    code = (
        "import sys\n"
        "from veldra_duckdb.semantics.reasoners.predictive import GNN, PropertyTransformer\n"
        "from veldra_duckdb.semantics import reasoners\n"
        "assert reasoners.predictive.GNN is GNN and GNN.__name__ == 'GNN'\n"
        "PropertyTransformer()\n"
        "print(sorted(name for name in ('torch', 'torch_geometric', 'onnxruntime') if name in sys.modules))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            cwd=str(Path(vd.__file__).parents[1]))
    assert result.stdout.strip().splitlines()[-1] == "[]", result.stderr
