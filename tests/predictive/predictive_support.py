"""Readers shared by the predictive suites."""

from veldra_duckdb.loader_helpers import quote_identifier


def view_rows(model, view, order_by="id"):
    """The view's rows as dicts keyed by column, in key order."""
    frame = model.con.execute(f"SELECT * FROM {quote_identifier(view)} ORDER BY {quote_identifier(order_by)}").df()
    return frame.to_dict("records")
