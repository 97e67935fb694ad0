"""The `ask` command line: exit statuses, the output formats, and standard output holding the answer alone."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from veldra_duckdb.nlq.cli import _print_table, _resolve, main

APP = "tests.nlq.nlq_cli_app"
ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_json_answer_alone_on_standard_output(capsys, monkeypatch):
    monkeypatch.chdir(ROOT)
    assert main(["ask", "Who?", "--model", f"{APP}:model", "--generate-fn", f"{APP}:generate", "--show-code"]) == 0
    out, err = capsys.readouterr()
    assert json.loads(out) == [{"name": "Ann"}, {"name": "Bob"}]
    assert "# attempts: 1" in err and "building the model" not in out


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["--model", "nomodule"], 2, "error: could not resolve --model 'nomodule': expected 'module:attribute', got 'nomodule'"),
        (["--model", f"{APP}:missing"], 2, f"module '{APP}' has no attribute 'missing'"),
        (["--model", f"{APP}:model", "--generate-fn", f"{APP}:generate", "--corpus", "c.json"], 2,
         "error: --corpus-base-dir is required when --corpus is given"),
        (["--model", f"{APP}:model", "--generate-fn", f"{APP}:generate", "--db-path", "x.duckdb"], 2,
         "error: --rebuild-model-fn is required when --db-path is given"),
        (["--model", f"{APP}:model", "--generate-fn", f"{APP}:generate_bad", "--max-retries", "0"], 1,
         "--- last generated code ---\nresult = nosuch"),
    ],
)
def test_errors(capsys, monkeypatch, args, status, message):
    monkeypatch.chdir(ROOT)
    assert main(["ask", "q", *args]) == status
    out, err = capsys.readouterr()
    assert message in err and out == ""


def test_usage_errors_exit_before_anything_resolves():
    with pytest.raises(SystemExit) as raised:
        main(["ask", "q"])
    assert raised.value.code == 2


def test_resolve_splits_at_the_last_colon():
    with pytest.raises(ValueError, match="could not import module 'a.b:c'"):
        _resolve("a.b:c:d")


def test_isolated_answer_alone_on_standard_output(capfd, monkeypatch, shop_file):
    """The child's own output (its engine's load line) once came first on standard output; the database path is
    relative to the caller's directory."""
    monkeypatch.chdir(os.path.dirname(shop_file))
    monkeypatch.syspath_prepend(str(ROOT))
    capfd.readouterr()  # what making the database file printed
    status = main(["ask", "Who?", "--model", f"{APP}:model", "--generate-fn", f"{APP}:generate",
                   "--db-path", os.path.basename(shop_file), "--rebuild-model-fn", "tests.nlq.nlq_model:rebuild"])
    out, err = capfd.readouterr()
    assert status == 0, err
    assert json.loads(out) == [{"name": "Ann"}, {"name": "Bob"}], (out, err)


def _control_text(chooser):
    return "".join(chooser.choice("ab \\\n\r\t\b\f\x00\x07\x1b[2J\x1f") for _ in range(chooser.randrange(12)))


@pytest.mark.parametrize("seed", range(10))
def test_table_cells_escape_control_characters_as_json_does(capsys, seed):
    import random

    chooser = random.Random(seed)
    key = _control_text(chooser) or "k"
    rows = [{key: _control_text(chooser)} for _ in range(3)]
    _print_table(rows)
    shown = [json.dumps(text)[1:-1] for text in [key] + [row[key] for row in rows]]
    width = max(len(text) for text in shown)
    lines = capsys.readouterr().out.split("\n")[:-1]
    assert lines == [shown[0].ljust(width), "-" * width] + [text.ljust(width) for text in shown[1:]]


def test_table_escapes_what_json_leaves_alone(capsys):
    _print_table([{"a": "del\x7f c1\x9b bidi\u202e line\u2028 é"}])
    assert capsys.readouterr().out.split("\n")[2] == "del\\u007f c1\\u009b bidi\\u202e line\\u2028 é"


