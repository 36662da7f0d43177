"""`zuziz ingest` killed at random while the tree changes under it, as a
crash loop: after every kill the two stores and the log are checked, and the
next complete run must leave what a clean ingest of the same tree leaves, the
lexical index included.

The lexical index went out of step for good: a run killed after it had
replaced or removed passages but before it saved `lexical.bm25` left the new
passages out of the index and the removed ones in it, and later runs never
mended it (37 of 120 rounds in a loop like this one).

The kills are driven by what the child reports (each encoder call, the
lexical update and its save), never by time. The suite runs a few rounds; a
long run:
    ZUZIZ_INGEST_CRASH_ROUNDS=100 pytest tests/python/test_ingest_crash.py
"""

import gc
import io
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap

import zuziz
from zuziz import cli

ROUNDS = int(os.environ.get("ZUZIZ_INGEST_CRASH_ROUNDS", "8"))
WORDS = [f"w{n}" for n in range(400)] + ["gold", "silver", "dollar", "yield", "bullion"]

ENCODERS = '''
import zlib
import numpy as np

class Encoder:
    """Bag of hashed words (texts) or of path bytes (charts), 32 floats."""
    dimension = 32

    def __init__(self, report=None):
        self.report = report

    def __call__(self, items):
        if self.report:
            self.report("encode")
        out = np.full((len(items), 32), 0.01, dtype=np.float32)
        for row, item in enumerate(items):
            for word in str(item).split():
                out[row, zlib.crc32(word.encode()) % 32] += 1.0
        return out
'''

CHILD = ENCODERS + textwrap.dedent('''
    import os
    import sys
    import zuziz
    from zuziz import cli

    def report(event):
        print(event, flush=True)

    # The steps after the pipeline: bring the lexical index in step, save it.
    update, save = cli.update_lexical, zuziz.save_lexical_index
    def reported_update(*args, **kwargs):
        report("update")
        return update(*args, **kwargs)
    def reported_save(*args, **kwargs):
        report("save")
        return save(*args, **kwargs)
    cli.update_lexical = reported_update
    zuziz.save_lexical_index = reported_save

    tree, db = sys.argv[1], sys.argv[2]
    quiet = open(os.devnull, "w")  # standard output carries the reports alone
    sys.exit(cli.main(["ingest", tree, "--db", db], out=quiet, err=quiet,
                      encoder_factory=lambda kind: Encoder(report)))
''')

namespace: dict = {}
exec(ENCODERS, namespace)
Encoder = namespace["Encoder"]


def ingest(tree, db):
    """One complete run in this process."""
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(["ingest", str(tree), "--db", str(db)],
                      encoder_factory=lambda kind: Encoder(), out=out, err=err)
    assert status == 0, err.getvalue()
    gc.collect()  # the run's database, and its LOCK, go now


def journal(rng, day):
    sections = []
    for n in range(rng.randint(1, 5)):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(60, 260)))
        sections.append(f"## Part {n}\n\n{words}\n")
    return f"# Journal {day}\n\nGold: $2,650.50 | Bias: bullish\n\n" + "\n".join(sections)


def change_tree(rng, tree):
    """Rewrites, removes and adds a few journals and reports; charts come and go."""
    (tree / "reports").mkdir(parents=True, exist_ok=True)
    (tree / "charts").mkdir(exist_ok=True)
    for day in range(1, 13):
        path = tree / f"2025-03-{day:02d}_Journal.md"
        dice = rng.random()
        if not path.exists() and dice < 0.5:
            path.write_text(journal(rng, day))
        elif path.exists() and dice < 0.3:
            path.write_text(journal(rng, day))
        elif path.exists() and dice < 0.4:
            path.unlink()
    for day in (3, 4):
        path = tree / "reports" / f"2025-03-{day:02d}_weekly_rundown.md"
        if rng.random() < 0.5:
            path.write_text(journal(rng, day))
    for name in ("GOLD.png", "SILVER.png"):
        path = tree / "charts" / name
        if rng.random() < 0.3 and path.exists():
            path.unlink()
        elif not path.exists():
            path.write_bytes(bytes(rng.randrange(256) for _ in range(64)))


