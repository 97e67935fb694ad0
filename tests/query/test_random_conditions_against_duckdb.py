"""Random conditions built with `|`, `not_` and `&` around every kind of test, and unions of such queries, each
against the same question in DuckDB's own SQL.

People have a name, an age and an active flag (each may be missing), work for a company (a foreign key, which may
be missing) and are members of clubs (a join table, many-to-many). A condition is drawn as a tree of `&`, `|` and
`not_` (of one condition or of several) over tests of a person: comparisons, Boolean library functions, a Boolean
member, paths through the company and through the clubs, a club variable of the condition's own
(`Person.member_of(p, c) & (c.size > k)`), membership in the distinct names of a union (`p.name == distinct(u[0])`)
or a comparison with the union's column (`p.name == u[0]`, `u[0] > p.age`), two columns of one union tested together
(`(u[0] == p.name) & (u[1] > k)`, `(u[0] == p.name) | (u[1] == p.age)`), and rows of a data frame
(`f.name == p.name`, `f.k > p.age`). The SQL is written here from the tree by these rules, not from the compiler's
output:

- a test that stands as a filter of its own (not under `|` or `not_`) reads a path, a club variable, a union's
  column or a frame's rows by joining the person's rows (one row per club, company, union or frame row reached);
  anywhere else the path, variable, union or frame is an EXISTS of that test alone, and a union's column compared
  for equality alone a membership test; a test that reads its union or frame only under its own `|` is an EXISTS
  wherever it stands;
- `not_(x == v)` holds where x is missing, and so does `not_(x.isin(values))`, the AND of the negated equalities of
  the values other than None; every other negated test is SQL's NOT;
- `not_` over `&` and `|` is the other connective over the negations (De Morgan);
- a union's set of names holds its present names.

Queries select the person's id and name, compared as bags; unions and concatenations of such queries, contradictory
members among them (`q.active == True, q.active == False`), compare as sets and bags. Random writes change the tables
between queries. Every query runs through `to_df()` and through the text of `to_sql()`.
"""

import itertools
from dataclasses import dataclass

import pandas as pd
import pytest

from club_schema import declare_clubs, rows
from veldra_duckdb import concat, distinct, not_, union, where
from veldra_duckdb.std import strings

_NAMES = ["ann", "bob", "cy", "dee", "abe", None]
_TITLES = ["a", "b", "chess", None]
_LABELS = ["acme", "bolt", None]
_PYTHON_OPS = {"==": lambda x, v: x == v, "!=": lambda x, v: x != v, ">": lambda x, v: x > v,
               "<=": lambda x, v: x <= v}
_SQL_OPS = {"==": "=", "!=": "<>", ">": ">", "<=": "<="}
_CALLS = {
    "startswith": (strings.startswith, "starts_with({x}, {p})", ["a", "b", "d"]),
    "endswith": (strings.endswith, "ends_with({x}, {p})", ["e", "n", "y"]),
    "like": (strings.like, "{x} LIKE {p}", ["%e%", "a%", "_o_"]),
    "regex_match": (strings.regex_match, "regexp_matches({x}, {p})", ["^[ab]", "e$", "n+"]),
    "contains": (strings.contains, "contains({x}, {p})", ["b", "n", "ee"]),
}
_fresh = itertools.count()


def _literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return str(value)


# -- the tests a condition is built of ------------------------------------------------------------------------------


@dataclass
class Compare:
    member: str
    op: str
    value: object

    def parts(self, t, p):
        return [_PYTHON_OPS[self.op](getattr(p, self.member), self.value)]

    def sql(self, a):
        return f"{a}.{self.member} {_SQL_OPS[self.op]} {_literal(self.value)}"

    def negated_sql(self, a):
        if self.op == "==":
            return f"({a}.{self.member} <> {_literal(self.value)} OR {a}.{self.member} IS NULL)"
        return f"NOT ({self.sql(a)})"

    def join(self, a):
        return None


