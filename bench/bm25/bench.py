"""BM25Engine against bm25s (method="lucene") and rank_bm25 (BM25Okapi).

Generates a Zipfian corpus (50-300 words per document) and 1-3-word queries,
times the C++ engine through bm25_bench, times the peers on the same tokens in
this process (single-threaded), and prints the summary line last. Times are
CPU times of the process, as the machine may be shared.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

SYLLABLES = ["ka", "lo", "mi", "nu", "pe", "ra", "ti", "vo", "zu", "be", "da", "fo", "gi",
             "ho", "ju", "ke"]
STOP_WORDS = {"a", "an", "and", "are", "as", "at", "be", "by", "for", "from", "has", "he", "in",
              "is", "it", "its", "of", "on", "that", "the", "to", "was", "were", "will", "with",
              "this", "but", "they", "have"}


def make_vocabulary(size):
    """Pseudo-words of two or more syllables ending in a vowel: the engine's
    analysis keeps them unchanged (no stop word, nothing to stem)."""
    words = []
    for rank in range(size):
        n, parts = rank, []
        while True:
            parts.append(SYLLABLES[n % 16])
            n //= 16
            if n == 0 and len(parts) >= 2:
                break
        words.append("".join(parts))
    assert len(set(words)) == size and not STOP_WORDS & set(words)
    return words


def make_corpus(n_docs, vocab_size, n_queries, seed):
    rng = np.random.default_rng(seed)
    words = np.array(make_vocabulary(vocab_size), dtype=object)
    p = 1.0 / np.arange(1, vocab_size + 1) ** 1.07
    p /= p.sum()
    lengths = rng.integers(50, 301, size=n_docs)
    ids = rng.choice(vocab_size, size=int(lengths.sum()), p=p)
    bounds = np.concatenate([[0], np.cumsum(lengths)])
    docs = [words[ids[bounds[i]:bounds[i + 1]]].tolist() for i in range(n_docs)]
    # Query words follow the same distribution, without the 20 most common
    # ranks (which occur in nearly every document) and without repeats.
    queries = []
    while len(queries) < n_queries:
        size = int(rng.integers(1, 4))
        q = list(dict.fromkeys(words[rng.choice(vocab_size - 20, size=size, p=p[20:] / p[20:].sum()) + 20]))
        queries.append(q)
    return docs, queries


def run_ours(binary, corpus_path, queries_path, max_docs, k, top_path, repeats):
    out = subprocess.run([binary, corpus_path, queries_path, str(max_docs), str(k), top_path,
                          str(repeats)], check=True, capture_output=True, text=True).stdout
    values = dict(line.split(" ", 1) for line in out.strip().splitlines())
    tops = []
    with open(top_path) as f:
        for line in f:
            pairs = [p.split(":") for p in line.split()]
            tops.append([(int(i), float(s)) for i, s in pairs])
    return values, tops


def time_bm25s(docs, queries, k):
    import bm25s
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    start = time.process_time()
    retriever.index(docs, show_progress=False)
    build = time.process_time() - start
    # Ties are broken by id below, so ask for more than k.
    start = time.process_time()
    ids, scores = retriever.retrieve(queries, k=k, show_progress=False, n_threads=1)
    search = time.process_time() - start
    wide_ids, wide_scores = retriever.retrieve(queries, k=4 * k, show_progress=False,
                                               n_threads=1)
    tops = []
    for row_ids, row_scores in zip(wide_ids, wide_scores):
        pairs = sorted(((-float(s), int(i)) for i, s in zip(row_ids, row_scores) if s > 0))
        tops.append([i for _, i in pairs[:k]])
    return build, search, tops


def time_rank_bm25(docs, queries, k):
    from rank_bm25 import BM25Okapi
    start = time.process_time()
    model = BM25Okapi(docs)
    build = time.process_time() - start
    start = time.process_time()
    for q in queries:
        scores = model.get_scores(q)
        np.argpartition(-scores, k)[:k]
    search = time.process_time() - start
    return build, search


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    n_docs, n_queries, small_docs, small_queries, repeats = 100_000, 2000, 10_000, 200, 2
    if args.quick:
        n_docs, n_queries, small_docs, small_queries, repeats = 10_000, 300, 2_000, 50, 1
    k = 10
    t0 = time.process_time()
    docs, queries = make_corpus(n_docs, 50_000, n_queries, seed=42)
    corpus_path = os.path.join(args.workdir, "corpus.txt")
    queries_path = os.path.join(args.workdir, "queries.txt")
    with open(corpus_path, "w") as f:
        f.writelines(" ".join(d) + "\n" for d in docs)
    with open(queries_path, "w") as f:
        f.writelines(" ".join(q) + "\n" for q in queries)
    print(f"corpus: {n_docs} documents, {sum(map(len, docs))} words, {n_queries} queries "
          f"({time.process_time() - t0:.1f} s to generate)", flush=True)

    ours, our_tops = run_ours(args.binary, corpus_path, queries_path, n_docs, k,
                              os.path.join(args.workdir, "top.txt"), repeats)
    print(f"BM25Engine : build {float(ours['build_s']):.3f} s, "
          f"{float(ours['qps']):.0f} queries/s, {ours['terms'].strip()} terms", flush=True)
    for name in ["WeightedSum", "RRF", "CombSUM", "CombMNZ", "Borda"]:
        print(f"combine 1000+1000 -> 10, {name:<11}: {float(ours['combine_us_' + name]):.1f} us/call")

    b_build, b_search, b_tops = time_bm25s(docs, queries, k)
    b_qps = len(queries) / b_search
    print(f"bm25s      : build {b_build:.3f} s, {b_qps:.0f} queries/s", flush=True)

    shared = total = 0
    for ours_top, theirs in zip(our_tops, b_tops):
        shared += len({i for i, _ in ours_top} & set(theirs))
        total += max(len(theirs), len(ours_top))
    overlap = shared / total if total else 1.0

    small, small_tops = run_ours(args.binary, corpus_path, queries_path, small_docs, k,
                                 os.path.join(args.workdir, "top_small.txt"), repeats)
    r_build, r_search = time_rank_bm25(docs[:small_docs], queries[:small_queries], k)
    r_qps = small_queries / r_search
    print(f"rank_bm25  : {small_docs} documents, build {r_build:.3f} s, {r_qps:.1f} queries/s; "
          f"BM25Engine on them: {float(small['qps']):.0f} queries/s", flush=True)

    build_ratio = float(ours["build_s"]) / b_build
    qps_ratio = float(ours["qps"]) / b_qps
    vs_rank = float(small["qps"]) / r_qps
    print(f"bm25: build_ratio={build_ratio:.3f} qps_ratio={qps_ratio:.2f} "
          f"overlap10={overlap:.4f} vs_rank_bm25_qps={vs_rank:.1f}")


if __name__ == "__main__":
    sys.exit(main())
