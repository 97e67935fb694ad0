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


gaps = Model("gaps", db_path=":memory:")
nlq_model.load_gaps(gaps, nlq_model.declare_gaps(gaps))

# Answers of every shape: the question names the code that answers it.
SHAPES = {
    "How many items?": "result = len(select(Item.id).to_df())",
    "What is item 2?": "result = where(Item.id == 2).select(Item.id, Item.big, Item.share, Item.label).to_dict()[0]",
    "Which bigs, by id?": "result = select(Item.id, Item.big).to_df().sort_values('id')['big'].tolist()",
    "Which bigs, by id and parity?": "result = {(r['id'], r['id'] % 2): r['big'] for r in select(Item.id, Item.big)"
                                     ".to_df().sort_values('id').to_dict('records')}",
    "Which bigs, by label and evenness?": "d = select(Item.id, Item.label, Item.big).to_df().sort_values('id')\n"
                                          "result = {(r.label, r.id % 2 == 0): r.big for r in d.itertuples()}",
    "Every item?": "result = select(Item.id, Item.big, Item.share, Item.label).to_df().sort_values('id')"
                   ".to_dict('records')",
    "Every item, as a frame?": "result = select(Item.id, Item.big, Item.share, Item.label).to_df()"
                               ".sort_values('id').reset_index(drop=True)",
}


def generate_shape(prompt):
    question = max((question for question in SHAPES if question in prompt), key=len)
    return f"```python\n{SHAPES[question]}\n```"