@dataclass
class Among:
    """`p.<member>.isin(values)`, None among the values at times: an OR of equalities, the None one matching nothing."""

    member: str
    values: tuple

    def parts(self, t, p):
        return [getattr(p, self.member).isin(list(self.values))]

    def sql(self, a):
        return f"{a}.{self.member} IN ({', '.join(_literal(v) for v in self.values)})"

    def negated_sql(self, a):
        kept = [Compare(self.member, "==", v).negated_sql(a) for v in self.values if v is not None]
        return "(" + (" AND ".join(kept) if len(kept) > 0 else "TRUE") + ")"

    def join(self, a):
        return None


@dataclass
class Flag:
    def parts(self, t, p):
        return [p.active]

    def sql(self, a):
        return f"{a}.active"

    def negated_sql(self, a):
        return f"NOT {a}.active"

    def join(self, a):
        return None


@dataclass
class Call:
    name: str
    pattern: str

    def parts(self, t, p):
        return [_CALLS[self.name][0](p.name, self.pattern)]

    def sql(self, a):
        return _CALLS[self.name][1].format(x=f"{a}.name", p=_literal(self.pattern))

    def negated_sql(self, a):
        return f"NOT ({self.sql(a)})"

    def join(self, a):
        return None


@dataclass
class ClubTest:
    """`p.member_of.<field> <op> value` as a path, or through a club variable of the condition's own."""

    field: str
    op: str
    value: object
    variable: bool

    def parts(self, t, p):
        if self.variable:
            # Called on the concept: `p.member_of(c)` would make c the club of every later `p.member_of` path.
            c = t.club.ref()
            return [t.person.member_of(p, c), _PYTHON_OPS[self.op](getattr(c, self.field), self.value)]
        return [_PYTHON_OPS[self.op](getattr(p.member_of, self.field), self.value)]

    def _pieces(self, a):
        n = next(_fresh)
        source = f"membership m{n} JOIN club c{n} ON c{n}.cid = m{n}.club_id"
        return n, source, f"c{n}.{self.field} {_SQL_OPS[self.op]} {_literal(self.value)}"

    def sql(self, a):
        n, source, test = self._pieces(a)
        return f"EXISTS (SELECT 1 FROM {source} WHERE m{n}.person_id = {a}.id AND {test})"

    def negated_sql(self, a):
        return f"NOT {self.sql(a)}"

    def join(self, a):
        n, source, test = self._pieces(a)
        return f"JOIN membership m{n} ON m{n}.person_id = {a}.id JOIN club c{n} ON c{n}.cid = m{n}.club_id", test


@dataclass
class EmployerTest:
    value: object

    def parts(self, t, p):
        return [p.employer.label == self.value]

    def sql(self, a):
        n = next(_fresh)
        return (f"EXISTS (SELECT 1 FROM company co{n} WHERE co{n}.coid = {a}.employer_id "
                f"AND co{n}.label = {_literal(self.value)})")

    def negated_sql(self, a):
        return f"NOT {self.sql(a)}"

    def join(self, a):
        n = next(_fresh)
        return f"JOIN company co{n} ON co{n}.coid = {a}.employer_id", f"co{n}.label = {_literal(self.value)}"


@dataclass
class NameSet:
    """`p.name == distinct(u[0])`, u the names of people over an age and of active people; or `p.name == u[0]`,
    which as a filter of its own joins u's rows and elsewhere tests membership."""

    age: int
    all_rows: bool
    distinct: bool

    def parts(self, t, p):
        x, y = t.person.ref(), t.person.ref()
        combine = concat if self.all_rows else union
        names = combine(where(x.age > self.age).select(x.name), where(y.active == True).select(y.name))  # noqa: E712
        return [p.name == (distinct(names[0]) if self.distinct else names[0])]

    def _names(self, n):
        operator = "UNION ALL" if self.all_rows else "UNION"
        return (f"(SELECT x{n}.name AS v FROM person x{n} WHERE x{n}.age > {self.age} {operator} "
                f"SELECT y{n}.name FROM person y{n} WHERE y{n}.active = TRUE)")

    def sql(self, a):
        return f"{a}.name IN (SELECT v FROM {self._names(next(_fresh))} WHERE v IS NOT NULL)"

    def negated_sql(self, a):
        return f"({a}.name IS NULL OR NOT ({self.sql(a)}))"

    def join(self, a):
        if self.distinct:
            return None
        n = next(_fresh)
        return f"JOIN {self._names(n)} u{n} ON u{n}.v = {a}.name", "TRUE"


