"""Fixtures for the catalog tests."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import duckdb
import pytest

from catalog_helpers import BUILT_ENGINE, FakeEngine


@pytest.fixture
def fake_engine():
    return FakeEngine()


@pytest.fixture
def engine_con(fake_engine):
    con = duckdb.connect()
    fake_engine.install(con)
    yield con
    con.close()


@pytest.fixture
def built_engine(tmp_path):
    """A private copy of the built engine, or skip when it has not been built."""
    if not BUILT_ENGINE.is_file():
        pytest.skip("the engine extension has not been built")
    copy = tmp_path / "engine" / "vesk.duckdb_extension"
    copy.parent.mkdir()
    shutil.copyfile(BUILT_ENGINE, copy)
    return copy


@pytest.fixture
def in_dir(monkeypatch):
    def enter(path):
        path = Path(path)
        path.mkdir(parents=True, exist_ok=True)
        monkeypatch.chdir(path)
        return Path(os.getcwd())
    return enter
