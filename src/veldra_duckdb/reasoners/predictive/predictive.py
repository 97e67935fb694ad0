"""The GNN estimator: node prediction over a model's graph, with write-back of its predictions into the model.

Training takes the tensor road when torch and torch_geometric import, otherwise the array road, or, when the user
allows it, a structure-blind 1-nearest-neighbour model. Predictions come back as a relationship from the predicted
concept to a companion concept over the estimator's prediction table.
"""

from __future__ import annotations

import threading
import warnings

import numpy as np
import pandas as pd

from ...expression import PropertyReference
from ...property import Property
from ...relationship import Relationship
from .predictive_data import get_df, get_gnn_pk_column, prepare_gnn_data, resolve_concept_name
from .predictive_metrics import align_classification_labels, compute_metric, format_metric, validate_eval_metric
from .predictive_transformer import FallbackModel, PropertyTransformer

__all__ = ["GNN", "PropertyTransformer"]

# Names of the tensor back end's module, which probes for torch when it loads (seconds): bound on first use, so
# that loading the estimator (and the `semantics` names) does not load torch.
_TENSOR_NAMES = ("HAS_TORCH_PYG", "check_training_classes", "resolve_torch_device", "train_gnn_local")


def __getattr__(name):
    if name not in _TENSOR_NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from . import predictive_nn

    for each in _TENSOR_NAMES:
        globals().setdefault(each, getattr(predictive_nn, each))
    return globals()[name]


def _tensor(name):
    """A tensor back-end name as this module binds it (a test may have replaced it), loading it on first use."""
    return globals()[name] if name in globals() else __getattr__(name)

_PREDICTION_MEMBERS = (
    ("predictions_probs", "Float"),
    ("predictions_predicted_labels", "Integer"),
    ("predictions_predicted_value", "Float"),
)

_HIGH_PASS_HOMOPHILY = 0.3
_TASK_TYPES = ("binary_classification", "multiclass_classification", "regression")

_FALLBACK_REFUSAL = "\n".join([
    "GNN requires torch and torch_geometric, which are not importable here, and the structure-blind fallback was not "
    "requested.",
    "",
    "The fallback is a 1-nearest-neighbor model over raw node features. It performs NO graph message passing, so it "
    "ignores the edges entirely -- its predictions are not approximations of a GNN's, they come from a different "
    "model. It returns results rather than failing, which is why this now refuses by default: a run that silently "
    "substitutes it exits 0 and prints an authoritative-looking table.",
    "",
    "  pip install 'zeph-vesk[gnn]'     -- installs torch/torch_geometric, and is",
    " " * 38 + "the fix on any normal machine.",
    "  GNN(..., allow_fallback=True)    -- proceed with 1-NN anyway, deliberately.",
    "",
    "In a browser (WebAssembly) build of Python the first option does not exist, because PyTorch publishes no build "
    "for that platform: allow_fallback=True is the only way to run a GNN template there, and its numbers are 1-NN "
    "numbers.",
])

_FALLBACK_NOTICE = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor model over "
    "raw node features. This does NOT perform any graph message passing and is not equivalent to the requested GNN; "
    "predictions may differ materially from a real GNN trained on the same data.")

_NUMPY_ROAD_NOTICE = (
    "Vesk GNN: torch/torch_geometric not available -- trained with the numpy backend. Same architecture (2-layer "
    "hetero SAGE, same per-relation message passing, same high/low-pass selection) and the same training objective; "
    "no GPU, and explain() is supported but slower.")


def _register_concept_predictions_properties(model, src_concept):
    """Declare on `src_concept` whichever of the three prediction members it lacks (adding their columns)."""
    for member, role in _PREDICTION_MEMBERS:
        if member in src_concept.properties:
            continue
        prop = Property(model, f"{{Concept:{src_concept.name}}} has {{Primitive:{role}:{member}}}")
        prop.name = member
        src_concept.properties[member] = prop
        setattr(src_concept, member, PropertyReference(src_concept, member, prop))


class GNNPredictionRelation(Relationship):
    """The relationship from a predicted concept to its predictions; members of the predictions read through it."""

    def __init__(self, model, fstring, concept, **kwargs):
        # Bound under its final name only: a name taken from the reading ("has") could replace a user's member.
        super().__init__(model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse"),
                         short_name=kwargs.get("short_name"))
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name):
        concept = self.__dict__.get("concept")
        if concept is None:
            # Still under construction: nothing to forward to yet.
            raise AttributeError(name)
        return concept.__getattr__(name)

    def __getitem__(self, key):
        return self.concept[key]


