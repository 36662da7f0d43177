import gc
import os
import pathlib
import weakref

import numpy as np
import pytest

import zuziz

TEXT_ENCODING = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"
IMAGE_ENCODING = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)"


@pytest.fixture
def db(tmp_path):
    return zuziz.rozaze_verudu_vo(str(tmp_path / "db"))


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "out"
    (root / "charts").mkdir(parents=True)
    (root / "reports").mkdir()
    (root / "2025-03-14_Journal.md").write_text("# Gold Journal\nGold: $2,650.50\n## Summary\nUp.\n")
    (root / "2025-03-01_Journal.md").write_text("Gold, silver and copper\n")
    (root / "charts" / "GOLD.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (root / "reports" / "2025-03-14_weekly.md").write_text("# Weekly\n")
    return root


def config_for(root):
    config = zuziz.IngestConfig()
    config.vovedu_output = root
    return config


def test_ingest_config_defaults_and_properties(tmp_path):
    config = zuziz.IngestConfig()
    assert repr(config).startswith("<zuziz.IngestConfig object at ")
    assert (config.include_journals, config.include_charts, config.include_reports) == (True,) * 3
    assert config.overwrite_existing is False
    assert config.incremental is True
    assert config.since_date is None
    assert config.vovedu_output == pathlib.Path()

    for value in (str(tmp_path), os.fsencode(tmp_path), tmp_path):
        config.vovedu_output = value
        assert isinstance(config.vovedu_output, pathlib.Path)
        assert config.vovedu_output == tmp_path
    config.since_date = "2025-03-01"
    assert config.since_date == "2025-03-01"
    config.since_date = None
    assert config.since_date is None
    config.incremental = False
    assert config.incremental is False
    with pytest.raises(TypeError):
        config.vovedu_output = 5


def test_ingest_stats_has_no_constructor():
    with pytest.raises(TypeError):
        zuziz.IngestStats()


def test_missing_root_gives_an_empty_run(db, tmp_path):
    pipeline = zuziz.RodadoZezeda(db)
    assert repr(pipeline.last_stats()) == "<IngestStats journals=0 charts=0 reports=0 errors=0>"
    stats = pipeline.ingest(config_for(tmp_path / "nowhere"))
    assert (stats.journals_added, stats.charts_added, stats.reports_added,
            stats.skipped, stats.errors) == (0, 0, 0, 0, 0)
    assert stats.error_messages == []
    assert pipeline.last_stats().errors == 0
    assert repr(pipeline.last_stats()) == "<IngestStats journals=0 charts=0 reports=0 errors=0>"


def test_every_file_ends_as_an_error_entry(db, tree):
    pipeline = zuziz.RodadoZezeda(db)
    stats = pipeline.ingest(config_for(tree))
    expected = {
        str(tree / "2025-03-14_Journal.md"): TEXT_ENCODING,
        str(tree / "2025-03-01_Journal.md"): TEXT_ENCODING,
        str(tree / "charts" / "GOLD.png"): IMAGE_ENCODING,
        str(tree / "reports" / "2025-03-14_weekly.md"): TEXT_ENCODING,
    }
    assert stats.errors == len(expected)
    assert stats.journals_added == stats.charts_added == stats.reports_added == stats.skipped == 0
    assert dict(m.rsplit(": ", 1) for m in stats.error_messages) == expected
    assert repr(stats) == "<IngestStats journals=0 charts=0 reports=0 errors=4>"
    # A new list on every access.
    stats.error_messages.clear()
    assert len(stats.error_messages) == 4
    assert pipeline.last_stats().error_messages == stats.error_messages
    # The figure that does not convert is a warning, not the file's error.
    assert stats.warnings == [
        str(tree / "2025-03-01_Journal.md") + ': gold figure "," is not a number; left out']

    config = config_for(tree)
    config.since_date = "2025-03-14"
    config.include_charts = False
    again = pipeline.ingest(config)
    assert again.errors == 2  # nothing was marked as ingested, so both are tried again
    assert pipeline.last_stats().errors == 2


def test_warnings_is_a_read_only_list_after_error_messages(db, tree):
    names = list(vars(zuziz.IngestStats))
    assert names.index("warnings") == names.index("error_messages") + 1
    stats = zuziz.RodadoZezeda(db).ingest(config_for(tree))
    with pytest.raises(AttributeError):
        stats.warnings = []
    stats.warnings.clear()  # a new list on every access
    assert len(stats.warnings) == 1
    assert repr(stats) == "<IngestStats journals=0 charts=0 reports=0 errors=4>"


def test_a_figure_that_does_not_convert_is_a_warning_and_the_report_is_stored(tmp_path):
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_text_encoder(lambda texts: np.ones((len(texts), 512), np.float32))
    root = tmp_path / "out"
    (root / "reports").mkdir(parents=True)
    report = root / "reports" / "2025-03-10_premarket.md"
    report.write_text("# Pre-market\n\nGold, silver and copper open flat.\n")
    stats = zuziz.RodadoZezeda(db).ingest(config_for(root))
    assert (stats.reports_added, stats.errors, stats.error_messages) == (1, 0, [])
    assert stats.warnings == [f'{report}: gold figure "," is not a number; left out']
    assert len(db) == 1


def test_direct_calls_raise(db, tree, tmp_path):
    pipeline = zuziz.RodadoZezeda(db)
    with pytest.raises(RuntimeError, match=r"^Failed to open journal file$"):
        pipeline.ingest_journal(str(tmp_path / "missing.md"))
    with pytest.raises(RuntimeError, match=r"^Failed to open report file$"):
        pipeline.ingest_report(str(tmp_path / "missing.md"))
    # The pipeline never opens a chart: the database's message comes back.
    with pytest.raises(RuntimeError) as err:
        pipeline.ingest_chart(str(tmp_path / "missing.png"))
    assert str(err.value) == IMAGE_ENCODING
    with pytest.raises(RuntimeError) as err:
        pipeline.ingest_journal(str(tree / "2025-03-14_Journal.md"))
    assert str(err.value) == TEXT_ENCODING

    with pytest.raises(ValueError) as err:
        pipeline.ingest_journal(str(tree / "2025-03-01_Journal.md"))
    assert str(err.value) == "stof"
    huge = tmp_path / "huge.md"
    huge.write_text("DXY " + "9" * 60)
    with pytest.raises(IndexError) as err:
        pipeline.ingest_report(str(huge))
    assert str(err.value) == "stof"


def test_argument_checks(db, tmp_path):
    with pytest.raises(TypeError):
        zuziz.RodadoZezeda(db=db)
    with pytest.raises(TypeError):
        zuziz.RodadoZezeda()
    pipeline = zuziz.RodadoZezeda(db)
    with pytest.raises(TypeError):
        pipeline.ingest(None)
    with pytest.raises(TypeError):
        pipeline.ingest(str(tmp_path))
    assert pipeline.ingest(config=config_for(tmp_path / "nowhere")).errors == 0


def test_discovery_failure_raises_runtime_error(db, tmp_path):
    root_file = tmp_path / "not_a_dir"
    root_file.write_text("x")
    pipeline = zuziz.RodadoZezeda(db)
    with pytest.raises(RuntimeError):
        pipeline.ingest(config_for(root_file))


def test_pipeline_keeps_its_database_alive(tmp_path, tree):
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    alive = weakref.ref(db)
    pipeline = zuziz.RodadoZezeda(db)
    del db
    gc.collect()
    assert alive() is not None
    assert pipeline.ingest(config_for(tree)).errors == 4
    del pipeline
    gc.collect()
    assert alive() is None



def test_progress_is_called_after_every_file_in_run_order(db, tree):
    pipeline = zuziz.RodadoZezeda(db)
    calls = []
    stats = pipeline.ingest(config_for(tree), progress=lambda *args: calls.append(args))
    files = sorted(str(p) for p in (tree / "2025-03-14_Journal.md", tree / "2025-03-01_Journal.md",
                                     tree / "charts" / "GOLD.png",
                                     tree / "reports" / "2025-03-14_weekly.md"))
    assert [(done, total) for done, total, _ in calls] == [(i, 4) for i in range(1, 5)]
    assert sorted(path for _, _, path in calls) == files
    # Journals from the root, then charts, then reports.
    folders = [pathlib.Path(path).parent.name for _, _, path in calls]
    assert folders == ["out", "out", "charts", "reports"]
    # Every file failed without an encoder, and each was reported.
    assert stats.errors == 4
    assert repr(pipeline.last_stats()) == repr(stats)


def test_progress_errors(db, tree):
    pipeline = zuziz.RodadoZezeda(db)
    with pytest.raises(TypeError):
        pipeline.ingest(config_for(tree), progress=3)

    # An exception from the callback ends the run and reaches the caller; the
    # last run's statistics stay as they were.
    calls = []

    def stop(done, total, path):
        calls.append(done)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        pipeline.ingest(config_for(tree), progress=stop)
    assert calls == [1]
    assert pipeline.last_stats().errors == 0

    # Without a callback the call is the specified one.
    assert pipeline.ingest(config_for(tree), None).errors == 4
    assert pipeline.ingest(config=config_for(tree)).errors == 4


def test_encoder_calls_on_several_threads_release_the_interpreter(db, tmp_path):
    """With embed_threads, encoder calls of one run overlap on their own
    threads (each takes the interpreter lock), every passage keeps its own
    vector, and the progress callback still ends the run by raising."""
    import threading
    import time

    root = tmp_path / "many"
    root.mkdir()
    for i in range(6):
        words = " ".join(f"w{i}_{j}" for j in range(130))
        (root / f"2025-03-{i + 1:02d}_Journal.md").write_text(f"# J{i}\n\n{words}\n")
    running, most, lock = [0], [0], threading.Lock()

    def encode(texts):
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        time.sleep(0.05)  # without the interpreter lock: other calls run
        with lock:
            running[0] -= 1
        rows = np.zeros((len(texts), 512), dtype=np.float32)
        for row, text in enumerate(texts):
            rows[row, hash(text.split()[-1]) % 512] = 1.0
        return rows

    db.set_text_encoder(encode)
    config = config_for(root)
    config.passages, config.passage_batch, config.embed_threads = True, 1, 3
    assert zuziz.IngestConfig().embed_threads == 1

    def stop(done, total, path):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        zuziz.RodadoZezeda(db).ingest(config, progress=stop)
    stats = zuziz.RodadoZezeda(db).ingest(config, progress=lambda *args: None)
    assert stats.errors == 0 and most[0] >= 2
    ids = [r.id for r in db.find_by_type(zuziz.Journal)]
    assert len(ids) == 12  # two passages of each journal
    for id_, passage in zip(ids, zuziz.get_passages(db, ids)):
        assert np.argmax(db.get_vector(id_)) == hash(passage.text.split()[-1]) % 512


def test_marked_paths_are_skipped(db, tree):
    pipeline = zuziz.RodadoZezeda(db)
    pipeline.mark_ingested(str(tree / "charts" / "GOLD.png"))
    stats = pipeline.ingest(config_for(tree))
    assert (stats.skipped, stats.errors) == (1, 3)


@pytest.mark.parametrize("passages", [False, True])
def test_a_chart_named_like_a_report_is_stored_as_a_chart(tmp_path, passages):
    """A chart named GOLD_weekly.png in charts was read as a weekly rundown and
    refused as a text file with NUL bytes: an image in charts is a chart
    whatever words its name holds."""
    root = tmp_path / "out"
    (root / "charts").mkdir(parents=True)
    names = ["GOLD_weekly.png", "SILVER_Journal_3m.png", "DXY_premarket_calendar.png"]
    for name in names:
        (root / "charts" / name).write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR")
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_image_encoder(lambda paths: np.ones((len(paths), 512), dtype=np.float32))
    db.set_text_encoder(lambda texts: np.ones((len(texts), 512), dtype=np.float32))
    config = config_for(root)
    config.passages = passages
    stats = zuziz.RodadoZezeda(db).ingest(config)
    assert (stats.charts_added, stats.reports_added, stats.journals_added, stats.errors) == (3, 0, 0, 0)
    charts = db.find_by_type(zuziz.DocumentType.Chart)
    assert sorted(pathlib.Path(m.source_file).name for m in charts) == sorted(names)
    assert sorted(m.asset for m in charts) == ["DXY_premarket_calendar", "GOLD_weekly",
                                                "SILVER_Journal_3m"]


def long_journals(root, sizes):
    root.mkdir()
    for i, words in enumerate(sizes):
        body = " ".join(f"w{i}_{j}" for j in range(words))
        (root / f"2025-04-{i + 1:02d}_Journal.md").write_text(f"# J{i}\n\n{body}\n")


def passages_config(root):
    config = config_for(root)
    config.passages, config.passage_words, config.passage_batch = True, 10, 4
    return config


def one_hot(texts):
    rows = np.zeros((len(texts), 512), dtype=np.float32)
    rows[:, 0] = 1.0
    return rows


def test_passage_progress_tells_the_passages_embedded_inside_each_file(db, tmp_path):
    root = tmp_path / "long"
    long_journals(root, [98, 28])  # with the title: 10 and 3 passages
    db.set_text_encoder(one_hot)
    calls = []
    stats = zuziz.RodadoZezeda(db).ingest(
        passages_config(root), passage_progress=lambda *args: calls.append(args))
    assert stats.passages_added == 13 and stats.errors == 0
    by_file = {}
    for done, total, path in calls:
        by_file.setdefault(pathlib.Path(path).name, []).append((done, total))
    # Announced with its count once cut, then told as its passages go in.
    assert by_file["2025-04-01_Journal.md"][0] == (0, 10)
    assert by_file["2025-04-01_Journal.md"][-1] == (10, 10)
    dones = [done for done, _ in by_file["2025-04-01_Journal.md"]]
    assert dones == sorted(dones) and len(dones) >= 3
    assert by_file["2025-04-02_Journal.md"][0] == (0, 3)
    with pytest.raises(TypeError):
        zuziz.RodadoZezeda(db).ingest(passages_config(root), passage_progress=3)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_run_ended_inside_a_file_stores_whole_files_only(tmp_path, threads):
    """An exception of the passage callback in the middle of a file ends the
    run: the files committed before stay, the file under way leaves no vector
    and no passage behind, and the next run stores it whole."""
    root = tmp_path / "long"
    long_journals(root, [28, 198, 38])  # with the title: 3, 20 and 4 passages
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_text_encoder(one_hot)
    config = passages_config(root)
    config.embed_threads = threads

    def stop_inside_second(done, total, path):
        if path.endswith("2025-04-02_Journal.md") and done >= 8:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        zuziz.RodadoZezeda(db).ingest(config, passage_progress=stop_inside_second)
    records = db.find_by_type(zuziz.Journal)
    assert {pathlib.Path(r.source_file).name for r in records} == {"2025-04-01_Journal.md"}
    assert len(records) == db.size() == 3
    assert all(p is not None for p in zuziz.get_passages(db, [r.id for r in records]))

    stats = zuziz.RodadoZezeda(db).ingest(config)
    assert (stats.passages_added, stats.skipped, stats.errors) == (24, 1, 0)
    records = db.find_by_type(zuziz.Journal)
    assert len(records) == db.size() == 27
    assert all(p is not None for p in zuziz.get_passages(db, [r.id for r in records]))


def test_passages_bounded_by_word_pieces_and_a_failing_counter(db, tmp_path):
    """A counter of each word's pieces bounds every stored passage (here a word
    of digits counts as many pieces as it has digits); its exception, or a
    wrong number of counts, fails the file alone."""
    root = tmp_path / "pieces"
    root.mkdir()
    text = " ".join(str(10 ** (i % 6)) for i in range(300))
    (root / "2025-03-01_Journal.md").write_text(text)
    db.set_text_encoder(lambda texts: np.ones((len(texts), 512), dtype=np.float32))
    config = config_for(root)
    config.passages, config.passage_words, config.passage_overlap_words = True, 100, 10
    assert (config.passage_max_pieces, config.passage_pieces) == (0, None)

    def digits(words):
        return [len(w) for w in words]

    config.passage_max_pieces, config.passage_pieces = 60, digits
    assert config.passage_pieces is digits
    expected = zuziz.split_passages(text, config)
    assert max(sum(digits(p.split())) for p in expected) <= 60 < sum(digits(text.split()[:100]))
    stats = zuziz.RodadoZezeda(db).ingest(config)
    assert stats.errors == 0, stats.error_messages
    ids = [r.id for r in db.find_by_type(zuziz.Journal)]
    assert [p.text for p in sorted(zuziz.get_passages(db, ids), key=lambda p: p.number)] == expected

    (root / "2025-03-01_Journal.md").write_text(text + " changed")
    for counter, message in [(lambda words: 1 / 0, "division by zero"),
                             (lambda words: [1], "one count per word")]:
        config.passage_pieces = counter
        stats = zuziz.RodadoZezeda(db).ingest(config)
        assert stats.errors == 1 and message in stats.error_messages[0], stats.error_messages
    with pytest.raises(RuntimeError, match="one count per word"):
        zuziz.split_passages("a b", config)
    with pytest.raises(TypeError):
        config.passage_pieces = 5
