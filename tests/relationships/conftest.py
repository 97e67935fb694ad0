"""Fixtures of the relationship tests."""

import pytest

from rel_support import StandInModel


@pytest.fixture
def model():
    m = StandInModel()
    yield m
    m.con._con.close()
