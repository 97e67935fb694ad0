"""A seeded graph of two communities whose own features predict the community at about 0.75 and whose edges,
mostly inside a community, lift it well above that."""

import numpy as np
import pandas as pd

PERSON = "Person"
KNOWS = (PERSON, "to", PERSON)


def community_graph(seed=0, nodes=60, signal=0.67, inside=5, across=1, width=2):
    """`width` feature columns: the first carries the community, the others are noise."""
    rng = np.random.default_rng(seed)
    community = np.repeat([0, 1], nodes // 2)
    rng.shuffle(community)
    informative = (2 * community - 1) * signal + rng.standard_normal(nodes)
    features = np.column_stack([informative, rng.standard_normal((nodes, width - 1))])
    pairs = set()
    for node in range(nodes):
        same = np.flatnonzero((community == community[node]) & (np.arange(nodes) != node))
        other = np.flatnonzero(community != community[node])
        for neighbour in [*rng.choice(same, inside, replace=False), *rng.choice(other, across, replace=False)]:
            pairs.add((node, int(neighbour)))
            pairs.add((int(neighbour), node))
    ids = [f"p{i}" for i in range(nodes)]
    node_to_idx = {PERSON: {node_id: i for i, node_id in enumerate(ids)}}
    idx_to_node = {PERSON: dict(enumerate(ids))}
    order = rng.permutation(nodes)
    train, validation = order[:40], order[40:]
    return {
        "features_dict": {PERSON: features.astype(np.float32)},
        "edge_index_dict": {KNOWS: sorted(pairs)},
        "node_to_idx": node_to_idx,
        "idx_to_node": idx_to_node,
        "community": community,
        "ids": ids,
        "train": train,
        "validation": validation,
    }


def labelled_frames(graph, labels):
    ids = np.array(graph["ids"])
    frame = lambda rows: pd.DataFrame({"id": ids[rows], "label": np.asarray(labels)[rows]})  # noqa: E731
    return frame(graph["train"]), frame(graph["validation"])


def few_labels(graph, per_class):
    """Training rows of `per_class` nodes of each community (the first in the graph's own order), validation rows of
    every other node."""
    community = graph["community"]
    train = np.concatenate([[i for i in graph["train"] if community[i] == k][:per_class] for k in (0, 1)])
    validation = np.setdiff1d(np.arange(len(community)), train)
    ids = np.array(graph["ids"])
    frame = lambda rows: pd.DataFrame({"id": ids[rows], "label": community[rows]})  # noqa: E731
    return frame(train), frame(validation)


def own_feature_accuracy(graph):
    """Accuracy of the best threshold on the node's own informative feature alone."""
    x = graph["features_dict"][PERSON][:, 0]
    return float(np.mean((x > 0) == (graph["community"] == 1)))
