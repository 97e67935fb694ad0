"""Predictive reasoners over a model's data."""
