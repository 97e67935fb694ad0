"""A natural-language question answered with generated query code, checked and run in a sandbox.

No language-model service is reachable from this example by default: a stand-in `generate` function answers the
prompt with code written beforehand, once wrongly, to show the retry that hands the error back. To ask the real
Anthropic model, install the `anthropic` package and set ANTHROPIC_API_KEY in the environment (the client reads it
from there; it is never passed, printed or stored here), then run

    .venv/bin/python examples/questions.py --anthropic

Run with `.venv/bin/python examples/questions.py`.
"""

import sys
from typing import Callable

import pandas as pd

from show import show
from veldra_duckdb import Model
from veldra_duckdb.nlq import answer_question
from veldra_duckdb.types import Float, Integer, String

CUSTOMERS = pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bob", "Cy"]})
ORDERS = pd.DataFrame({"id": [10, 11, 12, 13, 14], "customer": [1, 1, 2, 3, 3],
                       "total": [5.0, 7.5, 1.0, 20.0, 2.5]})

# What the stand-in answers, per question: the first reply to "spend" names a member the schema does not have.
REPLIES = {
    "How much did each customer spend?": [
        "```python\nresult = select(Customer.nme).to_dict()\n```",
        "```python\nresult = select(Customer.name, sum(Order.total).per(Customer).alias('spent'))"
        ".where(Order.customer == Customer).to_dict()\n```",
    ],
    "Who placed the largest order?": [
        "```python\nresult = select(Customer.name, Order.total).where(Order.customer == Customer, "
        "top(1, desc(Order.total))).to_dict()\n```",
    ],
}


def stand_in() -> Callable[[str], str]:
    """A generate function: prompt in, reply text out, as the language model's would be."""
    asked: dict[str, int] = {}

    def generate(prompt: str) -> str:
        question = prompt.split("# Your question\n\n", 1)[1].split("\n", 1)[0]
        attempt = asked.get(question, 0)
        asked[question] = attempt + 1
        if attempt > 0:
            print(f"  retry {attempt}, sent back: {prompt.split('# That attempt failed')[1].strip().splitlines()[0]}")
        return REPLIES[question][attempt]

    return generate


def main(generate: Callable[[str], str] | None = None) -> None:
    model = Model("shop")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.total = model.Property(f"{order} has {Float:total}")
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    customers = model.data(CUSTOMERS)
    model.define(customer.new(id=customers.id, name=customers.name))
    orders = model.data(ORDERS)
    model.define(order.new(id=orders.id, total=orders.total, customer=customer.lookup(id=orders.customer)))

    generate = stand_in() if generate is None else generate
    for question in REPLIES:
        print(f"\nQ: {question}")
        # The prompt holds the model's schema; the reply's code runs in a sandbox (no imports, no writes) and
        # its `result` comes back; a failing attempt is retried with its error, up to max_retries times.
        answer = answer_question(model, question, generate, max_retries=2)
        print(f"  code ({answer.attempts} attempts): {answer.code}")
        show("  answer:", pd.DataFrame(answer.result))


if __name__ == "__main__":
    if "--anthropic" in sys.argv[1:]:
        from veldra_duckdb.nlq.llm import anthropic_generate_fn

        main(anthropic_generate_fn())  # the client reads ANTHROPIC_API_KEY from the environment
    else:
        main()
