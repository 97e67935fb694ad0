import threading

import duckdb
import pytest

from conftest import constraints

_SETTINGS = [
    ("enable_vesk_join", True, "false", False),
    ("vesk_no_asserted_key_elimination", False, "true", True),
    ("vesk_onnxruntime_override_path", "", "'/opt/ort/libonnxruntime.so'", "/opt/ort/libonnxruntime.so"),
]


@pytest.mark.parametrize("name, default, literal, changed", _SETTINGS, ids=[s[0] for s in _SETTINGS])
def test_settings_exist_with_defaults_and_can_be_set(con, name, default, literal, changed):
    assert con.execute(f"SELECT current_setting('{name}')").fetchone()[0] == default
    con.execute(f"SET {name} = {literal}")
    assert con.execute(f"SELECT current_setting('{name}')").fetchone()[0] == changed


def _register(con, name):
    con.execute("SELECT vesk_register_constraint(?, ?);", [name, "SELECT 1"]).fetchall()


def test_cursors_of_one_database_share_the_catalog(con):
    cursor = con.cursor()
    _register(cursor, "from_cursor")
    assert constraints(con) == {"from_cursor": "SELECT 1"}
    cursor.execute("SELECT vesk_clear_catalog();").fetchall()
    assert constraints(con) == {}


def test_connections_to_one_file_share_the_catalog_and_databases_do_not(connect, tmp_path):
    path = str(tmp_path / "shared.db")
    first = connect(path)
    second = connect(path)
    other = connect()
    _register(first, "on_file")
    assert constraints(second) == {"on_file": "SELECT 1"}
    assert constraints(other) == {}


def test_catalog_works_on_a_read_only_database(connect, tmp_path):
    path = str(tmp_path / "ro.db")
    duckdb.connect(path).close()
    con = connect(path, read_only=True)
    _register(con, "read_only")
    assert constraints(con) == {"read_only": "SELECT 1"}
    con.execute("SELECT vesk_register_concept('A', 'a', 'id', '');").fetchall()


def test_foreign_key_check_works_from_several_threads(connect):
    con = connect()
    con.execute("CREATE TABLE parent(id INTEGER PRIMARY KEY)")
    con.execute("CREATE TABLE child(pid INTEGER)")
    con.execute("INSERT INTO parent SELECT range FROM range(100)")
    con.execute("INSERT INTO child SELECT range % 100 FROM range(1000)")
    errors = []

    def _work():
        cursor = con.cursor()
        try:
            for _ in range(20):
                cursor.execute("SELECT vesk_register_fk('child', 'pid', 'parent', 'id');").fetchall()
        except Exception as error:  # noqa: BLE001 - collected for the assertion below
            errors.append(error)
        finally:
            cursor.close()

    workers = [threading.Thread(target=_work) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
