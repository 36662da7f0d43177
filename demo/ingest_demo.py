"""Ingest a workflow output tree and ask it questions.

Writes a realistic output tree of the Vovedu workflow in a temporary
directory (demo/workflow_tree.py: four weeks of journals, weekly rundowns,
pre-market notes and other reports, line charts drawn with Pillow), creates a
database beside it with two encoders set, MiniLM sentence embeddings for the
texts and the ChartThumbnail descriptor for the charts, and runs the ingest
pipeline over the tree twice (the second run skips what the first stored).
Then it answers questions:

- `search`: plain semantic search over everything;
- `query_text` with a kind, a date range and a bias filter;
- a BM25 + vector fusion (reciprocal rank fusion) over the same documents;
- `query_image`: the charts that look like the gold chart.

Each hit is printed with its score, date, kind and title. Last, a long
month-end journal whose one distinctive fact sits in its final paragraph is
added: stored whole, its vector sees only its first 256 word pieces; stored as
passages (`IngestConfig.passages`), `search_documents` finds it first for a
paraphrase of the fact and shows the passage.

    python demo/ingest_demo.py
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

import zuziz
from zuziz._front_door import HNSW_QUANTIZATION
from zuziz.encoders import ChartThumbnail, MiniLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import workflow_tree  # noqa: E402


def title_of(metadata):
    """The first level-1 heading of a stored document, or the chart's asset."""
    if metadata.type == zuziz.Chart:
        return f"chart {metadata.asset}"
    try:
        with open(metadata.source_file, encoding="utf-8") as f:
            for line in f:
                if line.startswith("# "):
                    return line[2:].strip()
    except OSError:
        pass
    return pathlib.Path(metadata.source_file).name


def summary_of(metadata, width=110):
    """The start of a stored document's summary section, for the top hit."""
    if metadata.type == zuziz.Chart:
        return ""
    text = pathlib.Path(metadata.source_file).read_text(encoding="utf-8")
    for heading in ("## Summary\n", "## Executive Summary\n"):
        start = text.find(heading)
        if start >= 0:
            body = text[start + len(heading):].split("\n##")[0].strip().replace("\n", " ")
            return body if len(body) <= width else body[:width - 3].rstrip() + "..."
    return ""


def kind_of(metadata):
    return metadata.type.name if metadata.type.name != "???" else str(int(metadata.type))


def show_hits(question, hits):
    print(f"\nQ: {question}")
    if not hits:
        print("   (no hits)")
    for rank, hit in enumerate(hits):
        m = hit.metadata
        bias = f" {m.bias.lower()}" if m.bias else ""
        print(f"   {hit.score:6.3f}  {m.date or '----------'}  {kind_of(m):<18} {title_of(m)}{bias}")
        if rank == 0 and summary_of(m):
            print(f"           \"{summary_of(m)}\"")


def show_run(title, stats, root, seconds):
    print(f"\n{title} ({seconds:.1f} s of processor time)")
    print(f"  {stats!r} skipped={stats.skipped}")
    for entry in stats.error_messages:
        path, _, message = entry.rpartition(": ")
        print(f"  - {pathlib.Path(path).relative_to(root)}: {message}")
    # A figure that does not convert costs the figure, not the document.
    for warning in stats.warnings:
        print(f"  warning: {warning.replace(str(root) + os.sep, '')}")


def timed(call):
    start = time.process_time()
    result = call()
    return result, time.process_time() - start


