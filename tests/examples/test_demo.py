"""The demo of `make demo` runs on an in-memory database and prints the rows its queries mean."""

import importlib.util
from pathlib import Path


def test_demo_prints_the_query_results(capsys, monkeypatch):
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    path = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    spec = importlib.util.spec_from_file_location("demo", path)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.main()
    lines = [" ".join(line.split()) for line in capsys.readouterr().out.splitlines()]
    for expected in ["Bob 45", "Fay Globex", "Acme 3 57000.0", "Globex 3 54000.0", "Dee 75000.0 6250.000000"]:
        assert expected in lines
