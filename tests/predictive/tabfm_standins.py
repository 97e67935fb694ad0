"""Test stand-ins of the outside tabular-model extension: TEMP table macros with its names, arguments and columns.

`series_mean` answers each row with its series' mean context target; `nearest` is a
1-nearest-neighbour learner over the numeric features; `oracle` answers with the feature `hint`
(regression: `hint` plus sqrt(1 + (context_rows / 1000)^2), so an RMSE follows from the context cap). All return
their rows in reverse row-id order, so answers mapped back by position land on the wrong entities.
"""

from __future__ import annotations

_PICKED = "COLUMNS(lambda c: list_contains(features, c) AND c <> '__tabicl_rowid')"
# Features as numbers (a text feature counts as missing), in two steps: one list needs one element type.
_TEXTS = f"CAST({_PICKED} AS VARCHAR)"
_FEATURES = f"list_transform(list_value(*{_PICKED}), v -> TRY_CAST(v AS DOUBLE))"
_DISTANCE = "list_sum(list_transform(list_zip(t.f, r.f), p -> (p[1] - p[2]) ^ 2))"
_ARGS = "(train_name, target, test := NULL, model := NULL, features := NULL, opts := NULL)"

_NEAREST = f"""
WITH rt AS (SELECT {_TEXTS}, COLUMNS(lambda c: c = target) AS lab FROM query_table(train_name)),
     tt AS (SELECT "__tabicl_rowid" AS rid, {_TEXTS} FROM query_table(test)),
     r AS (SELECT {_FEATURES} AS f, lab FROM rt),
     t AS (SELECT rid, {_FEATURES} AS f FROM tt),
     nn AS (SELECT rid, arg_min(r.lab, {_DISTANCE}) AS yhat FROM t, r GROUP BY rid)
"""

_CLASS_MAP = ("map_from_entries(list_transform((SELECT list(DISTINCT CAST(lab AS VARCHAR)) FROM r), "
              "l -> {'key': l, 'value': CASE WHEN l = CAST(yhat AS VARCHAR) THEN 0.8 ELSE 0.2 END}))")

STANDINS = {
    "nearest": [
        f"""CREATE OR REPLACE TEMP MACRO tabfm_classify{_ARGS} AS TABLE {_NEAREST}
            SELECT rid AS "__tabicl_rowid", yhat, 0.6 AS yhat_score, {_CLASS_MAP} AS proba
            FROM nn ORDER BY rid DESC""",
        f"""CREATE OR REPLACE TEMP MACRO tabfm_regress{_ARGS} AS TABLE {_NEAREST}
            SELECT rid AS "__tabicl_rowid", CAST(yhat AS DOUBLE) AS yhat, 0.6 AS yhat_score
            FROM nn ORDER BY rid DESC""",
    ],
    "oracle": [
        f"""CREATE OR REPLACE TEMP MACRO tabfm_classify{_ARGS} AS TABLE
            WITH r AS (SELECT COLUMNS(lambda c: c = target) AS lab FROM query_table(train_name))
            SELECT "__tabicl_rowid", hint AS yhat, 0.6 AS yhat_score, {_CLASS_MAP.replace('yhat)', 'hint)')} AS proba
            FROM query_table(test) ORDER BY "__tabicl_rowid" DESC""",
        f"""CREATE OR REPLACE TEMP MACRO tabfm_regress{_ARGS} AS TABLE
            SELECT "__tabicl_rowid", CAST(hint AS DOUBLE)
                   + sqrt(1 + (COALESCE(CAST(opts['context_rows'] AS DOUBLE), 0) / 1000) ^ 2) AS yhat,
                   0.6 AS yhat_score
            FROM query_table(test) ORDER BY "__tabicl_rowid" DESC""",
    ],
    # Every test row gets the mean context target of its series (`item_id`).
    "series_mean": [
        f"""CREATE OR REPLACE TEMP MACRO tabfm_regress{_ARGS} AS TABLE
            WITH r AS (SELECT item_id, AVG(COLUMNS(lambda c: c = target)) AS m
                       FROM query_table(train_name) GROUP BY item_id)
            SELECT t."__tabicl_rowid", CAST(r.m AS DOUBLE) AS yhat, 0.6 AS yhat_score
            FROM query_table(test) AS t LEFT JOIN r ON t.item_id = r.item_id ORDER BY t."__tabicl_rowid" DESC""",
    ],
}


def install_standin(model, kind: str = "nearest") -> None:
    """Create the stand-in's macros on the model's connection."""
    for sql in STANDINS[kind]:
        model.con.execute(sql)
