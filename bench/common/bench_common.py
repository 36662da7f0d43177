"""Helpers the Python benchmarks share."""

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
