"""The README's Python: its short example runs and prints what the README shows, and the lines each road's section
offers to copy are lines of that road's example, which test_examples.py runs."""

import re
from pathlib import Path

from example_runs import EXAMPLES

README = (Path(__file__).resolve().parents[2] / "README.md").read_text()


def _blocks(text, language):
    return re.findall(rf"```{language}\n(.*?)```", text, re.DOTALL)


def _section(heading):
    start = README.index(heading)
    end = README.find("\n## ", start + len(heading))
    return README[start:] if end == -1 else README[start:end]


def _road_sections():
    """Each road's section: the example file it names and its text."""
    roads = _section("## One example per road")
    parts = re.split(r"\n### [^\n]*`examples/(\w+)\.py`\n", roads)
    return dict(zip(parts[1::2], parts[2::2]))


def test_the_short_example_prints_what_the_readme_shows(capsys, monkeypatch):
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    short = _section("## A short example")
    (code,), (shown,) = _blocks(short, "python"), _blocks(short, "text")
    exec(compile(code, "README.md", "exec"), {})
    printed = [line for line in capsys.readouterr().out.splitlines() if not line.startswith("LOADED VESK FROM")]
    assert [line.split() for line in printed] == [line.split() for line in shown.splitlines()]


def test_every_road_section_shows_lines_of_its_example():
    sections = _road_sections()
    assert set(sections) == {path.stem for path in EXAMPLES.glob("*.py")} - {"demo", "show"}
    for name, text in sections.items():
        lines = {line.strip() for line in (EXAMPLES / f"{name}.py").read_text().splitlines()}
        shown = [line.strip() for block in _blocks(text, "python") for line in block.splitlines() if line.strip()]
        assert len(shown) > 0, name
        assert [line for line in shown if line not in lines] == [], name
