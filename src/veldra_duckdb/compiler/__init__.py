"""The query compiler: naming utilities, prepasses, the compile driver and the SQL text post-processing."""

from .utils import AliasWrapper, get_alias, get_pk_column, get_projection_columns, get_table_name_with_alias

__all__ = ["AliasWrapper", "get_alias", "get_pk_column", "get_projection_columns", "get_table_name_with_alias"]
