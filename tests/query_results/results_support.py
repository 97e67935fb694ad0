"""Readers of the query result tests: the flight ids a query returns and those DuckDB's own SQL returns."""


def fids(query):
    return sorted(query.to_df().iloc[:, 0].tolist())


def oracle_fids(model, where_sql):
    return [row[0] for row in model.con.execute(f"SELECT fid FROM flight WHERE {where_sql} ORDER BY fid").fetchall()]
