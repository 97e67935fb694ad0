"""Tiny ONNX graphs built with onnx.helper, for the engine's native inference."""

from __future__ import annotations

import numpy as np

QUANTILE_LEVELS = np.arange(1, 1000, dtype=np.float64) / 1000.0


def _save(graph, path, opset=17):
    import onnx
    from onnx import helper

    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def _quantile_inputs(features):
    from onnx import TensorProto, helper

    return [helper.make_tensor_value_info("X_context", TensorProto.FLOAT, ["n", features]),
            helper.make_tensor_value_info("y_context", TensorProto.FLOAT, ["n"]),
            helper.make_tensor_value_info("X_test", TensorProto.FLOAT, ["m", features])]


def empirical_quantile_graph(path, features=2, width=999):
    """Every predicted row gets the context targets' quantiles at 0.001 ... 0.999 (linear interpolation, as
    numpy.quantile's default): X_test only sets the number of rows."""
    from onnx import TensorProto, helper, numpy_helper

    def const(name, array):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))

    levels = (np.arange(1, width + 1) / (width + 1)).astype(np.float32)
    nodes = [
        const("levels", levels), const("one", np.array(1.0, np.float32)), const("width", np.array([width], np.int64)),
        const("zero", np.array([0], np.int64)), const("first", np.array([1], np.int64)),
        helper.make_node("Shape", ["y_context"], ["n_shape"]),
        helper.make_node("TopK", ["y_context", "n_shape"], ["sorted", "order"], largest=0, sorted=1),
        helper.make_node("Cast", ["n_shape"], ["n_float"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["n_float", "one"], ["last"]),
        helper.make_node("Mul", ["levels", "last"], ["position"]),
        helper.make_node("Floor", ["position"], ["low"]),
        helper.make_node("Ceil", ["position"], ["high"]),
        helper.make_node("Sub", ["position", "low"], ["fraction"]),
        helper.make_node("Cast", ["low"], ["low_index"], to=TensorProto.INT64),
        helper.make_node("Cast", ["high"], ["high_index"], to=TensorProto.INT64),
        helper.make_node("Gather", ["sorted", "low_index"], ["a"]),
        helper.make_node("Gather", ["sorted", "high_index"], ["b"]),
        helper.make_node("Sub", ["b", "a"], ["step"]),
        helper.make_node("Mul", ["fraction", "step"], ["lift"]),
        helper.make_node("Add", ["a", "lift"], ["row"]),
        helper.make_node("Shape", ["X_test"], ["test_shape"]),
        helper.make_node("Slice", ["test_shape", "zero", "first"], ["m"]),
        helper.make_node("Concat", ["m", "width"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["row", "out_shape"], ["quantiles"]),
    ]
    out = helper.make_tensor_value_info("quantiles", TensorProto.FLOAT, ["m", width])
    return _save(helper.make_graph(nodes, "empirical_quantiles", _quantile_inputs(features), [out]), path)


def pairing_graph(path, features="F"):
    """Every quantile of a predicted row is its first feature plus sum(first context feature * target): right only
    when context rows and targets are paired in order."""
    from onnx import TensorProto, helper, numpy_helper

    def const(name, array):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))

    nodes = [
        const("zero", np.array([0], np.int64)), const("first", np.array([1], np.int64)),
        const("axis", np.array([1], np.int64)), const("width", np.array([999], np.int64)),
        helper.make_node("Slice", ["X_context", "zero", "first", "axis"], ["context_first"]),
        helper.make_node("Reshape", ["context_first", "width_free"], ["context_vector"]),
        helper.make_node("Mul", ["context_vector", "y_context"], ["products"]),
        helper.make_node("ReduceSum", ["products"], ["paired"], keepdims=0),
        helper.make_node("Slice", ["X_test", "zero", "first", "axis"], ["test_first"]),
        helper.make_node("Add", ["test_first", "paired"], ["row_value"]),
        helper.make_node("Shape", ["X_test"], ["test_shape"]),
        helper.make_node("Slice", ["test_shape", "zero", "first"], ["m"]),
        helper.make_node("Concat", ["m", "width"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["row_value", "out_shape"], ["quantiles"]),
    ]
    nodes.insert(0, const("width_free", np.array([-1], np.int64)))
    out = helper.make_tensor_value_info("quantiles", TensorProto.FLOAT, ["m", 999])
    return _save(helper.make_graph(nodes, "pairing", _quantile_inputs(features), [out]), path)


def feature_probe_graph(path, column, features):
    """A graph network stand-in over x [N, F]: logits (0, x[:, column]), so the engine's class-1 probability is the
    logistic of that feature and gives it back exactly."""
    from onnx import TensorProto, helper, numpy_helper

    def const(name, array):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))

    nodes = [
        const("index", np.array([column], np.int64)),
        helper.make_node("Gather", ["x", "index"], ["picked"], axis=1),
        helper.make_node("Sub", ["picked", "picked"], ["zeros"]),
        helper.make_node("Concat", ["zeros", "picked"], ["logits"], axis=1),
    ]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", features]),
              helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "E"])]
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 2])
    return _save(helper.make_graph(nodes, "feature_probe", inputs, [out]), path)
