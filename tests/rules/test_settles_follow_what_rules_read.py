"""Settles that pass over what no rule reads stay exact: random writes of tables and columns rules read and of ones
they do not, writes that read what rules derive (directly, through a view, through a table macro, in a subquery),
on every road (plain statements, a WITH clause, MERGE, executemany, cursors, transactions committed and rolled
back, the file reopened), views on and off. After every step what the model derives, and every row a write read
from derived data, equals a Python computation of the same totals on the same data."""

import random

import pytest

from veldra_duckdb import Integer, select
from veldra_duckdb import sum as vsum
from veldra_duckdb.model import Model

STUDENTS, COURSES = 6, 4


def _open(path, bridged, first):
    model = Model(db_path=str(path))
    model.enable_fivm_bridge = bridged
    student = model.Concept("Student", identify_by={"sid": Integer})
    course = model.Concept("Course", identify_by={"cid": Integer})
    enrolment = model.Concept("Enrolment", identify_by={"eid": Integer})
    course.credits = model.Property(f"{course} has {Integer:credits}")
    student.age = model.Property(f"{student} has {Integer:age}")
    student.total = model.Property(f"{student} has {Integer:total}")
    enrolment.student = model.Relationship(f"{enrolment} of {student}")
    enrolment.course = model.Relationship(f"{enrolment} in {course}")
    if first:
        model.con.execute("CREATE TABLE tag (tid INTEGER PRIMARY KEY, label INTEGER)")
        model.con.execute("CREATE TABLE log (k INTEGER, v BIGINT)")
        model.con.execute(f"INSERT INTO student (sid, age) SELECT range, 20 FROM range({STUDENTS})")
        model.con.execute(f"INSERT INTO course (cid, credits) SELECT range, 1 + range FROM range({COURSES})")
        model.con.execute("INSERT INTO tag SELECT range, 0 FROM range(5)")
        model.con.execute("CREATE VIEW totals_view AS SELECT sid, total FROM student")
        model.con.execute("CREATE MACRO total_of(s) AS TABLE SELECT total FROM student WHERE sid = s")
    e, c = enrolment.ref(), course.ref()
    model.define(student.total(vsum(c.credits).per(student).where(e.student(student), e.course(c))))
    return model, student


class _Data:
    """The model's data, kept in Python: the oracle of every total."""

    def __init__(self):
        self.credits = {k: 1 + k for k in range(COURSES)}
        self.links = {}  # enrolment -> [student, course or None]
        self.tags = {k: 0 for k in range(5)}
        self.log = []

    def total(self, sid):
        values = [self.credits[c] for s, c in self.links.values() if s == sid and c is not None]
        return sum(values) if len(values) > 0 else None

    def copy(self):
        other = _Data()
        other.credits, other.links = dict(self.credits), {k: list(v) for k, v in self.links.items()}
        other.tags, other.log = dict(self.tags), list(self.log)
        return other


def _link(model, member):
    return next(row[0] for row in model.con.execute("SHOW TABLES").fetchall()
                if row[0].startswith("rel_") and f"_{member}_" in row[0])


def _write(model, con, data, rng, step):
    """One random write through `con`, mirrored on `data`."""
    kind = rng.choice(["tag", "age", "derived", "credits", "merge", "cte", "enrol", "unlink", "direct", "view", "macro", "named",
                       "subquery", "many"])
    sid, cid, value = rng.randrange(STUDENTS), rng.randrange(COURSES), rng.randint(1, 9)
    if kind == "tag":
        con.execute("UPDATE tag SET label = ? WHERE tid = ?", [value, sid % 5])
        data.tags[sid % 5] = value
    elif kind == "age":
        con.execute("UPDATE student SET age = ? WHERE sid = ?", [value, sid])
    elif kind == "derived":
        con.execute("UPDATE student SET total = ?, age = ? WHERE sid = ?", [value, value, sid])
    elif kind == "credits":
        con.execute("UPDATE course SET credits = ? WHERE cid = ?", [value, cid])
        data.credits[cid] = value
    elif kind == "merge":
        con.execute("MERGE INTO course USING (SELECT ? AS cid, ? AS credits) s ON course.cid = s.cid "
                    "WHEN MATCHED THEN UPDATE SET credits = s.credits", [cid, value])
        data.credits[cid] = value
    elif kind == "cte":
        con.execute("WITH x AS (SELECT ? AS v) UPDATE course SET credits = (SELECT v FROM x) WHERE cid = ?",
                    [value, cid])
        data.credits[cid] = value
    elif kind == "enrol":
        eid = 1000 + step
        con.execute("INSERT INTO enrolment VALUES (?)", [eid])
        con.execute(f"INSERT INTO {_link(model, 'student')} VALUES (?, ?)", [eid, sid])
        con.execute(f"INSERT INTO {_link(model, 'course')} VALUES (?, ?)", [eid, cid])
        data.links[eid] = [sid, cid]
    elif kind == "unlink" and len(data.links) > 0:
        eid = rng.choice(sorted(data.links))
        con.execute(f"DELETE FROM {_link(model, 'course')} WHERE source_id = ?", [eid])
        data.links[eid][1] = None
    elif kind in ("direct", "view", "macro"):
        source = {"direct": "student WHERE sid = ?", "view": "totals_view WHERE sid = ?",
                  "macro": "total_of(?)"}[kind]
        con.execute(f"INSERT INTO log SELECT ?, total FROM {source}", [step, sid])
        data.log.append((step, data.total(sid)))
    elif kind == "named":
        con.execute("INSERT INTO log SELECT ?, total FROM query_table(?) WHERE sid = ?", [step, "student", sid])
        data.log.append((step, data.total(sid)))
    elif kind == "subquery":
        con.execute("UPDATE tag SET label = (SELECT coalesce(total, -1) FROM student WHERE sid = ?) WHERE tid = ?",
                    [sid, cid])
        total = data.total(sid)
        data.tags[cid] = -1 if total is None else total
    elif kind == "many":
        rows = [(rng.randint(1, 9), k) for k in rng.sample(range(5), 2)]
        con.executemany("UPDATE tag SET label = ? WHERE tid = ?", rows)
        data.tags.update({k: v for v, k in rows})


