"""An interrupt (what Ctrl-C in a notebook sends) ends the user's call at once on every road, and nothing re-runs."""

import threading

import duckdb
import pytest

from veldra_duckdb import count, where
from veldra_duckdb.types import Integer

from reliability_helpers import record_statements

_PEOPLE = 100_000  # a cross product of this many people takes many seconds to scan
_SLOW_SQL = "SELECT count(*) FROM range(3000000000) AS t(i) WHERE hash(i) % 1000003 = 7"
_SLOW_MARKS = ("7777777", "3000000000", "_split_key_")
_FIRST_INTERRUPT_AFTER = 0.5  # seconds; the interrupts go on until the call ends
_INTERRUPT_EVERY = 0.2


def _interrupted(model, call):
    """Run ``call`` while another thread keeps interrupting the model's connection; return what ended it."""
    finished = threading.Event()

    def interrupt():
        if finished.wait(_FIRST_INTERRUPT_AFTER):
            return
        while not finished.is_set():
            model.con.interrupt()
            finished.wait(_INTERRUPT_EVERY)

    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    try:
        call()
    except (duckdb.InterruptException, KeyboardInterrupt) as stop:
        return type(stop)
    except Exception as other:  # shown by the assertion
        return other
    finally:
        finished.set()
        interrupter.join()
    return None


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.score = model.Property(f"{person} has {Integer:score}")
    model.con.execute("SELECT 1").fetchall()
    model.con.execute(f"INSERT INTO person (id, age) SELECT i, i % 97 FROM range({_PEOPLE}) AS t(i)")
    return person


def _slow_condition(p, q):
    return p.age * q.id + q.age * p.id == 7777777


def _scan(model, person):
    p, q = person.ref(), person.ref()
    where(_slow_condition(p, q)).select(count(p)).to_df()


def _record_road(model, person):
    model.use_cpp_compiler = False
    p, q = person.ref(), person.ref()
    where(_slow_condition(p, q)).select(count(p)).to_df()


def _exec_sql(model, person):
    model.exec_sql(_SLOW_SQL)


def _exec_sql_raising(model, person):
    model.exec_sql(_SLOW_SQL, raise_on_error=True)


def _split(model, person):
    p, q, r = person.ref(), person.ref(), person.ref()
    where(p.age == r.age, q.id > r.id).select(r.id, count(p).per(r), count(q).per(r)).to_df()


def _rule_settling(model, person):
    # Settling runs before the next statement; here it applies one deliberately slow rule, once.
    def settle():
        del model.flush_and_evaluate
        model._evaluating_datalog = True
        try:
            model.con.execute(f"UPDATE person SET score = ({_SLOW_SQL})")
        finally:
            model._evaluating_datalog = False

    model.flush_and_evaluate = settle
    model.con.execute("SELECT 1").fetchall()


def _procedure(model, person):
    with model.procedure() as procedure:
        procedure.raw_sql(f"CREATE TABLE slow AS {_SLOW_SQL}")


@pytest.mark.parametrize(
    "road", [_scan, _record_road, _exec_sql, _exec_sql_raising, _split, _rule_settling, _procedure],
    ids=["scan", "record road", "exec_sql", "exec_sql raising", "split", "rule settling", "procedure"],
)
def test_an_interrupt_ends_the_call(model, people, road):
    slow_runs = record_statements(
        model, lambda text: any(mark in text for mark in _SLOW_MARKS) and "vesk_compile_ast" not in text
    )
    assert _interrupted(model, lambda: road(model, people)) is duckdb.InterruptException
    texts = [text for text, _ in slow_runs]
    assert len(texts) >= 1
    # nothing ran again: neither the same statement nor one of them inside another wrapping
    for i, text in enumerate(texts):
        assert not any(text in other for other in texts[i + 1:] + texts[:i]), texts
    assert model.con.execute("SELECT count(*) FROM person").fetchone() == (_PEOPLE,)



# Checks a foreign key over a million rows while another thread interrupts the call as soon as the engine reports
# the check running (and only then); prints how the call ended, whether the interrupt was asked, and what a second,
# undisturbed call answers.
_INTERRUPTED_KEY_CHECK = """
import json, threading, time
import duckdb
from veldra_duckdb import Model

model = Model()
model.con.execute("CREATE TABLE parent(id BIGINT PRIMARY KEY)")
model.con.execute("INSERT INTO parent SELECT range FROM range(1000000)")
model.con.execute("CREATE TABLE child AS SELECT range AS pid FROM range(1000000) ORDER BY hash(range)")
raw = model.con.__dict__["_con"]
caller = raw.execute("SELECT vesk_connection_id()").fetchone()[0]
finished, reached = threading.Event(), []

def interrupt_once_running():
    cursor = raw.cursor()
    while not finished.is_set() and not reached:
        asked = cursor.execute("SELECT vesk_interrupt_native_runs(?, ?)", [caller, time.monotonic_ns()])
        if asked.fetchone()[0] > 0:
            raw.interrupt()
            reached.append(True)

interrupter = threading.Thread(target=interrupt_once_running)
interrupter.start()
register = "SELECT vesk_register_fk('child', 'pid', 'parent', 'id')"
try:
    ended = repr(model.con.execute(register).fetchall())
except duckdb.Error as error:
    ended = type(error).__name__
finished.set()
interrupter.join()
print(json.dumps([ended, reached, repr(model.con.execute(register).fetchall())]))
"""


def test_an_interrupt_stops_the_engines_own_statement_of_the_call():
    """A foreign key is checked on a connection of the engine's own, which DuckDB's interrupt of the caller does not
    reach: the engine interrupts that statement as well, so the call ends interrupted without registering the key."""
    import json

    from reliability_helpers import run_capped_child

    done = run_capped_child(_INTERRUPTED_KEY_CHECK, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == ["InterruptException", [True], "[(True,)]"]
