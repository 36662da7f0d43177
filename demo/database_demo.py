"""A tour of the zuziz vector database from Python.

Creates a database in a temporary directory, adds a few thousand NumPy
vectors with metadata, queries them with filters, syncs, reopens the
directory, adds more, and prints what it found and how long each step took.

    python demo/database_demo.py [--count 3000]
"""

import argparse
import contextlib
import datetime
import tempfile
import time

import numpy as np

import zuziz

ASSETS = ["XAUUSD", "XAGUSD", "DXY"]
KINDS = [zuziz.Journal, zuziz.Chart, zuziz.WeeklyRundown, zuziz.PreMarket]
BIASES = ["BULLISH", "BEARISH", "NEUTRAL"]

timings = []


@contextlib.contextmanager
def step(name):
    start = time.perf_counter()
    yield
    timings.append((name, time.perf_counter() - start))


def make_documents(rng, count, first_day, dimension):
    """Vectors clustered by asset (documents about one asset look alike) with
    a metadata record each."""
    centres = rng.standard_normal((len(ASSETS), dimension)).astype(np.float32)
    vectors, records = [], []
    for i in range(count):
        asset = int(rng.integers(len(ASSETS)))
        vectors.append(centres[asset] + 0.8 * rng.standard_normal(dimension).astype(np.float32))
        m = zuziz.Metadata()
        m.type = KINDS[int(rng.integers(len(KINDS)))]
        m.date = (first_day + datetime.timedelta(days=i * 90 // count)).isoformat()
        m.asset = ASSETS[asset]
        m.bias = BIASES[int(rng.integers(len(BIASES)))]
        m.source_file = f"journal_{m.date}.md"
        m.gold_price = float(2600 + rng.normal(0, 40))
        records.append(m)
    return np.stack(vectors), records


def show(title, results, limit=5):
    shown = f", the first {limit}" if len(results) > limit else ""
    print(f"\n{title}: {len(results)} result(s){shown}")
    for r in results[:limit]:
        m = r.metadata
        print(f"  id={r.id:<5} score={r.score:.4f}  {m.date}  {m.type.name:<13} "
              f"{m.asset:<7} {m.bias:<8} gold={m.gold_price:.1f}")


def options(k=5, **filters):
    o = zuziz.QueryOptions()
    o.k = k
    for name, value in filters.items():
        setattr(o, name, value)
    return o


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=3000, help="vectors to add first")
    args = parser.parse_args()

    rng = np.random.default_rng(2025)
    print(f"zuziz {zuziz.__version__}: {zuziz.__doc__}")
    with tempfile.TemporaryDirectory(prefix="zuziz-demo-") as tmp:
        path = f"{tmp}/vovedu.db"
        with step("create database"):
            db = zuziz.rozaze_verudu_vo(path)
        dimension = db.config().dimension
        vectors, records = make_documents(rng, args.count, datetime.date(2025, 1, 1), dimension)
        print(f"database at {db.config().path}: dimension {dimension}, "
              f"metric {db.config().metric.name}")

        with step(f"add {args.count} vectors"):
            ids = [db.add_vector(v, m) for v, m in zip(vectors, records)]
        print(f"added ids {ids[0]}..{ids[-1]}; {len(db)} vectors; {db.stats()}")

        # A noisy copy of one silver document.
        target = next(i for i, m in enumerate(records) if m.asset == "XAGUSD")
        probe = vectors[target] + 0.05 * rng.standard_normal(dimension).astype(np.float32)
        with step("query: nearest 5"):
            nearest = db.query_vector(probe, options())
        show(f"Nearest to a noisy copy of id {target + 1}", nearest)

        with step("query: journals only"):
            journals = db.query_vector(probe, options(type_filter=zuziz.Journal))
        show("Journals only", journals)

        with step("query: February, bullish"):
            # Date range and bias drop hits from the k nearest, so ask for many.
            february = db.query_vector(probe, options(k=300, ef_search=300,
                                                      date_from="2025-02-01",
                                                      date_to="2025-02-28",
                                                      bias_filter="BULLISH"))
        show("February, bullish, among the 300 nearest", february)

        with step("query: silver, one per date"):
            silver = db.query_vector(probe, options(asset_filter="XAGUSD",
                                                    deduplicate_by_date=True))
        show("Silver documents, the nearest of each date", silver)

        print(f"\n{db.count_by_type(zuziz.Chart)} charts; dates "
              f"{db.all_dates()[0]} .. {db.all_dates()[-1]}")

        with step("sync"):
            db.sync()
        del db

        with step("reopen"):
            db = zuziz.open_database(path)
        print(f"\nreopened: {len(db)} vectors, vector {target + 1} intact: "
              f"{np.array_equal(db.get_vector(target + 1), vectors[target])}")

        more_vectors, more_records = make_documents(rng, 500, datetime.date(2025, 4, 1),
                                                    dimension)
        with step("add 500 more after reopening"):
            more_ids = [db.add_vector(v, m) for v, m in zip(more_vectors, more_records)]
        print(f"new ids {more_ids[0]}..{more_ids[-1]}; {len(db)} vectors")
        with step("query: April onwards"):
            april = db.query_vector(more_vectors[7], options(k=3, date_from="2025-04-01"))
        show(f"Nearest to new id {more_ids[7]}, April onwards", april)
        with step("sync"):
            db.sync()

    print("\nstep                              seconds")
    for name, seconds in timings:
        print(f"  {name:<32}{seconds:8.4f}")
    adds = [seconds for name, seconds in timings if name.startswith("add ")]
    print(f"  {'total':<32}{sum(s for _, s in timings):8.4f}")
    print(f"add rate: {args.count / adds[0]:,.0f} vectors/s")


if __name__ == "__main__":
    main()
