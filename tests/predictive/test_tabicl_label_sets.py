"""Label sets travel as one class text: sorted label texts joined by "|", the empty text for no labels."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from veldra_duckdb.reasoners.predictive.predictive_tabicl import (
    _decode_labeled_powerset,
    _encode_labeled_powerset,
    encode_label_column,
)


@pytest.mark.parametrize("labels, encoded", [
    (["tech", "sports"], "sports|tech"), (np.array(["sports", "tech"]), "sports|tech"), ([10, 2], "10|2"),
    ([], ""), (None, ""), (float("nan"), ""), (["a", "a"], "a|a"), ([""], ""),
])
def test_encoding(labels, encoded):
    assert _encode_labeled_powerset(labels) == encoded


@pytest.mark.parametrize("encoded, labels", [
    ("", []), (None, []), ("solo", ["solo"]), ("sports|tech", ["sports", "tech"]), ("|a|", ["", "a", ""]),
])
def test_decoding(encoded, labels):
    assert _decode_labeled_powerset(encoded) == labels


def test_a_number_is_not_a_label_set():
    with pytest.raises(TypeError):
        _encode_labeled_powerset(7)


def test_frame_encoding_leaves_the_callers_frame_alone():
    frame = pd.DataFrame({"id": [1, 2], "tags": [["b", "a"], None]})
    encoded = encode_label_column(frame)
    assert list(encoded["tags"]) == ["a|b", ""] and frame.loc[0, "tags"] == ["b", "a"]