def test_table(capsys):
    _print_table([{"a": 1, "bb": None}, {"a": 22}])
    assert capsys.readouterr().out.split("\n") == ["a   bb  ", "--  ----", "1   None", "22      ", ""]
    _print_table([])
    assert capsys.readouterr().out == "(no rows)\n"


def test_run_as_a_program():
    done = subprocess.run(
        [sys.executable, "-m", "veldra_duckdb.nlq", "ask", "Who?", "--model", f"{APP}:model",
         "--generate-fn", f"{APP}:generate", "--format", "table"],
        capture_output=True, text=True, cwd=ROOT, env={"PYTHONPATH": str(ROOT / "src"), "PATH": "/usr/bin:/bin"},
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:4] == ["name", "----", "Ann ", "Bob "]


def _direct(path, sql):
    import duckdb

    with duckdb.connect(path, read_only=True) as connection:
        cursor = connection.execute(sql)
        names = [column[0] for column in cursor.description]
        return [dict(zip(names, row)) for row in cursor.fetchall()]


# (question, the answer as DuckDB gives it for the same question, and as table rows)
ANSWER_SHAPES = [
    ("How many items?", lambda path: _direct(path, "SELECT count(*) AS n FROM item")[0]["n"],
     lambda answer: [{"result": answer}]),
    ("What is item 2?", lambda path: _direct(path, "SELECT id, big, share, label FROM item WHERE id = 2")[0],
     lambda answer: [answer]),
    ("Which bigs, by id?", lambda path: [row["big"] for row in _direct(path, "SELECT big FROM item ORDER BY id")],
     lambda answer: [{"value": value} for value in answer]),
    ("Which bigs, by id and parity?",
     lambda path: {(row["id"], row["p"]): row["big"] for row in _direct(path, "SELECT id, id % 2 AS p, big FROM item ORDER BY id")},
     lambda answer: [{"key": key, "value": value} for key, value in answer.items()]),
    ("Which bigs, by label and evenness?",
     lambda path: {(row["label"], row["id"] % 2 == 0): row["big"]
                   for row in _direct(path, "SELECT id, label, big FROM item ORDER BY id")},
     lambda answer: [{"key": key, "value": value} for key, value in answer.items()]),
    ("Every item?", lambda path: _direct(path, "SELECT id, big, share, label FROM item ORDER BY id"),
     lambda answer: answer),
    ("Every item, as a frame?", lambda path: _direct(path, "SELECT id, big, share, label FROM item ORDER BY id"),
     lambda answer: answer),
]


def _strict_json(text):
    def refuse(word):
        raise ValueError(f"{word} is not JSON")

    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("output", ["json", "table"])
@pytest.mark.parametrize("road", ["in-process", "isolated"])
@pytest.mark.parametrize(("question", "direct", "as_rows"), ANSWER_SHAPES, ids=[row[0] for row in ANSWER_SHAPES])
def test_every_answer_shape_prints_like_the_same_query_run_directly(capfd, monkeypatch, gaps_file, question,
                                                                     direct, as_rows, road, output):
    monkeypatch.chdir(ROOT)
    isolation = ["--db-path", gaps_file, "--rebuild-model-fn", "tests.nlq.nlq_model:rebuild_gaps"]
    capfd.readouterr()
    status = main(["ask", question, "--model", f"{APP}:gaps", "--generate-fn", f"{APP}:generate_shape",
                   "--format", output, *(isolation if road == "isolated" else [])])
    out, err = capfd.readouterr()
    assert status == 0, err
    expected = direct(gaps_file)
    if output == "table":
        _print_table(as_rows(expected))
        assert out == capfd.readouterr().out
    elif question.endswith("as a frame?"):
        assert isinstance(_strict_json(out), str)  # a data frame is written as its text
    elif isinstance(expected, dict) and not all(isinstance(key, str) for key in expected):
        assert _strict_json(out) == {str(key): value for key, value in expected.items()}
    else:
        assert _strict_json(out) == expected
