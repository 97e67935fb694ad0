"""Copying weights between the tensor network and the array network of the same graph."""

import torch

from veldra_duckdb.reasoners.predictive.predictive_nn import get_hetero_conv_module


def copy_array_weights_into(tensor_model, array_model):
    """Give every convolution of `tensor_model` the weights of the same relation's convolution in `array_model`."""
    with torch.no_grad():
        for layer, array_convs in (("conv1", array_model.conv1), ("conv2", array_model.conv2)):
            for edge_type, array_conv in array_convs.items():
                conv = get_hetero_conv_module(getattr(tensor_model, layer), edge_type)
                conv.high_pass = array_conv.high_pass
                for name in ("lin_src", "lin_dst", "lin_self"):
                    source, target = getattr(array_conv, name), getattr(conv, name)
                    target.weight.copy_(torch.from_numpy(source.W))
                    if source.b is not None:
                        target.bias.copy_(torch.from_numpy(source.b))