def kill_at_random(rng, tree, db, script):
    """Runs the child and kills it after a random number of its reports (or
    lets it finish when it reports fewer)."""
    child = subprocess.Popen([sys.executable, str(script), str(tree), str(db)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    kill_after = rng.randint(1, 6)
    seen = 0
    while seen < kill_after and child.stdout.readline():
        seen += 1
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdout.close()


def texts(db):
    """The records the lexical index must hold: every text of the tree."""
    return sorted(r.id for r in cli.all_records(db) if int(r.type) != cli.CHART)


def check_stores(db):
    """What must hold after any kill: every passage belongs to its record's
    file, and no id names two texts."""
    records = cli.all_records(db)
    assert len(db) == len(records)
    passages = zuziz.get_passages(db, [r.id for r in records])
    for record, passage in zip(records, passages):
        if passage is not None:
            assert passage.source_file == record.source_file, record.id


def content(db_dir):
    """What a complete run leaves, independent of ids: the documents with
    their passages, the charts, and what lexical searches find."""
    with zuziz.open_database(str(db_dir), read_only=True) as db:
        records = cli.all_records(db)
        passages = zuziz.get_passages(db, [r.id for r in records])
        where = {r.id: (r.source_file, p.number if p else None) for r, p in zip(records, passages)}
        stored = sorted((r.source_file, int(r.type), p.number if p else -1, p.text if p else "")
                        for r, p in zip(records, passages))
        engine = zuziz.load_lexical_index(str(db_dir))
        in_step = engine.document_ids() == texts(db)
        every = zuziz.QueryOptions()
        every.k = 100000
        found = {word: sorted((where[h.id], round(h.score, 3))
                              for h in zuziz.lexical_query(db, engine, word, every))
                 for word in ("gold", "w7 w8", "bullion yield")}
    return stored, in_step, engine.document_count(), found


def test_ingest_killed_at_random_leaves_the_lexical_index_in_step(tmp_path):
    rng = random.Random(37)
    tree, db_dir = tmp_path / "tree", tmp_path / "db"
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    change_tree(rng, tree)
    ingest(tree, db_dir)
    out_of_step = []
    for round_ in range(ROUNDS):
        change_tree(rng, tree)
        kill_at_random(rng, tree, db_dir, script)
        with zuziz.open_database(str(db_dir)) as db:
            check_stores(db)
        ingest(tree, db_dir)
        clean = tmp_path / f"clean{round_}"
        ingest(tree, clean)
        got, want = content(db_dir), content(clean)
        if not got[1]:
            out_of_step.append(round_)
        assert got[0] == want[0], f"round {round_}: the stores differ from a clean ingest"
        assert got[2:] == want[2:], f"round {round_}: the lexical index differs"
        shutil.rmtree(clean)
    assert out_of_step == []


def test_a_lost_passage_store_is_refused_and_repair_stores_the_tree_again(tmp_path):
    """An emptied passages.sqlite was taken for a new store: the next ingest
    stored every document again beside the old vectors, hidden orphans."""
    rng = random.Random(5)
    tree, db_dir = tmp_path / "tree", tmp_path / "db"
    change_tree(rng, tree)
    ingest(tree, db_dir)
    want = content(db_dir)
    (db_dir / "passages.sqlite").write_bytes(b"")
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(["ingest", str(tree), "--db", str(db_dir)],
                      encoder_factory=lambda kind: Encoder(), out=out, err=err)
    assert status == cli.EXIT_USAGE
    assert "Passage store is empty: " in err.getvalue()
    assert f"run `zuziz repair --db {db_dir} --tree <tree>`" in err.getvalue()

    # Without the tree the repair mends the database but cannot store the
    # documents again, and says so.
    lexical = (db_dir / "lexical.bm25").read_bytes()
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["repair", "--db", str(db_dir)], out=out, err=err) == cli.EXIT_OK
    assert f"mended: {db_dir / 'passages.sqlite'}: empty" in out.getvalue()
    assert "lexical index: 0 documents" in out.getvalue()
    assert (db_dir / "lexical.bm25").read_bytes() != lexical
    with zuziz.open_database(str(db_dir), read_only=True) as db:
        assert {int(r.type) for r in cli.all_records(db)} <= {cli.CHART}

    out, err = io.StringIO(), io.StringIO()
    status = cli.main(["repair", "--db", str(db_dir), "--tree", str(tree)],
                      encoder_factory=lambda kind: Encoder(), out=out, err=err)
    assert status == cli.EXIT_OK, err.getvalue()
    assert content(db_dir) == want