def _check(model, student, data):
    import pandas as pd

    frame = select(student.sid, student.total).to_df()
    derived = {int(row.sid): (None if pd.isna(row.total) else int(row.total)) for row in frame.itertuples(index=False)}
    assert derived == {sid: data.total(sid) for sid in range(STUDENTS)}
    assert sorted(model.con.execute("SELECT k, v FROM log").fetchall(), key=str) == sorted(data.log, key=str)
    assert dict(model.con.execute("SELECT tid, label FROM tag").fetchall()) == data.tags


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("seed", range(4))
def test_random_writes_leave_what_a_fresh_evaluation_derives(tmp_path, bridged, seed):
    rng = random.Random(seed)
    path = tmp_path / "university.duckdb"
    model, student = _open(path, bridged, True)
    data = _Data()
    try:
        for step in range(40):
            road = rng.choice(["plain", "plain", "transaction", "rollback", "cursor", "reopen"])
            if road == "reopen":
                model.con.close()
                model, student = _open(path, bridged, False)
            elif road == "cursor":
                cursor = model.con.cursor()
                _write(model, cursor, data, rng, step * 10)
                cursor.close()
            elif road in ("transaction", "rollback"):
                before = data.copy()
                model.con.execute("BEGIN TRANSACTION")
                for inner in range(rng.randint(1, 3)):
                    _write(model, model.con, data, rng, step * 10 + inner)
                if rng.random() < 0.3:
                    _check(model, student, data)  # a read inside the transaction settles there
                if road == "rollback":
                    model.con.execute("ROLLBACK")
                    data = before
                else:
                    model.con.execute("COMMIT")
            else:
                _write(model, model.con, data, rng, step * 10)
            if rng.random() < 0.5:
                _check(model, student, data)  # else the next writes find the rules still due
        _check(model, student, data)
    finally:
        model.con.close()


@pytest.mark.parametrize("in_transaction", [False, True])
@pytest.mark.parametrize("statement, parameters", [
    ("INSERT INTO log SELECT 1, total FROM student WHERE sid = 0", []),
    ("INSERT INTO log SELECT 1, total FROM totals_view WHERE sid = 0", []),
    ("INSERT INTO log SELECT 1, total FROM total_of(0)", []),
    ("INSERT INTO log SELECT 1, total FROM query_table(?) WHERE sid = 0", ["student"]),
    ("INSERT INTO log SELECT 1, s.total FROM (SELECT * FROM student) s WHERE s.sid = 0", []),
    ("INSERT INTO log SELECT 1, struct_extract(s, 'total') FROM student s WHERE s.sid = 0", []),
    ("INSERT INTO log SELECT 1, v FROM query(?)", ["SELECT total AS v FROM student WHERE sid = 0"]),
])
def test_a_write_reading_derived_data_reads_it_settled(tmp_path, statement, parameters, in_transaction):
    """After a change of what a rule reads, a statement that reads the derived value (however its text names it)
    reads the value a fresh evaluation gives."""
    model, _student = _open(tmp_path / "one.duckdb", False, True)
    try:
        model.con.execute("INSERT INTO enrolment VALUES (1)")
        model.con.execute(f"INSERT INTO {_link(model, 'student')} VALUES (1, 0)")
        model.con.execute(f"INSERT INTO {_link(model, 'course')} VALUES (1, 2)")
        assert model.con.execute("SELECT total FROM student WHERE sid = 0").fetchall() == [(3,)]
        if in_transaction:
            model.con.execute("BEGIN TRANSACTION")
        model.con.execute("UPDATE course SET credits = 40 WHERE cid = 2")
        model.con.execute("UPDATE tag SET label = 1 WHERE tid = 0")
        model.con.execute(statement, parameters)
        if in_transaction:
            model.con.execute("COMMIT")
        assert model.con.execute("SELECT k, v FROM log").fetchall() == [(1, 40)]
    finally:
        model.con.close()