def ask(db, root):
    show_hits("why did gold sell off after the inflation data?",
              db.search("why did gold sell off after the inflation data?", k=5))

    options = zuziz.QueryOptions()
    options.k = 5
    options.type_filter = zuziz.Journal
    options.date_from, options.date_to = "2025-02-24", "2025-03-07"
    options.bias_filter = "BULLISH"
    show_hits("bullish journals, 24 Feb - 7 Mar: central banks keep buying gold",
              db.query_text("central banks keep buying gold", options))

    # A kind filter is applied to the 6·k nearest vectors the index finds,
    # so a kind that is rare among them (four weekly rundowns beside twenty
    # journals that use the same words) needs a larger k to show up.
    options = zuziz.QueryOptions()
    options.k = 10
    options.type_filter = zuziz.WeeklyRundown
    show_hits("weekly rundowns: money flowing into bullion ETFs",
              db.query_text("money flowing into bullion ETFs", options)[:3])

    options = zuziz.QueryOptions()
    options.k = 10
    options.type_filter = zuziz.PreMarket
    options.date_from = "2025-03-01"
    show_hits("pre-market notes since 1 March: where do futures point at the open?",
              db.query_text("overnight Asian buyers and where futures point at the open", options)[:3])

    hybrid(db, "what happens to gold when the Fed signals rate cuts")
    hybrid(db, "scenario probabilities and price targets")

    options = zuziz.QueryOptions()
    options.k = 4
    options.type_filter = zuziz.Chart
    show_hits("charts that look like charts/GOLD.png", db.query_image(str(root / "charts" / "GOLD.png"), options))


def hybrid(db, question, k=5):
    """BM25 over the stored texts fused with the vector hits by reciprocal rank fusion."""
    texts = {}
    for kind in (zuziz.Journal, zuziz.WeeklyRundown, zuziz.PreMarket, zuziz.CatalystWatchlist,
                 zuziz.InstitutionalMatrix, zuziz.EconomicCalendar, zuziz.MonthlyReport,
                 zuziz.ThreeMonthReport, zuziz.OneYearReport, zuziz.Unknown):
        for m in db.find_by_type(kind):
            texts[m.id] = pathlib.Path(m.source_file).read_text(encoding="utf-8")
    bm25 = zuziz.BM25Engine()
    for vid, text in texts.items():
        bm25.add_document(vid, text)

    options = zuziz.QueryOptions()
    options.k = 20
    vector_hits = [h for h in db.query_text(question, options) if h.id in texts]
    lexical_hits = bm25.search(question, k=20)
    config = zuziz.HybridSearchConfig()
    config.fusion = zuziz.RRF
    fused = zuziz.HybridSearchEngine(config).combine(vector_hits, lexical_hits, k=k)

    print(f"\nQ (BM25 + vector, RRF): {question}")
    for hit in fused:
        m = db.get_metadata(hit.id)
        print(f"   {hit.combined_score:6.4f}  vec {hit.vector_score:5.3f}  bm25 {hit.lexical_score:6.3f}  "
              f"{m.date}  {kind_of(m):<18} {title_of(m)}")


DEEP_FACT = ("Late on Friday a Singapore desk confirmed that the Kalgoorlie refinery had "
             "shipped forty-one tonnes of silver bars to buyers in Mumbai during March, the "
             "largest monthly consignment it has ever recorded.")
DEEP_QUESTION = "How much silver did the Australian refinery send to India?"


def add_long_journal(root):
    """A month-end journal of every journal's sections, the fact at its end."""
    sections = []
    for path in sorted(root.glob("*_Journal.md")):
        body = path.read_text(encoding="utf-8").split("\n## ", 1)[-1]
        sections.append("## " + body.strip())
    text = "# Gold Journal: month-end review\n\n" + "\n\n".join(sections) + "\n\n" + DEEP_FACT + "\n"
    path = root / "2025-03-31_Journal.md"
    path.write_text(text, encoding="utf-8")
    return path, len(text.split())


def new_database(path):
    """A database with the default configuration and the graph codes zuziz's
    own tools use."""
    config = zuziz.DatabaseConfig()
    config.path = str(path)
    config.hnsw_quantization = HNSW_QUANTIZATION
    db = zuziz.VectorDatabase(config)
    db.init()
    return db


