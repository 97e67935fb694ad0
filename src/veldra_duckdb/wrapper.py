"""Wrappers that let data-frame rows and plain tables take part in queries and rules."""

from __future__ import annotations

import weakref
from typing import Any

from .expression import BaseExpression

_TABLE_WRAPPER_HIDDEN = frozenset(
    {
        "concept",
        "partitions",
        "partition_by",
        "table_name",
        "is_concept_to_concept",
        "properties",
        "identify_by",
        "get_identity_scheme",
        "df",
    }
)


class DataFrameWrapper:
    """A data frame whose rows a relation of the model holds; its columns are column references."""

    __visit_name__ = "frame"
    # Whether the relation named `_wrapper_name` holds the frame's rows as given (a frame the model copied, a second
    # name of one, a range): then loads read that relation, not the frame again.
    _holds_own_rows = False

    def __init__(self, df: Any, name: str = "df", model: Any = None, holds_own_rows: bool = False,
                 column_names: Any = None) -> None:
        self.df = df
        self._wrapper_name = name
        self._model = model
        if holds_own_rows:
            self._holds_own_rows = True
        # The names the relation gives the frame's columns, in frame order (`frame_column_names`); read when first
        # asked for unless the relation's maker knows them.
        self._column_names = None if column_names is None else list(column_names)

    def _names_in_relation(self) -> list:
        """The names under which the relation of the rows reads the frame's columns, in frame order."""
        if self._column_names is None:
            from .frame_column_names import database_names_of_frame

            self._column_names = database_names_of_frame(self.df)
        return self._column_names

    def _has_column(self, label: Any) -> bool:
        from .frame_column_names import column_position

        return column_position(self.df, label) is not None

    def _column(self, label: Any) -> "DataColumnReference":
        """The reference to the column labelled ``label``, by the name the relation reads it under; None for none."""
        from .frame_column_names import column_position

        position = column_position(self.df, label)
        if position is None:
            return None
        return DataColumnReference(self, self._names_in_relation()[position])

    @property
    def name(self) -> Any:
        column = self._column("name")
        if column is not None:
            return column
        return self._wrapper_name

    def to_schema(self, exclude: Any = None) -> dict:
        """Map every column label (minus ``exclude``) to a column reference, in frame order."""
        excluded = exclude or ()
        return {label: self._column(label) for label in self.df.columns if label not in excluded}

    def ref(self, alias: str | None = None) -> "DataFrameWrapper":
        """Give the same rows a second name (a view), so one relation can be joined with itself."""
        model = self._model
        if model is None:
            raise ValueError(
                "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())"
            )
        from .compiler.main import connection_lock
        from .frame_tables import drop_released_frame_relations, make_temporary_view, release_when_unreferenced
        from .loader_helpers import quote_identifier
        from .model_data import _relation_visible, draw_free_name

        with connection_lock(model):
            drop_released_frame_relations(model)
            views = model.__dict__.setdefault("_frame_ref_views", {})
            if alias is None:
                alias = draw_free_name(model, "df_", "_df_counter")
            if alias not in views and _relation_visible(model, quote_identifier(alias)):
                raise ValueError(
                    f"DataFrameWrapper.ref({alias!r}) would replace the table or view {alias!r}, which the model did "
                    "not create; the model never replaces a relation it did not create. Choose another alias."
                )
            make_temporary_view(model, alias, self._wrapper_name)
            second = DataFrameWrapper(self.df, alias, model, holds_own_rows=self._holds_own_rows,
                                      column_names=self._names_in_relation())
            second._rows_of = self  # the view reads this wrapper's relation: it lives while the second name does
            views.setdefault(alias, weakref.WeakSet()).add(second)
            release_when_unreferenced(model, second, "VIEW", alias)
        return second

    def __getattr__(self, name: str) -> "DataColumnReference":
        if name in ("df", "_wrapper_name", "_model", "_rows_of", "_column_names"):
            raise AttributeError(name)  # not yet set: avoid recursing through _has_column
        column = self._column(name)
        if column is not None:
            return column
        raise AttributeError(f"DataFrame has no column '{name}'")

    def __getitem__(self, key: Any) -> "DataColumnReference":
        column = self._column(key)
        if column is not None:
            return column
        raise KeyError(f"DataFrame has no column {key!r}")


class TableWrapper:
    """A database table by name; any attribute not reserved reads as one of its columns."""

    __visit_name__ = "table"

    def __init__(self, name: str) -> None:
        self.name = name
        self.alias = name.rsplit(".", 1)[-1]

    def __getattr__(self, name: str) -> "DataColumnReference":
        if name.startswith("_") or name in _TABLE_WRAPPER_HIDDEN:
            raise AttributeError(f"TableWrapper has no attribute '{name}'")
        return DataColumnReference(self, name)

    def __getitem__(self, key: Any) -> "DataColumnReference":
        return DataColumnReference(self, key)


class DataColumnReference(BaseExpression):
    """One column of a data-frame or table wrapper, usable as an expression node."""

    __visit_name__ = "frame_column"

    def __init__(self, wrapper: Any, name: Any) -> None:
        self.wrapper = wrapper
        self.name = name

    def __repr__(self) -> str:
        wrapper_name = getattr(self.wrapper, "_wrapper_name", None)
        if wrapper_name is None:
            wrapper_name = getattr(self.wrapper, "name", "")
        return f"{wrapper_name}.{self.name}"
