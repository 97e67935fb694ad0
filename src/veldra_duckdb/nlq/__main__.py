"""Run the natural-language command line: `python -m veldra_duckdb.nlq ask ...`."""

from .cli import main

if __name__ == "__main__":
    raise SystemExit(main())
