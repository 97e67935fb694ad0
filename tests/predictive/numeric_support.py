"""Five readings with numeric features and NULLs of each kind, and the echoing engine stand-in installed."""

from __future__ import annotations

from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer, String

from quantile_standin import install_echo

# id, b, a, y: ids 4 and 5 unlabelled; a is NULL on a labelled row, b only on labelled row 2 and unlabelled row 4.
READINGS = "(1, 1.0, NULL, 10), (2, NULL, 2, 20), (3, 3.0, 3, 30), (4, NULL, 4, NULL), (5, 5.0, NULL, NULL)"


def readings(tmp_path, key="id", text_feature=False):
    model = Model("readings")
    reading = model.Concept("Reading", identify_by={key: Integer})
    reading.b = model.Property(f"{reading} has {Float:b}")
    reading.a = model.Property(f"{reading} has {Integer:a}")
    reading.y = model.Property(f"{reading} has {Float:y}")
    if text_feature:
        reading.note = model.Property(f"{reading} has {String:note}")
    model.con.execute(f"INSERT INTO reading ({key}, b, a, y) VALUES {READINGS}")
    install_echo(model)
    path = tmp_path / "it's $x$ model.onnx"
    path.write_bytes(b"")
    return model, reading, str(path)