_AGES_SQL = "(SELECT x.age AS v FROM person x WHERE x.age > 2 UNION SELECT y.age FROM person y WHERE y.active)"
_PAIRS_SQL = ("(SELECT x.name AS n, x.age AS a FROM person x WHERE x.age > 2 UNION SELECT y.name, y.age FROM person y "
              "WHERE y.active)")


def _ages(t):
    x, y = t.person.ref(), t.person.ref()
    return union(where(x.age > 2).select(x.age), where(y.active == True).select(y.age))  # noqa: E712


def _pairs(t):
    x, y = t.person.ref(), t.person.ref()
    return union(where(x.age > 2).select(x.name, x.age), where(y.active == True).select(y.name, y.age))  # noqa: E712


class RowsTest:
    """A test over rows of a union or of the data frame: an EXISTS of such a row, or a join of the rows."""

    def sql(self, a):
        n = next(_fresh)
        return f"EXISTS (SELECT 1 FROM {self._from(n)} WHERE {self._test(f'r{n}', a)})"

    def negated_sql(self, a):
        return f"NOT {self.sql(a)}"

    def join(self, a):
        n = next(_fresh)
        return f"JOIN {self._from(n)} ON {self._test(f'r{n}', a)}", "TRUE"


@dataclass
class Rows(RowsTest):
    """A comparison with the rows of a union of ages (`u[0] > p.age`) or of the data frame (`f.name == p.name`,
    `f.k > p.age`)."""

    source: str
    column: str
    op: str

    def _test(self, r, a):
        member = "name" if self.column == "n" else "age"
        return f"{r}.{self.column} {_SQL_OPS[self.op]} {a}.{member}"

    def parts(self, t, p):
        member = p.name if self.column == "n" else p.age
        if self.source == "union":
            return [_PYTHON_OPS[self.op](_ages(t)[0], member)]
        frame = t.frame.ref()  # rows of their own, as a club variable is a reference of its own
        column = frame.name if self.column == "n" else frame.k
        return [_PYTHON_OPS[self.op](column, member)]

    def _from(self, n):
        return f"{_AGES_SQL} r{n}" if self.source == "union" else f"frame_rows r{n}"


@dataclass
class Pair(RowsTest):
    """Two columns of one union of (name, age) rows tested together: `(u[0] == p.name) & (u[1] > k)` (two filters
    of their own when they stand at the top), or `(u[0] == p.name) | (u[1] == p.age)`."""

    either: bool
    age: int

    def parts(self, t, p):
        u = _pairs(t)
        if self.either:
            return [(u[0] == p.name) | (u[1] == p.age)]
        return [u[0] == p.name, u[1] > self.age]

    def _test(self, r, a):
        if self.either:
            return f"({r}.n = {a}.name OR {r}.a = {a}.age)"
        return f"{r}.n = {a}.name AND {r}.a > {self.age}"

    def _from(self, n):
        return f"{_PAIRS_SQL} r{n}"

    def join(self, a):
        return None if self.either else super().join(a)


def _test(rng):
    kind = rng.choice(["age", "name", "active", "flag", "call", "club", "club", "employer", "set", "rows", "pair",
                       "among"])
    if kind == "among":
        member, pool = rng.choice([("name", _NAMES), ("age", [2, 4, 6, None])])
        return Among(member, tuple(rng.sample(pool, rng.randint(1, 3))))
    if kind == "rows":
        source = rng.choice(["union", "frame"])
        column = "n" if source == "frame" and rng.random() < 0.5 else ("v" if source == "union" else "k")
        return Rows(source, column, "==" if column == "n" else rng.choice([">", "<="]))
    if kind == "pair":
        return Pair(rng.random() < 0.5, rng.choice([2, 5]))
    if kind == "age":
        return Compare("age", rng.choice(list(_PYTHON_OPS)), rng.choice([2, 4, 6]))
    if kind == "name":
        return Compare("name", rng.choice(["==", "!="]), rng.choice(_NAMES[:-1]))
    if kind == "active":
        return Compare("active", "==", rng.choice([True, False]))
    if kind == "flag":
        return Flag()
    if kind == "call":
        name = rng.choice(list(_CALLS))
        return Call(name, rng.choice(_CALLS[name][2]))
    if kind == "club":
        if rng.random() < 0.5:
            return ClubTest("title", "==", rng.choice(_TITLES[:-1]), rng.random() < 0.5)
        return ClubTest("size", rng.choice([">", "<="]), rng.choice([1, 3]), rng.random() < 0.5)
    if kind == "employer":
        return EmployerTest(rng.choice(_LABELS[:-1]))
    return NameSet(rng.choice([3, 5]), rng.random() < 0.5, rng.random() < 0.6)


