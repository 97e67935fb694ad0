import subprocess
import sys
import threading
from pathlib import Path

import pytest

import veldra_duckdb as vd


def test_aliases_are_the_same_objects():
    assert vd.Int is vd.Integer and vd.Int64 is vd.Integer and vd.Bool is vd.Boolean


def test_decimal_is_a_sized_number():
    role = vd.Decimal(38, 4)
    assert (role.name, role.sql_type) == ("Number.size(38,4)", "DECIMAL(38,4)")


def test_function_names_win_over_submodules():
    assert callable(vd.path) and vd.path.__doc__ == "Global path pattern helper using the active model context."
    assert callable(vd.concept_union) and not isinstance(vd.concept_union, type(sys))


_LEADING_NAMES = (
    "Parameter Model Concept concept_union Property ForeignKey JoinTable Relationship Float Integer Int Int64 Bool "
    "data New rank_asc rank_desc Decimal String Boolean Date DateTime Number Any select where define require not_ "
    "not_sql union concat intersect except_ alias distinct strings math datetime aggregates alglib regex numbers "
    "constraints list_module struct_module json_module blob_module bitstring_module map_module union_module "
    "geometry_module enum_module system_module Catalog per Graph path Semiring TROPICAL VITERBI SPANNING COUNTING REAL "
    "least greatest log10 log2 md5 sha256 fivm_bulk_load"
).split()
_AGGREGATE_NAMES = (
    "count exists not_exists sum min max avg product stddev_samp string_join desc asc rank dense_rank percent_rank "
    "cume_dist row_number first_value last_value nth_value top bottom top_distinct bottom_distinct limit order_by "
    "cumsum_asc cummax_asc cummin_asc sum_over avg_over min_over max_over count_over lag lead grouping grouping_id "
    "median mode entropy stddev_pop var_pop var_samp approx_count_distinct"
).split()
_NUMBER_NAMES = (
    "hash cast try_cast parse_uuid uuid_to_string parse_float parse_int64 parse_int128 decimal parse_decimal "
    "precision scale digits_to_bits size is_number parse"
).split()
_ALL_NAMES = _LEADING_NAMES + _AGGREGATE_NAMES + _NUMBER_NAMES


def test_public_name_list_is_complete_and_ordered():
    assert (len(_LEADING_NAMES), len(_ALL_NAMES), len(set(_ALL_NAMES))) == (71, 132, 132)
    # every public name is listed, in the fixed order, bound on the package, and nothing else is listed
    assert vd.__all__ == _ALL_NAMES
    assert all(hasattr(vd, name) for name in _ALL_NAMES)
    for core in ("Model", "Concept", "Relationship", "JoinTable", "Decimal", "Int", "Catalog", "path", "fivm_bulk_load"):
        assert core in vd.__all__
    assert not any(name in vd.__all__ for name in ("_aggregates_module", "_numbers_module"))


def test_semirings_are_the_compiler_objects():
    from veldra_duckdb.compiler import datalog_semiring

    for name in ("Semiring", "TROPICAL", "VITERBI", "SPANNING", "COUNTING", "REAL"):
        assert getattr(vd, name) is getattr(datalog_semiring, name)
    assert isinstance(vd.TROPICAL, vd.Semiring)


def test_path_follows_the_active_model_of_the_thread(model, monkeypatch):
    from veldra_duckdb.model import Model

    second = Model(require_extension=False)
    monkeypatch.setattr(second, "path", lambda *args: ("second", args), raising=False)
    assert vd.path("a", "b", "c") == ("second", ("a", "b", "c"))

    errors = []
    thread = threading.Thread(target=lambda: errors.append(pytest.raises(ValueError, vd.path, "a")))
    thread.start()
    thread.join()
    assert "No active Model defined. Initialize a Model first." in str(errors[0].value)


def test_import_opens_no_database():
    code = (
        "import duckdb\n"
        "def refuse(*a, **k): raise AssertionError('database touched at import')\n"
        "for entry in ('connect', 'default_connection', 'execute', 'sql', 'query'):\n"
        "    setattr(duckdb, entry, refuse)\n"
        "import veldra_duckdb\n"
        "from veldra_duckdb import *\n"
        "from veldra_duckdb.semantics import *\n"
        "from veldra_duckdb.query import get_active_model\n"
        "try:\n"
        "    get_active_model()\n"
        "except ValueError:\n"
        "    print('ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(Path(vd.__file__).parents[1]))
    assert result.stdout.strip() == "ok", result.stderr
