from veldra_duckdb.reasoners.predictive import GNN, PropertyTransformer