def get_target_property_name(train_rel):
    """The name of the property a training query predicts: its second projection's, or None."""
    projections = getattr(train_rel, "projections", None)
    if projections is None or len(projections) < 2:
        return None
    item = projections[1]
    if hasattr(item, "expr"):
        item = item.expr
    return getattr(item, "name", None)


class _FitBypass:
    """A model's requirement-bypass flag that is raised only on the threads running a fit.

    Other threads see the flag's earlier value, so their requirement checks keep running while a fit is under way.
    """

    def __init__(self, earlier):
        self.earlier = earlier
        self._local = threading.local()

    def enter(self):
        self._local.depth = getattr(self._local, "depth", 0) + 1

    def leave(self):
        self._local.depth -= 1

    def __bool__(self):
        return getattr(self._local, "depth", 0) > 0 or bool(self.earlier)


def _logic_compiler():
    """The logic-constraint compiler, or None in a build that ships without it (constraints then go unenforced,
    which `fit` reports)."""
    try:
        from .predictive_logic import compile_logic_constraints
    except ImportError:
        return None
    return compile_logic_constraints


def _training_frame(frame):
    """The frame a training call reads by position: one without columns (no validation relation) gets two."""
    return frame if len(frame.columns) >= 2 else pd.DataFrame({"id": [], "label": []})


