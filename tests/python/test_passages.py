"""Documents stored as passages: a fact deep in a long journal is found by a
paraphrase (MiniLM), and replacing a document's passages survives SIGKILL
at any moment."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import zuziz

SUBJECTS = ["Gold", "Silver", "The dollar index", "Ten-year yields", "Copper", "Crude oil",
            "The euro", "Equity futures", "Platinum", "The yen"]
VERBS = ["edged higher", "slipped", "traded sideways", "rallied", "came under pressure",
         "recovered", "held steady", "extended losses", "firmed", "drifted lower"]
REASONS = ["after the payrolls report", "as traders priced in rate cuts",
           "on renewed haven demand", "while liquidity thinned into the close",
           "as the central bank kept its guidance", "after a hawkish speech",
           "on softer inflation data", "as exporters sold into strength",
           "amid quiet holiday trading", "after a technical breakout failed"]
TAILS = ["Positioning remains light.", "Support sits near the prior week's low.",
         "Momentum indicators are neutral.", "We keep the core view unchanged.",
         "Volatility stayed contained.", "Options skew barely moved."]


def market_prose(seed: int, words: int) -> str:
    """Paragraphs of plausible market commentary, about `words` words."""
    rng = random.Random(seed)
    paragraphs, count = [], 0
    while count < words:
        sentences = []
        for _ in range(rng.randint(3, 6)):
            s = f"{rng.choice(SUBJECTS)} {rng.choice(VERBS)} {rng.choice(REASONS)}."
            if rng.random() < 0.4:
                s += " " + rng.choice(TAILS)
            sentences.append(s)
        paragraph = " ".join(sentences)
        count += len(paragraph.split())
        paragraphs.append(paragraph)
    return "\n\n".join(paragraphs)


FACT = ("Late in the session a desk in Singapore confirmed that the Kalgoorlie refinery had "
        "shipped forty-one tonnes of silver bars to buyers in Mumbai during February, the "
        "largest monthly consignment it has ever recorded.")
QUESTION = "How much silver did the Australian refinery send to India last month?"


def write_tree(root: Path) -> Path:
    root.mkdir()
    long_journal = root / "2025-03-14_Journal.md"
    sections = [f"## Session {i}\n\n{market_prose(100 + i, 250)}" for i in range(12)]
    long_journal.write_text("# Gold Journal\n\nVIX 18.2\n\n" + "\n\n".join(sections) + "\n\n"
                            + FACT + "\n")
    assert len(long_journal.read_text().split()) >= 3000
    for day in range(3, 9):
        (root / f"2025-03-0{day}_Journal.md").write_text(
            f"# Journal {day}\n\n{market_prose(day, 280)}\n")
    return long_journal


def lexical_index(db: zuziz.VectorDatabase) -> zuziz.BM25Engine:
    ids = [m.id for m in db.find_by_type(zuziz.Journal)]
    engine = zuziz.BM25Engine()
    for passage in zuziz.get_passages(db, ids):
        engine.add_document(passage.id, passage.text)
    return engine


def test_a_fact_in_the_last_paragraph_of_a_long_journal_is_found_first(tmp_path):
    from zuziz.encoders import MiniLM

    long_journal = write_tree(tmp_path / "tree")
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_text_encoder(MiniLM())
    config = zuziz.IngestConfig()
    config.vovedu_output = str(tmp_path / "tree")
    config.passages = True
    stats = zuziz.RodadoZezeda(db).ingest(config)
    assert stats.errors == 0, stats.error_messages
    assert stats.journals_added == 7
    assert stats.passages_added == len(db) > 7

    engine = lexical_index(db)
    for mode in ("vector", "hybrid"):
        options = zuziz.QueryOptions()
        options.k = 5
        hits = zuziz.search_documents(db, QUESTION, options, mode=mode, engine=engine)
        assert hits[0].source_file == str(long_journal), mode
        assert hits[0].title == "Gold Journal"
        assert "Kalgoorlie" in hits[0].snippet, mode
        assert hits[0].best_passage > 10
        assert len({h.source_file for h in hits}) == len(hits) == 5


# --- crash safety ------------------------------------------------------------

# The child rewrites one journal between two versions and ingests it in
# passage mode, again and again, until it is killed. Version "a" has more
# passages than version "b"; every passage of a version names it. The
# versions are long so that storing one takes a while (the parent kills the
# child while it stores; a kill that lands between removing the old vectors
# and committing the new passages, were they in that order, is seen in
# most runs).
CHILD = textwrap.dedent("""
    import sys, zlib
    import numpy as np
    import zuziz

    def encode(texts):
        # Told to the parent, which kills the process a moment later: while
        # the passages are being stored.
        print("embedded", flush=True)
        out = np.zeros((len(texts), 32), dtype=np.float32)
        for row, text in enumerate(texts):
            for word in text.split():
                out[row, zlib.crc32(word.encode()) % 32] += 1.0
        return out + 0.01

    db_dir, journal = sys.argv[1], sys.argv[2]
    db = zuziz.open_database(db_dir)
    db.set_text_encoder(encode, dimension=32)
    config = zuziz.IngestConfig()
    config.vovedu_output = sys.argv[3]
    config.passages = True
    config.passage_words = 20
    config.passage_sections = True  # one passage per section
    pipeline = zuziz.RodadoZezeda(db)
    versions = {"a": 300, "b": 180}
    n = 0
    while True:
        name = "ab"[n % 2]
        text = "\\n\\n".join(
            f"## Part {i}\\n\\nversion{name} " + " ".join(f"w{i}x{j}" for j in range(15))
            for i in range(versions[name]))
        with open(journal, "w") as f:
            f.write(text)
        pipeline.ingest(config)
        print(n, flush=True)
        n += 1
