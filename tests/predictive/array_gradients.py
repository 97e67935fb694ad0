"""Finite differences for the array layers' hand-written backward passes."""

import numpy as np


def central_difference(objective, array, index, step=1e-6):
    """(f(a + h) − f(a − h)) / 2h at one entry of `array`, changed in place and restored."""
    saved = array[index]
    array[index] = saved + step
    upper = objective()
    array[index] = saved - step
    lower = objective()
    array[index] = saved
    return (upper - lower) / (2 * step)


def one_sided_differences(objective, array, index, step=1e-6):
    """Forward and backward difference at one entry: they agree away from the kinks of a ReLU."""
    saved = array[index]
    centre = objective()
    array[index] = saved + step
    upper = objective()
    array[index] = saved - step
    lower = objective()
    array[index] = saved
    return (upper - centre) / step, (centre - lower) / step


def numeric_gradient(objective, array, step=1e-6):
    gradient = np.zeros_like(array)
    for index in np.ndindex(array.shape):
        gradient[index] = central_difference(objective, array, index, step)
    return gradient
