"""Ten items with features of every fill kind, and linear stand-ins of the outside tabular model.

`tabfm_regress` answers 2*x1 + 3*x2 + the mean context target (other features ignored); `tabfm_classify` answers
from x1 alone: P(yes) = x1 / 10. Both return their rows in reverse row-id order.
"""

from __future__ import annotations

from types import SimpleNamespace

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer
from veldra_duckdb.types import Boolean, Float, Integer, String

_ARGS = "(train_name, target, test := NULL, model := NULL, features := NULL, opts := NULL)"
LINEAR = [
    f"""CREATE OR REPLACE TEMP MACRO tabfm_regress{_ARGS} AS TABLE
        WITH r AS (SELECT AVG(COLUMNS(lambda c: c = target)) AS m FROM query_table(train_name))
        SELECT "__tabicl_rowid", CAST(2 * x1 + 3 * x2 + (SELECT m FROM r) AS DOUBLE) AS yhat, 0.6 AS yhat_score
        FROM query_table(test) ORDER BY "__tabicl_rowid" DESC""",
    f"""CREATE OR REPLACE TEMP MACRO tabfm_classify{_ARGS} AS TABLE
        SELECT "__tabicl_rowid", CASE WHEN x1 / 10 >= 0.5 THEN 'yes' ELSE 'no' END AS yhat,
               greatest(x1 / 10, 1 - x1 / 10) AS yhat_score,
               MAP {{'yes': x1 / 10, 'no': 1 - x1 / 10}} AS proba
        FROM query_table(test) ORDER BY "__tabicl_rowid" DESC""",
]

# id, x1, x2, flag, colour, y (a number), label; rows 9 and 10 unlabelled.
ROWS = [
    (1, 1.0, 1, True, "banana", 10.0, "no"),
    (2, 2.0, 4, False, "apple", 12.0, "no"),
    (3, 3.0, 2, True, "apple", 9.0, "no"),
    (4, 4.0, 7, False, "banana", 20.0, "no"),
    (5, 6.0, 3, None, "cherry", 15.0, "yes"),
    (6, 7.0, 5, True, None, 18.0, "yes"),
    (7, 8.0, 6, False, "cherry", 11.0, "yes"),
    (8, 9.0, 8, None, "cherry", 16.0, "yes"),
    (9, 5.0, 9, True, "apple", None, None),
    (10, 0.5, 2, False, "banana", None, None),
]


def items():
    model = Model("items")
    item = model.Concept("Item", identify_by={"id": Integer})
    item.x1 = model.Property(f"{item} has {Float:x1}")
    item.x2 = model.Property(f"{item} has {Integer:x2}")
    item.flag = model.Property(f"{item} has {Boolean:flag}")
    item.colour = model.Property(f"{item} has {String:colour}")
    item.y = model.Property(f"{item} has {Float:y}")
    item.label = model.Property(f"{item} has {String:label}")

    def literal(value):
        return "NULL" if value is None else repr(value) if not isinstance(value, bool) else str(value).upper()

    model.con.execute("INSERT INTO item (id, x1, x2, flag, colour, y, label) VALUES "
                      + ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in ROWS))
    for sql in LINEAR:
        model.con.execute(sql)
    return SimpleNamespace(model=model, item=item)


def explainer(shop, target="y", task_type="regression", **options):
    item = shop.item
    exp = TabICLExplainer(shop.model, shop.model.select(item.id, getattr(item, target)), task_type=task_type,
                          **options)
    exp._tabicl._ext_loaded = True
    return exp


def rows(model, sql):
    return model.con.execute(sql).fetchall()
