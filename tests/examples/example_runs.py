"""Running a script of examples/ as a user does, and reading the tables it prints."""

import importlib.util
import re
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


class Printed:
    """What an example printed, cut into sections: a title line, then the lines up to the next blank line."""

    def __init__(self, text):
        self.text = text
        self.sections = []
        for block in re.split(r"\n\s*\n", text):
            lines = [line.strip() for line in block.strip("\n").splitlines()]
            if len(lines) > 0:
                self.sections.append((lines[0], lines[1:]))

    def body(self, title, occurrence=0):
        """The lines under the `occurrence`-th section titled `title`."""
        bodies = [lines for heading, lines in self.sections if heading == title]
        assert len(bodies) > occurrence, f"no section {title!r} in:\n{self.text}"
        return bodies[occurrence]

    def table(self, title, occurrence=0):
        """The rows of the table under `title`, each a tuple of its cells (texts), header left out."""
        lines = self.body(title, occurrence)
        assert len(lines) >= 1, f"section {title!r} holds no table"
        width = len(lines[0].split())
        rows = [tuple(line.split()) for line in lines[1:]]
        assert all(len(row) == width for row in rows), lines
        return rows

    def header(self, title, occurrence=0):
        return tuple(self.body(title, occurrence)[0].split())


def load(name):
    """The example's module, imported from its file under a name of its own."""
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(name, capsys, monkeypatch):
    """Run the example's `main()` as `python examples/<name>.py` would; returns its module and what it printed.

    A silent example fails here: every example prints its results.
    """
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    module = load(name)
    capsys.readouterr()
    module.main()
    printed = Printed(capsys.readouterr().out)
    assert len(printed.sections) >= 2, f"examples/{name}.py printed nothing of its own:\n{printed.text}"
    return module, printed


def numbers(rows, *columns):
    """The rows with the cells at `columns` read as numbers."""
    return [tuple(float(cell) if position in columns else cell for position, cell in enumerate(row)) for row in rows]
