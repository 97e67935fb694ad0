"""The dependency installer hands uv the indexes, wheel folders and constraints that pip is configured with."""

import importlib.machinery
import importlib.util
from pathlib import Path

import pytest

_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install_requirements"


@pytest.fixture(scope="module")
def installer():
    loader = importlib.machinery.SourceFileLoader("install_requirements", str(_SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# What `pip config list` prints: files' and the environment's settings, the later of one name winning.
_LISTING = """global.cert='/etc/ssl/certs/ca-certificates.crt'
global.constraint='/etc/xdg/pip/constraints.txt'
global.extra-index-url='file:///opt/pypi/simple file:///opt/pypi-more/simple'
global.find-links='/opt/wheels'
:env:.find-links='/opt/wheels /srv/wheels'
:env:.default-timeout='180'
"""


def test_pip_settings_become_the_same_uv_options(installer):
    settings = installer.parse_pip_config(_LISTING)
    assert settings["find-links"] == "/opt/wheels /srv/wheels"
    assert installer.uv_options(settings) == [
        "--index-strategy", "unsafe-best-match",
        "--find-links", "/opt/wheels", "--find-links", "/srv/wheels",
        "--extra-index-url", "file:///opt/pypi/simple", "--extra-index-url", "file:///opt/pypi-more/simple",
        "--constraint", "/etc/xdg/pip/constraints.txt",
    ]


@pytest.mark.parametrize(
    ("listing", "expected_tail"),
    [
        ("", []),
        ("global.index-url='https://mirror.example/simple'\nglobal.no-index='true'\n",
         ["--index-url", "https://mirror.example/simple", "--no-index"]),
        ("global.no-index='false'\n", []),
    ],
)
def test_index_settings(installer, listing, expected_tail):
    assert installer.uv_options(installer.parse_pip_config(listing)) == ["--index-strategy", "unsafe-best-match",
                                                                          *expected_tail]


def test_unknown_extra_is_refused_before_anything_is_written(installer, tmp_path):
    target = tmp_path / "requirements.txt"
    with pytest.raises(SystemExit, match="Unknown extra"):
        installer.main(["install_requirements", str(target), "dev,nosuch"])
    assert not target.exists()
