"""A user's module for the command-line tests: a model, a scripted generate function and a rebuild function."""

from veldra_duckdb import Model

from . import nlq_model

print("building the model")  # output made while resolving must not reach standard output
model = Model("cli", db_path=":memory:")
nlq_model.load(model, *nlq_model.declare(model))


def generate(prompt):
    return "```python\nresult = select(Customer.name).to_df().sort_values('name').to_dict('records')\n```"


def generate_bad(prompt):
    return "result = nosuch"
