"""Cost of settling rules after writes, against the same work written directly in DuckDB SQL, in one run.

Run: .venv/bin/python benchmarks/rule_settling.py
A university: students, courses and enrolments, each student's total credits kept by an aggregate rule over the
enrolments. The cases:
- a one-row UPDATE of a table no rule reads, and of a column no rule reads, against the same UPDATE in plain DuckDB;
- a one-row UPDATE of what the rule reads, then a read of the totals, against the UPDATE and the totals recomputed
  by hand into a table;
- a bank transfer inside a transaction (two UPDATEs of balances a rule sums per customer), then a read of the
  totals, against the same statements and the sums recomputed by hand;
- the same total written with a path (`sum(e.course.credits)`) and with a reference (`sum(c.credits)` with
  `e.course == c`), each settled after a one-row change of credits.

Recorded in one run each on the shared development container (eight builds and test runs beside it, so single
figures move by 2-3x between runs), before and after rules settled by what the writes changed:
    case                                      size        before    after
    UPDATE of a table no rule reads           10000 enr    50.7x     6.3x
    UPDATE of a table no rule reads           55000 enr   102.5x     7.0x
    UPDATE of a column no rule reads          10000 enr    53.1x     0.6x
    UPDATE of a column no rule reads          55000 enr   108.1x     2.5x
    UPDATE of what the rule reads, read       55000 enr     6.4x    28.2x   (the same one evaluation; noise)
    transfer in a transaction, read             400 acc    16.1x     9.3x   (two evaluations, now one)
    sum over a path / over a reference         3000 enr      -      10.0x   (unchanged: the path sum is not mended)
What remains of a write no rule reads is the connection's own following of a statement, not a rule evaluation.
"""

from __future__ import annotations

import duckdb

from harness import Ratio, median_seconds, print_table

from veldra_duckdb import Integer, select
from veldra_duckdb import sum as vsum
from veldra_duckdb.model import Model

_TOTALS_SQL = ("SELECT s.sid, sum(c.credits) FROM student s JOIN enrolment e ON e.sid = s.sid "
               "JOIN course c ON c.cid = e.cid GROUP BY s.sid")


def _link_table(model, member: str) -> str:
    """The link table of the relationship a concept's attribute `member` holds."""
    return next(row[0] for row in model.con.execute("SHOW TABLES").fetchall()
                if row[0].startswith("rel_") and f"_{member}_" in row[0])


def _university(students: int, courses: int, enrolments: int, path: bool = False):
    model = Model()
    student = model.Concept("Student", identify_by={"sid": Integer})
    course = model.Concept("Course", identify_by={"cid": Integer})
    enrolment = model.Concept("Enrolment", identify_by={"eid": Integer})
    tag = model.Concept("Tag", identify_by={"tid": Integer})
    tag.label = model.Property(f"{tag} has {Integer:label}")
    course.credits = model.Property(f"{course} has {Integer:credits}")
    student.age = model.Property(f"{student} has {Integer:age}")
    student.total = model.Property(f"{student} has {Integer:total}")
    enrolment.student = model.Relationship(f"{enrolment} of {student}")
    enrolment.course = model.Relationship(f"{enrolment} in {course}")
    model.con.execute(f"INSERT INTO student (sid, age) SELECT range, 20 FROM range({students})")
    model.con.execute(f"INSERT INTO course (cid, credits) SELECT range, 1 + range % 5 FROM range({courses})")
    model.con.execute("INSERT INTO tag SELECT range, 0 FROM range(100)")
    model.con.execute(f"INSERT INTO enrolment SELECT range FROM range({enrolments})")
    of, into = _link_table(model, "student"), _link_table(model, "course")
    model.con.execute(f"INSERT INTO {of} SELECT range, range % {students} FROM range({enrolments})")
    model.con.execute(f"INSERT INTO {into} SELECT range, (range * 7) % {courses} FROM range({enrolments})")
    e = enrolment.ref()
    if path:
        model.define(student.total(vsum(e.course.credits).per(student).where(e.student(student))))
    else:
        c = course.ref()
        model.define(student.total(vsum(c.credits).per(student).where(e.student(student), e.course(c))))
    derived = model.con.execute("SELECT sum(total) FROM student").fetchone()[0]
    assert derived == model.con.execute(f"SELECT sum(c.credits) FROM {into} i JOIN course c ON c.cid = i.target_id"
                                        ).fetchone()[0]
    return model, student


def _plain(students: int, courses: int, enrolments: int):
    con = duckdb.connect()
    con.execute(f"CREATE TABLE student AS SELECT range AS sid, 20 AS age, NULL::BIGINT AS total FROM range({students})")
    con.execute(f"CREATE TABLE course AS SELECT range AS cid, 1 + range % 5 AS credits FROM range({courses})")
    con.execute("CREATE TABLE tag AS SELECT range AS tid, 0 AS label FROM range(100)")
    con.execute(f"CREATE TABLE enrolment AS SELECT range AS eid, range % {students} AS sid, "
                f"(range * 7) % {courses} AS cid FROM range({enrolments})")
    return con


