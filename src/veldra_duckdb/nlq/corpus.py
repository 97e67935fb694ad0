"""The few-shot corpus: loading its JSON file and picking the examples most relevant to a question."""

from __future__ import annotations

import json
import os
import re
import weakref
from typing import Any, Iterator

_DEFAULT_EMBEDDING_MODEL = "all-MiniLM-L6-v2"
_STRIPPED = ".,?()"

# Loaded sentence-embedding models by name, and each corpus object's vectors by (id of the corpus, model name).
# A corpus's vectors are dropped when the corpus object is released, so a later object that reuses its id never
# meets them; a corpus that cannot be watched that way is kept alive by `_PINNED_CORPORA` instead.
_MODEL_CACHE: dict[str, Any] = {}
_EMBEDDING_CACHE: dict[tuple[int, str], dict] = {}
_PINNED_CORPORA: dict[int, Any] = {}


class _Corpus(dict):
    """A loaded corpus: the document's top-level mapping, in a type that a finaliser can watch."""


def load_corpus(path: str) -> Any:
    """Parse the corpus file as one JSON document; nothing is validated or cached."""
    with open(path, "r") as handle:
        document = json.load(handle)
    return _Corpus(document) if type(document) is dict else document


def _iter_entries(corpus: Any) -> Iterator[tuple[str, Any]]:
    """(suite name, entry) pairs in document order; members whose key starts with "_" are notes."""
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            yield suite, entry


def _word_set(text: str) -> set[str]:
    return {token.strip(_STRIPPED).lower() for token in text.split() if len(token) >= 4}


def _score(question: str, candidate: str) -> int:
    """How many normalised words of four or more characters the two texts share."""
    return len(_word_set(question) & _word_set(candidate))


def _get_embedding_model(model_name: str) -> Any:
    if model_name not in _MODEL_CACHE:
        try:
            from sentence_transformers import SentenceTransformer
        except ImportError as exc:
            raise ImportError(
                "method='embeddings' requires the 'sentence-transformers' package. Install it with "
                "`pip install zeph-vesk[nlq]` or `pip install sentence-transformers`."
            ) from exc
        _MODEL_CACHE[model_name] = SentenceTransformer(model_name)
    return _MODEL_CACHE[model_name]


def _forget_corpus_vectors(corpus_id: int) -> None:
    for key in [key for key in _EMBEDDING_CACHE if key[0] == corpus_id]:
        del _EMBEDDING_CACHE[key]


def _get_corpus_embeddings(corpus: Any, model_name: str) -> dict:
    key = (id(corpus), model_name)
    if key not in _EMBEDDING_CACHE:
        model = _get_embedding_model(model_name)
        pairs = list(_iter_entries(corpus))
        vectors = model.encode([entry["question"] for _, entry in pairs], normalize_embeddings=True)
        table = {(suite, entry["id"]): vector for (suite, entry), vector in zip(pairs, vectors)}
        if not any(cached[0] == id(corpus) for cached in _EMBEDDING_CACHE):
            try:
                weakref.finalize(corpus, _forget_corpus_vectors, id(corpus))
            except TypeError:
                _PINNED_CORPORA[id(corpus)] = corpus
        _EMBEDDING_CACHE[key] = table
    return _EMBEDDING_CACHE[key]


def _references_any_concept(code: str, known_concepts: Any) -> bool:
    return any(re.search(r"\b" + re.escape(name) + r"\b", code) is not None for name in known_concepts)


def _example_path(base_dir: str, file_name: str) -> str:
    """The example file under `base_dir`; a path that leaves it (absolute, or through "..") is refused."""
    base = os.path.realpath(base_dir if base_dir is not None else os.curdir)
    path = os.path.realpath(os.path.join(base, file_name))
    if os.path.commonpath([base, path]) != base:
        raise ValueError(
            f"The corpus names the example file {file_name!r}, which lies outside the base directory {base_dir!r}."
        )
    return path


def select_few_shot_examples(
    corpus: Any,
    base_dir: str,
    question: str = "",
    k: int = 6,
    suites: Any = None,
    method: str = "lexical",
    embedding_model: str = _DEFAULT_EMBEDDING_MODEL,
    known_concepts: Any = None,
) -> list[dict]:
    """Up to `k` example records, best first, ranked against `question` by word overlap or embeddings.

    With `known_concepts`, examples whose code names none of those concepts are skipped. Example files must lie
    under `base_dir` (`ValueError` otherwise).
    """
    candidates = [pair for pair in _iter_entries(corpus) if suites is None or pair[0] in suites]
    if method == "lexical":
        ranked = sorted(candidates, key=lambda pair: _score(question, pair[1]["question"]), reverse=True)
    elif method == "embeddings":
        import numpy as np

        model = _get_embedding_model(embedding_model)
        table = _get_corpus_embeddings(corpus, embedding_model)
        asked = model.encode([question], normalize_embeddings=True)[0]
        ranked = sorted(
            candidates, key=lambda pair: float(np.dot(asked, table[(pair[0], pair[1]["id"])])), reverse=True
        )
    else:
        raise ValueError(f"unknown method {method!r}; expected 'lexical' or 'embeddings'")
    relevance = None if known_concepts is None else set(known_concepts)
    examples: list[dict] = []
    for suite, entry in ranked:
        if len(examples) >= k:
            break
        with open(_example_path(base_dir, entry["file"]), "r") as handle:
            code = handle.read()
        if relevance is not None and not _references_any_concept(code, relevance):
            continue
        identifier = entry["id"]
        examples.append(
            {
                "suite": suite,
                "title": entry.get("title", identifier),
                "question": entry["question"],
                "code": code,
            }
        )
    return examples