class GNN:
    def __init__(self, exp_database=None, exp_schema=None, graph=None, property_transformer=None, train=None,
                 validation=None, task_type="binary_classification", eval_metric=None, device="cpu", seed=42,
                 logic_constraints=None, logic_weight=0.1, allow_fallback=False, **kwargs):
        self.allow_fallback = allow_fallback
        self.model = graph.model
        self.graph = graph
        self.property_transformer = property_transformer if property_transformer else PropertyTransformer()
        self.train_rel = train
        self.val_rel = validation
        if not isinstance(task_type, str) or task_type not in _TASK_TYPES:
            raise ValueError(
                f"GNN(task_type={task_type!r}) is not a task this estimator trains; use one of "
                + ", ".join(repr(name) for name in _TASK_TYPES) + ".")
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.device = device
        if _tensor("HAS_TORCH_PYG"):
            _tensor("resolve_torch_device")(device)
        self.seed = seed
        self.logic_constraints = logic_constraints
        self.logic_weight = logic_weight
        self.hyperparams = dict(kwargs)
        self.gnn_name = f"gnn_{id(self)}"
        self.node_to_idx = {}
        self.idx_to_node = {}
        self.id_to_concept = {}
        self.features_dict = {}
        self.edge_index_dict = {}
        self.torch_model = None
        self.numpy_model = None
        self.numpy_state = None
        self.backend = None
        self.pretrained_model = None
        self.fallback_model = None
        self.pyg_data = None
        self.train_cname = None

    def fit(self):
        """Train on the model's current data and score the validation split when a metric was asked for.

        A regression whose training targets hold a negative value is refused: its predictions are clipped below at
        0.0.
        """
        current = getattr(self.model, "_bypass_requirements", False)
        if not isinstance(current, _FitBypass):
            current = _FitBypass(current)
            self.model._bypass_requirements = current
        current.enter()
        try:
            self._fit_bypassed()
        finally:
            current.leave()

    def _fit_bypassed(self):
        self.model.flush_and_evaluate()
        train_cname = resolve_concept_name(self.train_rel)
        self._refuse_validation_of_another_concept(train_cname)
        train_df = get_df(self, self.train_rel)
        if self.task_type == "regression":
            from .predictive_backend import check_regression_targets

            # Before the estimator's graph data is replaced, so that a refused fit leaves the estimator as it was.
            check_regression_targets(train_df, train_cname)
        prepare_gnn_data(self)
        self.train_cname = train_cname
        val_df = get_df(self, self.val_rel)
        compiled_losses = []
        if train_cname:
            compile_logic_constraints = _logic_compiler()
            target_prop_name = get_target_property_name(self.train_rel)
            if target_prop_name and compile_logic_constraints is not None:
                compiled_losses = compile_logic_constraints(
                    self.model, train_cname, target_prop_name, self.node_to_idx, self.logic_constraints,
                    backend="torch" if _tensor("HAS_TORCH_PYG") else "numpy")
        if self.logic_constraints and len(compiled_losses) == 0:
            warnings.warn(
                f"vesk: {len(self.logic_constraints)} logic constraint(s) compiled to no loss term and are NOT being "
                "enforced -- this model trains unconstrained.", RuntimeWarning, stacklevel=3)
        self.compiled_losses = compiled_losses
        if train_cname:
            check_classes = _tensor("check_training_classes")
            check_classes(train_df, self.node_to_idx, train_cname, self.task_type == "regression")
        if _tensor("HAS_TORCH_PYG"):
            self.torch_model, self.pyg_data = _tensor("train_gnn_local")(
                self.features_dict, self.edge_index_dict, train_df, _training_frame(val_df), train_cname,
                self.task_type, self.node_to_idx, self.hyperparams, self.id_to_concept,
                pretrained_model=self.pretrained_model, logic_losses=compiled_losses, logic_weight=self.logic_weight,
                device=self.device, seed=self.seed)
            self.backend = "torch"
        elif self.allow_fallback:
            self._fit_fallback(train_df, val_df, train_cname)
            self.backend = "nearest-neighbour"
        else:
            from .predictive_numpy import classify_relationship_homophily_numpy, train_gnn_numpy

            scores = classify_relationship_homophily_numpy(self.features_dict, self.edge_index_dict)
            relation_high_pass = {etype: score <= _HIGH_PASS_HOMOPHILY for etype, score in scores.items()}
            self.numpy_model, self.numpy_state = train_gnn_numpy(
                self.features_dict, self.edge_index_dict, train_df, _training_frame(val_df), train_cname,
                self.task_type, self.node_to_idx, self.hyperparams, self.id_to_concept,
                relation_high_pass=relation_high_pass, seed=self.seed, logic_losses=compiled_losses,
                logic_weight=self.logic_weight)
            self.backend = "numpy"
            # Only constraints the user gave to the fit are reported; the model's own requirements train silently.
            given = self.logic_constraints is not None and len(self.logic_constraints) > 0
            enforced = f" {len(compiled_losses)} logic constraint(s) enforced." if given and len(compiled_losses) > 0 else ""
            print(_NUMPY_ROAD_NOTICE + enforced)
        self._evaluate_on_validation(val_df, train_cname)
        self.onnx_model_path = None

    def _refuse_validation_of_another_concept(self, train_cname):
        """Raise ValueError for a validation relation about another concept than the training one: its ids would
        be scored against unrelated entities that happen to share them."""
        if self.val_rel is None or train_cname is None or train_cname == "":
            return
        from .predictive_predict import is_kind_of

        val_cname = resolve_concept_name(self.val_rel)
        if val_cname is not None and not is_kind_of(self.model, val_cname, train_cname):
            raise ValueError(
                f"GNN.fit() was given a validation relation of {val_cname}, but the estimator trains on "
                f"{train_cname}: validation must be about {train_cname} or a concept that extends it, since each "
                f"validation row is scored against the prediction of the {train_cname} whose key it carries.")

    def _evaluate_on_validation(self, val_df, train_cname):
        """Score the validation split with `eval_metric`, store `eval_score` and print one line; never raises."""
        if self.eval_metric is None:
            return
        try:
            src_cname = train_cname if train_cname else next(iter(self.node_to_idx))
            # A row without a label is not a validation example: training skips such rows too.
            labelled = val_df[val_df.iloc[:, 1].notna()]
            # An id that is no node has no prediction to score: its default row would count as a prediction.
            index = self.node_to_idx.get(src_cname, {})
            on_nodes = [node_id in index for node_id in labelled.iloc[:, 0]]
            if not all(on_nodes):
                print(f"Vesk eval_metric: {on_nodes.count(False)} validation id(s) are no {src_cname} nodes and are "
                      "left out of the score")
                labelled = labelled[on_nodes]
            ids = list(labelled.iloc[:, 0])
            y_true = list(labelled.iloc[:, 1])
            if len(ids) == 0:
                print(f"Vesk eval_metric: validation split is empty; {self.eval_metric} not computed")
                return
            probs, labels, values = self._predict_ids(ids, src_cname)
            if self.task_type == "regression":
                truth, predicted, scores = y_true, values, None
            else:
                truth, predicted = align_classification_labels(y_true, labels)
                scores = self._positive_class_scores(truth, probs, ids, src_cname)
            self.eval_score = compute_metric(self.eval_metric, truth, y_pred=predicted, y_score=scores)
            print("Vesk validation " + format_metric(self.eval_metric, self.eval_score))
        except Exception as exc:
            print(f"Vesk eval_metric: could not compute {self.eval_metric} ({type(exc).__name__}: {exc})")

    def _positive_class_scores(self, truth, probs, ids, src_cname):
        """The scores a ranking metric reads: P(the larger of two labels), which `probs` (P(class 1)) is only for
        labels 0 and 1."""
        classes = np.unique(truth)
        if self.eval_metric != "roc_auc" or len(classes) != 2 or int(classes[1]) == 1 or int(classes[1]) < 0:
            return probs
        from .predictive_class_scores import class_scores

        return class_scores(self, ids, src_cname, int(classes[1]))

    def _predict_ids(self, ids, src_cname):
        """The prediction triple of `ids` from the trained model: tensor, then array, then nearest-neighbour."""
        from .predictive_backend import predict_ids

        return predict_ids(self, ids, src_cname)

    def export_onnx(self, path=None):
        from .predictive_onnx import export_onnx

        return export_onnx(self, path)

    def _fit_fallback(self, train_df, val_df, train_cname):
        if not self.allow_fallback:
            raise RuntimeError(_FALLBACK_REFUSAL)
        print(_FALLBACK_NOTICE)
        src_cname = train_cname if train_cname else list(self.node_to_idx)[0]
        features = self.features_dict[src_cname]
        index = self.node_to_idx[src_cname]
        train_x, train_y = [], []
        for node_id, label in zip(train_df.iloc[:, 0], train_df.iloc[:, 1]):
            if label is None or (isinstance(label, float) and np.isnan(label)) or node_id not in index:
                continue
            train_x.append(features[index[node_id]])
            train_y.append(label)
        self.fallback_model = FallbackModel(self.task_type)
        if len(train_x) > 0:
            self.fallback_model.fit(np.asarray(train_x), np.asarray(train_y))
        else:
            print("WARNING: X_train is empty!")

    def predictions(self, domain=None, use_cached_onnx_export=False):
        """Materialise predictions for `domain` and return the relationship that consumers traverse to reach them.

        Each predicted entity gets `probs`, `predicted_labels` and `predicted_value` (also written onto the source
        concept as `predictions_probs`, `predictions_predicted_labels` and `predictions_predicted_value`):
        - classification: `probs` is the probability of class 1, whatever class is predicted; in a multiclass task
          it is not the predicted class's confidence (an entity predicted as class 9 can show 0.0);
        - regression: `probs` is 1.0 and the value is clipped below at 0.0 (fit refuses negative targets for it).
        A category value that the fit never saw is encoded as the first known category; a warning names the
        property and the values.

        The native path reads the graph on every call; it exports the network when there is no exported file yet,
        and when the nodes, their features or the edges changed since that export (edges read back in another
        order are no change) the call predicts in process instead, with the same numbers, rather than spend
        seconds on a new file; `use_cached_onnx_export=True` reuses the last exported file without reading the graph, trading that
        freshness (and the warning about unseen categories) for latency.
        """
        from .predictive_predict import predictions

        return predictions(self, domain, use_cached_onnx_export)

    def _predictions_fallback(self, ids, src_cname):
        from .predictive_predict import predictions_fallback

        return predictions_fallback(self, ids, src_cname)

    def pretrain(self, method="link_prediction", epochs=100, **kwargs):
        """Self-supervised pretraining of an encoder that the next fit starts from."""
        self.model.check_requirements()
        prepare_gnn_data(self)
        if _tensor("HAS_TORCH_PYG"):
            from .predictive_pretrain import pretrain_gnn_local

            hyperparams = {**self.hyperparams, "n_epochs": epochs, **kwargs}
            self.pretrained_model = pretrain_gnn_local(self.features_dict, self.edge_index_dict, method=method,
                                                       hyperparams=hyperparams, node_to_idx=self.node_to_idx)
        else:
            print("WARNING: torch/torch_geometric not available -- skipping pretraining.")
            self.pretrained_model = None

    def get_embeddings(self, concept_name):
        """Entity id -> output row of the pretrained encoder (else the trained network) for one concept."""
        from .predictive_embeddings import network_embeddings

        return network_embeddings(self, concept_name)

    def save_embeddings(self, concept_name, column_name):
        """Store the concept's embeddings in a DOUBLE[] column of its table, adding the column when missing."""
        from .predictive_embeddings import store_embeddings

        store_embeddings(self, concept_name, column_name)

    def explain(self, target_id, top_k=5, method="ood_robust", noise_std=0.1):
        from .predictive_explain import explain

        return explain(self, target_id, top_k, method, noise_std)