def _recompute(con):
    con.execute(f"UPDATE student SET total = t.total FROM ({_TOTALS_SQL}) t(sid, total) WHERE t.sid = student.sid")
    con.execute("SELECT sum(total) FROM student").fetchall()


def _unread_writes(size: tuple) -> list:
    model, _student = _university(*size)
    con = _plain(*size)
    rows = []
    counter = iter(range(10 ** 9))
    for case, statement in (("UPDATE of a table no rule reads", "UPDATE tag SET label = ? WHERE tid = 3"),
                            ("UPDATE of a column no rule reads", "UPDATE student SET age = ? WHERE sid = 3")):
        ours = median_seconds(lambda s=statement: (model.con.execute(s, [next(counter)]),
                                                   model.con.execute("SELECT 1").fetchall()), repeats=9)
        plain = median_seconds(lambda s=statement: (con.execute(s, [next(counter)]),
                                                    con.execute("SELECT 1").fetchall()), repeats=9)
        rows.append(Ratio("rule_settling", case, f"{size[2]} enr", ours, plain))
    ours = median_seconds(lambda: (model.con.execute("UPDATE course SET credits = ? WHERE cid = 3",
                                                     [1 + next(counter) % 5]),
                                   model.con.execute("SELECT sum(total) FROM student").fetchall()), repeats=5)
    plain = median_seconds(lambda: (con.execute("UPDATE course SET credits = ? WHERE cid = 3",
                                                [1 + next(counter) % 5]), _recompute(con)), repeats=5)
    rows.append(Ratio("rule_settling", "UPDATE of what the rule reads, read", f"{size[2]} enr", ours, plain))
    model.con.close()
    con.close()
    return rows


def _bank(accounts: int) -> list:
    model = Model()
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    account = model.Concept("Account", identify_by={"aid": Integer})
    account.balance = model.Property(f"{account} has {Integer:balance}")
    customer.wealth = model.Property(f"{customer} has {Integer:wealth}")
    account.owner = model.Relationship(f"{account} owned by {customer}")
    model.con.execute(f"INSERT INTO customer (cid) SELECT range FROM range({accounts // 4})")
    model.con.execute(f"INSERT INTO account SELECT range, 1000 FROM range({accounts})")
    owned = _link_table(model, "owner")
    model.con.execute(f"INSERT INTO {owned} SELECT range, range % {accounts // 4} FROM range({accounts})")
    a = account.ref()
    model.define(customer.wealth(vsum(a.balance).per(customer).where(a.owner(customer))))
    select(customer.cid, customer.wealth).to_df()
    assert model.con.execute("SELECT sum(wealth) FROM customer").fetchone()[0] == 1000 * accounts
    con = duckdb.connect()
    con.execute(f"CREATE TABLE customer AS SELECT range AS cid, NULL::BIGINT AS wealth FROM range({accounts // 4})")
    con.execute(f"CREATE TABLE account AS SELECT range AS aid, 1000 AS balance, range % {accounts // 4} AS cid "
                f"FROM range({accounts})")

    def transfer(connection, recompute):
        connection.execute("BEGIN TRANSACTION")
        connection.execute("UPDATE account SET balance = balance - 10 WHERE aid = 1")
        connection.execute("UPDATE account SET balance = balance + 10 WHERE aid = 2")
        recompute()
        connection.execute("SELECT sum(wealth) FROM customer").fetchall()
        connection.execute("COMMIT")

    def by_hand():
        con.execute("UPDATE customer SET wealth = t.w FROM (SELECT cid, sum(balance) AS w FROM account GROUP BY cid) t "
                    "WHERE t.cid = customer.cid")

    ours = median_seconds(lambda: transfer(model.con, lambda: None), repeats=5)
    plain = median_seconds(lambda: transfer(con, by_hand), repeats=5)
    model.con.close()
    con.close()
    return [Ratio("rule_settling", "transfer in a transaction, read", f"{accounts} acc", ours, plain)]


def _path_against_reference(size: tuple) -> list:
    rows = []
    times = {}
    for path in (False, True):
        model, _student = _university(*size, path=path)
        counter = iter(range(10 ** 9))
        times[path] = median_seconds(lambda: (model.con.execute("UPDATE course SET credits = ? WHERE cid = 3",
                                                                [1 + next(counter) % 5]),
                                              model.con.execute("SELECT sum(total) FROM student").fetchall()),
                                     repeats=3)
        model.con.close()
    rows.append(Ratio("rule_settling", "sum over a path / over a reference", f"{size[2]} enr", times[True],
                      times[False]))
    return rows


def measure() -> list:
    rows = []
    for size in ((1000, 100, 10000), (3000, 200, 55000)):
        rows.extend(_unread_writes(size))
    rows.extend(_path_against_reference((500, 50, 3000)))
    rows.extend(_bank(400))
    return rows


if __name__ == "__main__":
    print_table(measure())