# -- conditions: trees of tests -------------------------------------------------------------------------------------


def _condition(rng, depth):
    """("test", t), ("and", [...]), ("or", [...]) or ("not", child, several): `not_` of one condition, or of the
    conditions of an "and" child given as several arguments."""
    if depth == 0 or rng.random() < 0.3:
        return ("test", _test(rng))
    kind = rng.choice(["and", "or", "not", "not"])
    if kind == "not":
        child = _condition(rng, depth - 1)
        return ("not", child, child[0] == "and" and rng.random() < 0.6)
    return (kind, [_condition(rng, depth - 1) for _ in range(rng.randint(2, 3))])


def _conjuncts(tree, t, p):
    """The modelling nodes of ``tree`` as conditions to be and-ed: a club variable's test is two of them."""
    if tree[0] == "test":
        return tree[1].parts(t, p)
    if tree[0] == "and":
        return [node for child in tree[1] for node in _conjuncts(child, t, p)]
    return [_node(tree, t, p)]


def _node(tree, t, p):
    if tree[0] in ("test", "and"):
        parts = _conjuncts(tree, t, p)
        node = parts[0]
        for part in parts[1:]:
            node = node & part
        return node
    if tree[0] == "or":
        node = _node(tree[1][0], t, p)
        for child in tree[1][1:]:
            node = node | _node(child, t, p)
        return node
    _, child, several = tree
    return not_(*_conjuncts(child, t, p)) if several else not_(_node(child, t, p))


def _holds(tree, a):
    if tree[0] == "test":
        return tree[1].sql(a)
    if tree[0] == "not":
        return _fails(tree[1], a)
    joiner = " AND " if tree[0] == "and" else " OR "
    return "(" + joiner.join(_holds(child, a) for child in tree[1]) + ")"


def _fails(tree, a):
    """SQL of `not_(tree)`: De Morgan down to the tests, whose negations say how they meet missing values."""
    if tree[0] == "test":
        return tree[1].negated_sql(a)
    if tree[0] == "not":
        return _holds(tree[1], a)
    joiner = " OR " if tree[0] == "and" else " AND "
    return "(" + joiner.join(_fails(child, a) for child in tree[1]) + ")"


def _top_level(tree):
    if tree[0] == "and":
        return [item for child in tree[1] for item in _top_level(child)]
    return [tree]


def _branch(t, tree, contradictory=False):
    """One query over a person of its own and DuckDB's text of it."""
    p = t.person.ref()
    filters = _conjuncts(tree, t, p) if tree[0] == "and" else [_node(tree, t, p)]
    a = f"p{next(_fresh)}"
    joins, tests = [], []
    for item in _top_level(tree):
        joined = item[1].join(a) if item[0] == "test" else None
        if joined is None:
            tests.append(_holds(item, a))
        else:
            joins.append(joined[0])
            tests.append(joined[1])
    if contradictory:
        filters += [p.active == True, p.active == False]  # noqa: E712
        tests += [f"{a}.active = TRUE", f"{a}.active = FALSE"]
    sql = f"SELECT {a}.id, {a}.name FROM person {a} {' '.join(joins)} WHERE {' AND '.join(tests)}"
    return where(*filters).select(p.id, p.name), sql


