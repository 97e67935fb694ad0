"""Settings of the whole test run."""

import os
from pathlib import Path

# Child interpreters the tests start import the package of this tree, not a copy installed in the environment,
# whatever helper starts them.
_SOURCE = str(Path(__file__).resolve().parents[1] / "src")
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_SOURCE, os.environ.get("PYTHONPATH")]))


def pytest_configure(config):
    # Every pytest-xdist worker opens its own databases, and DuckDB gives each database one thread per core: with a
    # worker per core that is cores x cores threads, and the tests' many small statements pay for the hand-offs
    # between them. Two threads per database keep the parallel plans under test.
    if os.environ.get("PYTEST_XDIST_WORKER") is not None:
        from veldra_duckdb import model

        model._DEFAULT_SETTINGS.setdefault("threads", 2)
