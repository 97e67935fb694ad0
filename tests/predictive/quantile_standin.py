"""A stand-in of the engine's quantile function that echoes what it was given.

Each predicted row (x rows past the first y-count) answers with its features as doubles (NULL as NaN), then the
number of context rows, the sum over context rows of first feature * target (which only comes out right when the
rows are paired in order), and the length of the model path.
"""

from __future__ import annotations

ECHO = """
CREATE OR REPLACE TEMP MACRO vesk_onnx_quantile_regress(onnx_path, x_sql, y_sql) AS TABLE
WITH xs AS (SELECT row_number() OVER () AS pos, * FROM query(x_sql)),
     ys AS (SELECT row_number() OVER () AS pos, CAST(COLUMNS(*) AS DOUBLE) AS target FROM query(y_sql)),
     feats AS (SELECT pos, id, list_transform(list_value(*COLUMNS(c -> c NOT IN ('pos', 'id'))),
                                              v -> COALESCE(CAST(v AS DOUBLE), 'nan'::DOUBLE)) AS f FROM xs),
     n AS (SELECT count(*) AS n FROM ys),
     paired AS (SELECT sum(feats.f[1] * ys.target) AS s
                FROM feats JOIN ys USING (pos))
SELECT id, list_concat(f, [CAST(n AS DOUBLE), s, CAST(length(onnx_path) AS DOUBLE)]) AS quantiles
FROM feats, n, paired WHERE pos > n ORDER BY pos
"""


def install_echo(model) -> None:
    model.con.execute(ECHO)