def passages(tmp, root, db, pipeline, config, text_encoder):
    long_journal, words = add_long_journal(root)
    print(f"\nadded {long_journal.name}: {words} words, the fact in its last paragraph")

    pipeline.ingest(config)  # stored whole, like the rest of the first database
    hits = db.search(DEEP_QUESTION, k=50)
    rank = next((i for i, h in enumerate(hits, 1)
                 if h.metadata and h.metadata.source_file == str(long_journal)), None)
    print(f"Q: {DEEP_QUESTION}")
    print(f"   one vector per document: the month-end journal ranks "
          f"{rank if rank else 'below 50'} of {len(db)}")

    db2 = new_database(tmp / "db-passages")
    db2.set_text_encoder(text_encoder)
    db2.set_image_encoder(ChartThumbnail())
    by_passage = zuziz.IngestConfig()
    by_passage.vovedu_output = root
    by_passage.passages = True
    stats, seconds = timed(lambda: zuziz.RodadoZezeda(db2).ingest(by_passage))
    show_run("the same tree stored as passages", stats, root, seconds)
    print(f"  {stats.passages_added} passages, {len(db2)} vectors with the charts")
    bm25 = zuziz.BM25Engine()
    ids = [m.id for kind in (zuziz.Journal, zuziz.WeeklyRundown, zuziz.PreMarket)
           for m in db2.find_by_type(kind)]
    for passage in zuziz.get_passages(db2, ids):
        if passage is not None:
            bm25.add_document(passage.id, passage.text)
    options = zuziz.QueryOptions()
    options.k = 3
    for mode in ("vector", "hybrid"):
        print(f"Q ({mode}, documents by their best passage): {DEEP_QUESTION}")
        for doc in zuziz.search_documents(db2, DEEP_QUESTION, options, mode=mode, engine=bm25):
            print(f"   {doc.score:6.4f}  {doc.date}  {pathlib.Path(doc.source_file).name:<26} "
                  f"passage {doc.best_passage}")
        top = zuziz.search_documents(db2, DEEP_QUESTION, options, mode=mode, engine=bm25)[0]
        snippet = " ".join(top.snippet.split())
        print(f"           \"{snippet[:160]}{'...' if len(snippet) > 160 else ''}\"")


def main():
    with tempfile.TemporaryDirectory(prefix="ingest_demo_") as tmp:
        tmp = pathlib.Path(tmp)
        root = tmp / "vovedu_output"
        written = workflow_tree.write_tree(root)
        print(f"output tree: {root}")
        for kind, paths in written.items():
            print(f"  {kind:<9} {len(paths):>3} files, e.g. {paths[0].relative_to(root)}")

        db = new_database(tmp / "db")
        (text_encoder, seconds) = timed(MiniLM)
        db.set_text_encoder(text_encoder)
        db.set_image_encoder(ChartThumbnail())
        print(f"\nencoders: {text_encoder!r} ({text_encoder.dimension}-d, projected into the "
              f"{db.config().dimension}-d database; loaded in {seconds:.2f} s), ChartThumbnail()")

        pipeline = zuziz.RodadoZezeda(db)
        config = zuziz.IngestConfig()
        config.vovedu_output = root
        stats, seconds = timed(lambda: pipeline.ingest(config))
        show_run("run 1: the whole tree", stats, root, seconds)
        stats, seconds = timed(lambda: pipeline.ingest(config))
        show_run("run 2: again (everything stored is skipped)", stats, root, seconds)
        print(f"\ndatabase size after ingest: {len(db)} vectors "
              f"({db.count_by_type(zuziz.Journal)} journals, {db.count_by_type(zuziz.Chart)} charts)")

        ask(db, root)
        passages(tmp, root, db, pipeline, config, text_encoder)

        # The module offers no parser of its own; the C++ demonstration built
        # beside it prints what the parser reads from each collected file.
        parse_demo = os.environ.get("VDB_DEMO_BIN")
        if parse_demo:
            print("\nper file, what the markdown parser reads (C++):")
            subprocess.run([os.path.join(parse_demo, "ingest_parse_demo"), str(root)], check=True)


if __name__ == "__main__":
    main()
