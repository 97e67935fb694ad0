"""Predictive reasoning: graph and tabular learners over a model's data; optional libraries load on first use."""
