"""Declarative semantic modelling on DuckDB."""