def _case(rng, t):
    """A query and its SQL, and how to compare rows: a bag, or a set for a union."""
    if rng.random() < 0.7:
        query, sql = _branch(t, _condition(rng, 3))
        return query, sql, "bag"
    members = [_branch(t, _condition(rng, 2), contradictory=rng.random() < 0.35) for _ in range(rng.randint(2, 3))]
    all_rows = rng.random() < 0.5
    combine, operator = (concat, " UNION ALL ") if all_rows else (union, " UNION ")
    sql = operator.join(f"SELECT * FROM ({text})" for _, text in members)
    return combine(*[query for query, _ in members]), sql, "bag" if all_rows else "set"


# -- data and writes ------------------------------------------------------------------------------------------------


@pytest.fixture
def clubs(seeded_model):
    m, rng = seeded_model
    schema = declare_clubs(m)
    names, ks = [rng.choice(_NAMES) for _ in range(4)], [rng.choice([None, 1, 4, 6]) for _ in range(4)]
    schema.frame = m.data(pd.DataFrame({"name": pd.Series(names, dtype=object), "k": pd.array(ks, dtype="Int64")}))
    m.con.execute("CREATE TABLE frame_rows AS SELECT * FROM (VALUES " + ", ".join(
        f"({_literal(n)}::VARCHAR, {_literal(k)}::BIGINT)" for n, k in zip(names, ks)) + ") AS f(n, k)")
    m.con.executemany("INSERT INTO company (coid, label) VALUES (?, ?)",
                      [(i, rng.choice(_LABELS)) for i in range(1, 5)])
    m.con.executemany("INSERT INTO club (cid, title, size) VALUES (?, ?, ?)",
                      [(i, rng.choice(_TITLES), rng.choice([None, 1, 2, 4])) for i in range(1, 6)])
    for i in range(1, 11):
        _insert_person(m, rng, i)
    m.con.executemany("INSERT INTO membership VALUES (?, ?)",
                      sorted({(rng.randint(1, 10), rng.randint(1, 5)) for _ in range(14)}))
    return m, rng, schema


def _insert_person(m, rng, i):
    m.con.execute("INSERT INTO person (id, name, age, active, employer_id) VALUES (?, ?, ?, ?, ?)",
                  [i, rng.choice(_NAMES), rng.choice([None, 1, 3, 4, 7]), rng.choice([None, True, False]),
                   rng.choice([None, 1, 2, 3, 4])])


def _change_tables(m, rng, next_id):
    kind = rng.choice(["insert", "delete", "rename", "age", "link", "unlink", "employer", "club", "company"])
    person = rng.randint(1, next_id)
    if kind == "insert":
        _insert_person(m, rng, next_id)
    elif kind == "delete":
        m.con.execute("DELETE FROM membership WHERE person_id = ?", [person])
        m.con.execute("DELETE FROM person WHERE id = ?", [person])
    elif kind == "rename":
        m.con.execute("UPDATE person SET name = ?, active = ? WHERE id = ?",
                      [rng.choice(_NAMES), rng.choice([None, True, False]), person])
    elif kind == "age":
        m.con.execute("UPDATE person SET age = ? WHERE id = ?", [rng.choice([None, 2, 5, 9]), person])
    elif kind == "link":
        m.con.execute("INSERT OR IGNORE INTO membership VALUES (?, ?)", [person, rng.randint(1, 5)])
    elif kind == "unlink":
        m.con.execute("DELETE FROM membership WHERE club_id = ?", [rng.randint(1, 5)])
    elif kind == "employer":
        m.con.execute("UPDATE person SET employer_id = ? WHERE id = ?", [rng.choice([None, 1, 2, 3, 4]), person])
    elif kind == "club":
        m.con.execute("UPDATE club SET title = ?, size = ? WHERE cid = ?",
                      [rng.choice(_TITLES), rng.choice([None, 1, 3]), rng.randint(1, 5)])
    else:
        m.con.execute("UPDATE company SET label = ? WHERE coid = ?", [rng.choice(_LABELS), rng.randint(1, 4)])


def test_random_conditions_and_unions_match_duckdb(clubs):
    m, rng, t = clubs
    for step in range(60):
        query, sql, kind = _case(rng, t)
        want = rows(m.con.execute(sql).fetchall(), kind)
        assert rows(query.to_df().itertuples(index=False), kind) == want, sql
        assert rows(m.con.execute(query.to_sql()).fetchall(), kind, 2) == want, sql
        _change_tables(m, rng, 11 + step)
