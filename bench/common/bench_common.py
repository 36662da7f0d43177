"""Helpers the Python benchmarks share."""

import numpy as np

import zuziz

M = 16
EF_CONSTRUCTION = 200


def recall(found, truth):
    """Recall@k of rows of found ids against rows of true ids."""
    return sum(len(set(map(int, f)) & set(map(int, t))) for f, t in zip(found, truth)) / truth.size


def new_database(path, dim, **settings):
    """A database at path with M and ef_construction as the peers use them;
    settings names further DatabaseConfig properties."""
    config = zuziz.DatabaseConfig()
    config.path = str(path)
    config.dimension = dim
    config.hnsw_m = M
    config.hnsw_ef_construction = EF_CONSTRUCTION
    for name, value in settings.items():
        setattr(config, name, value)
    db = zuziz.VectorDatabase(config)
    db.init()
    return db


def embeddings(rng, n, dim, projection):
    """Text-like vectors: a low-rank latent part (rows of projection) plus a
    little noise."""
    latent = rng.standard_normal((n, projection.shape[0])).astype(np.float32)
    noise = 0.05 * rng.standard_normal((n, dim)).astype(np.float32)
    return (latent @ projection + noise).astype(np.float32)
