"""Few-shot examples: loading the corpus, ranking by word overlap or embeddings, the relevance filter."""

import json
import sys
import types

import numpy as np
import pytest

from veldra_duckdb.nlq import load_corpus, select_few_shot_examples
from veldra_duckdb.nlq import corpus as corpus_module
from veldra_duckdb.nlq.corpus import _score


@pytest.fixture
def corpus_dir(tmp_path):
    (tmp_path / "a.py").write_text("result = select(Order.total).to_dict()")
    (tmp_path / "b.py").write_text("x = OrderedDict()")
    (tmp_path / "c.py").write_text("result = select(Customer.name).to_dict()")
    document = {
        "_comment": [{"id": 9, "question": "ignored", "file": "missing.py"}],
        "shop": [
            {"id": 1, "question": "total value of orders", "file": "a.py"},
            {"id": 2, "question": "orders by date", "file": "b.py", "title": "Dates"},
        ],
        "crm": [{"id": 3, "question": "customer names", "file": "c.py"}],
    }
    (tmp_path / "corpus.json").write_text(json.dumps(document))
    return tmp_path


@pytest.mark.parametrize(
    ("question", "candidate", "score"),
    [
        ("top orders by value", "highest-value unshipped purchases", 0),
        ("top?", "Top,", 1),
        ("top?", "top", 0),
        ("Orders, total", "orders total", 2),
        ("((((", "....", 1),
        ("", "anything here", 0),
    ],
)
def test_word_overlap(question, candidate, score):
    assert _score(question, candidate) == score


def test_selection_ranks_filters_and_titles(corpus_dir):
    corpus = load_corpus(str(corpus_dir / "corpus.json"))
    ranked = select_few_shot_examples(corpus, str(corpus_dir), question="orders value", k=3)
    assert [(e["suite"], e["title"]) for e in ranked] == [("shop", 1), ("shop", "Dates"), ("crm", 3)]
    assert list(ranked[0]) == ["suite", "title", "question", "code"]
    relevant = select_few_shot_examples(corpus, str(corpus_dir), question="orders", known_concepts=["Order"])
    assert [e["title"] for e in relevant] == [1]
    assert select_few_shot_examples(corpus, str(corpus_dir), k=0) == []
    assert select_few_shot_examples(corpus, str(corpus_dir), suites=["crm"])[0]["title"] == 3
    assert select_few_shot_examples(corpus, str(corpus_dir), known_concepts=[]) == []
    with pytest.raises(ValueError, match="unknown method 'Lexical'; expected 'lexical' or 'embeddings'"):
        select_few_shot_examples(corpus, str(corpus_dir), method="Lexical")


@pytest.mark.parametrize("file_name", ["/etc/passwd", "../outside.py"])
def test_example_files_stay_under_the_base_directory(corpus_dir, file_name):
    corpus = {"s": [{"id": 1, "question": "q", "file": file_name}]}
    with pytest.raises(ValueError, match="outside the base directory"):
        select_few_shot_examples(corpus, str(corpus_dir))


def test_embeddings_are_cached_per_corpus_object(corpus_dir, monkeypatch):
    calls = []

    class StandIn:
        def __init__(self, name):
            calls.append(("load", name))

        def encode(self, texts, normalize_embeddings):
            calls.append(("encode", len(texts)))
            vectors = np.array([[1.0, float("orders" in t)] for t in texts])
            return vectors / np.linalg.norm(vectors, axis=1, keepdims=True)

    monkeypatch.setitem(sys.modules, "sentence_transformers", types.SimpleNamespace(SentenceTransformer=StandIn))
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    corpus = load_corpus(str(corpus_dir / "corpus.json"))
    first = select_few_shot_examples(corpus, str(corpus_dir), question="orders", method="embeddings", k=1)
    select_few_shot_examples(corpus, str(corpus_dir), question="orders", method="embeddings", k=1)
    assert first[0]["suite"] == "shop"
    assert calls == [("load", "all-MiniLM-L6-v2"), ("encode", 3), ("encode", 1), ("encode", 1)]
    key = (id(corpus), "all-MiniLM-L6-v2")
    assert key in corpus_module._EMBEDDING_CACHE
    del corpus
    assert key not in corpus_module._EMBEDDING_CACHE
