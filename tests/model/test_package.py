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


def test_public_names_are_unique_and_bound():
    assert len(vd.__all__) == len(set(vd.__all__))
    assert all(hasattr(vd, name) for name in vd.__all__)
    assert vd.__all__[:3] == ["Parameter", "Model", "Concept"]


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
        "def refuse(*a, **k): raise AssertionError('connect called at import')\n"
        "duckdb.connect = refuse\n"
        "import veldra_duckdb\n"
        "from veldra_duckdb import *\n"
        "print('ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(Path(vd.__file__).parents[1]))
    assert result.stdout.strip() == "ok", result.stderr