""")


def visible_passages(db, journal):
    """The passages of the journal a document search shows (every one: a
    filtered search with k above the vector count measures them all)."""
    options = zuziz.QueryOptions()
    options.k = 1000
    options.type_filter = zuziz.Journal
    hits = zuziz.search_documents(db, "", options, mode="vector",
                                  vector=np.ones(32, dtype=np.float32))
    assert [h.source_file for h in hits] == [str(journal)]
    return zuziz.get_passages(db, hits[0].passage_ids)


def test_replacing_a_documents_passages_survives_sigkill(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    journal = tree / "2025-03-14_Journal.md"
    db_path = str(tmp_path / "db")
    config = zuziz.DatabaseConfig()
    config.path = db_path
    config.dimension = 32
    db = zuziz.VectorDatabase(config)
    db.init()
    del db
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    rng = random.Random(5)
    expected = {"versiona": 300, "versionb": 180}
    for round_ in range(16):
        child = subprocess.Popen([sys.executable, str(script), db_path, str(journal), str(tree)],
                                 stdout=subprocess.PIPE, text=True)
        # Let a few versions be stored, then kill it at a random moment of
        # storing one.
        for _ in range(rng.randint(2, 8)):
            assert child.stdout.readline(), "the child stopped"
        while child.stdout.readline().strip() != "embedded":
            pass
        time.sleep(rng.uniform(0.0, 0.06))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()

        db = zuziz.open_database(db_path)
        passages = visible_passages(db, journal)
        assert all(p is not None for p in passages), f"round {round_}: a vector without passage"
        versions = {w for p in passages for w in p.text.split() if w.startswith("version")}
        assert len(versions) == 1, f"round {round_}: a mix of {versions}"
        assert len(passages) == expected[versions.pop()], f"round {round_}"
        del db
    # A later run removes whatever vectors the kills left behind.
    db = zuziz.open_database(db_path)
    db.set_text_encoder(lambda texts: np.ones((len(texts), 32), dtype=np.float32), dimension=32)
    ingest = zuziz.IngestConfig()
    ingest.vovedu_output = str(tree)
    ingest.passages = True
    ingest.passage_words = 20
    ingest.passage_sections = True
    zuziz.RodadoZezeda(db).ingest(ingest)
    assert len(db) == len(visible_passages(db, journal))


def test_document_search_arguments(tmp_path):
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    with pytest.raises(RuntimeError, match="^Lexical search needs a lexical index$"):
        zuziz.search_documents(db, "gold", mode="lexical")
    with pytest.raises(ValueError, match="mode must be"):
        zuziz.search_documents(db, "gold", mode="semantic", engine=zuziz.BM25Engine())
    # Without an encoder the vector side fails as query_text does.
    with pytest.raises(RuntimeError,
                       match=r"^Text query requires ONNX Runtime \(VDB_USE_ONNX_RUNTIME\)$"):
        zuziz.search_documents(db, "gold", mode="vector")
    # A database that never stored passages has no passage store, and gets none.
    assert zuziz.get_passages(db, [1, 2]) == [None, None]
    assert zuziz.search_documents(db, "gold", mode="lexical", engine=zuziz.BM25Engine()) == []
    assert not (tmp_path / "db" / "passages.sqlite").exists()


# --- document search on threads ------------------------------------------------


def word_counts(texts):
    """A cheap deterministic text encoder: word counts hashed into 32 slots."""
    import zlib

    out = np.full((len(texts), 32), 0.01, dtype=np.float32)
    for row, text in enumerate(texts):
        for word in text.lower().split():
            out[row, zlib.crc32(word.encode()) % 32] += 1.0
    return out


def store_files_open(db_dir: Path) -> int:
    """How many of this process's file descriptors name the passage store's file."""
    target = str(db_dir / "passages.sqlite")
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == target
        except OSError:
            pass
    return count


@pytest.fixture
def passage_db(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    for day in range(1, 10):
        (tree / f"2025-03-0{day}_Journal.md").write_text(
            f"# Journal {day}\n\n{market_prose(day, 400)}\n")
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_text_encoder(word_counts, dimension=32)
    config = zuziz.IngestConfig()
    config.vovedu_output = str(tree)
    config.passages = True
    config.passage_words = 40
    stats = zuziz.RodadoZezeda(db).ingest(config)
    assert stats.errors == 0, stats.error_messages
    yield db, lexical_index(db), tmp_path / "db"
    db.close()


def test_document_searches_on_threads_answer_as_sequential_ones(passage_db):
    import threading

    db, engine, _ = passage_db
    options = zuziz.QueryOptions()
    options.k = 5
    questions = [f"{s.lower()} {v} {r}" for s, v, r in zip(SUBJECTS, VERBS, REASONS)]
    jobs = [(q, mode) for q in questions for mode in ("vector", "lexical", "hybrid")]

    def answer(question, mode):
        return [(h.source_file, h.score, list(h.passage_ids), h.snippet)
                for h in zuziz.search_documents(db, question, options, mode=mode, engine=engine)]

    expected = {job: answer(*job) for job in jobs}
    assert all(expected.values())
    got, failures = {}, []
    # Meanwhile a writer rewrites an indexed passage with its own text, which changes
    # nothing a search can see but takes the engine's lock exclusively again and again.
    [first] = zuziz.get_passages(db, [db.find_by_type(zuziz.Journal)[0].id])
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            engine.update_document(first.id, first.text)

    def search(n):
        try:
            for job in jobs[n::4] * 10:
                got.setdefault(job, []).append(answer(*job))
        except Exception as error:  # reported by the main thread
            failures.append(error)

    writer = threading.Thread(target=rewrite)
    threads = [threading.Thread(target=search, args=(n,)) for n in range(4)]
    writer.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    stop.set()
    writer.join(timeout=120)
    assert not failures
    assert sorted(got) == sorted(jobs)
    for job, answers in got.items():
        assert answers == [expected[job]] * 10, job


def test_the_passage_store_stays_open_until_the_database_is_closed_or_collected(passage_db):
    import gc

    db, engine, db_dir = passage_db
    options = zuziz.QueryOptions()
    options.k = 3
    before = zuziz.search_documents(db, "gold rallied", options, mode="lexical", engine=engine)
    assert store_files_open(db_dir) == 1
    zuziz.get_passages(db, [before[0].passage_ids[0]])
    zuziz.search_documents(db, "gold rallied", options, mode="hybrid", engine=engine)
    assert store_files_open(db_dir) == 1  # the same one, kept open
    db.close()
    assert store_files_open(db_dir) == 0
    # A closed database raises (search_documents answered [] on it), and
    # keeps nothing open.
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        zuziz.search_documents(db, "gold rallied", options, mode="lexical", engine=engine)
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        zuziz.get_passages(db, [before[0].passage_ids[0]])
    assert store_files_open(db_dir) == 0
    db.init()
    with db:
        again = zuziz.search_documents(db, "gold rallied", options, mode="lexical", engine=engine)
        assert [(h.source_file, h.score) for h in again] == [(h.source_file, h.score)
                                                              for h in before]
        assert store_files_open(db_dir) == 1
    assert store_files_open(db_dir) == 0
    other = zuziz.open_database(str(db_dir))
    zuziz.get_passages(other, [before[0].passage_ids[0]])
    assert store_files_open(db_dir) == 1
    del other
    gc.collect()
    assert store_files_open(db_dir) == 0
