import pathlib
import subprocess
import sys

import numpy as np
import pytest

import zuziz
from zuziz import encoders

FIXTURES = pathlib.Path(__file__).with_name("fixtures")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
import workflow_tree  # noqa: E402


@pytest.fixture(scope="module")
def minilm():
    return encoders.MiniLM()


def unit(rows):
    rows = np.asarray(rows, dtype=np.float64)
    return rows / np.linalg.norm(rows, axis=-1, keepdims=True)


# --- MiniLM -----------------------------------------------------------------

def test_minilm_agrees_with_the_fp32_reference_model(minilm):
    # Vectors of the fp32 sentence-transformers model, made once by
    # fixtures/make_minilm_reference.py; several texts run past 256 word pieces.
    reference = np.load(FIXTURES / "minilm_reference.npz")
    sentences = [str(s) for s in reference["sentences"]]
    assert len(sentences) >= 250 and (reference["tokens"] > 256).sum() >= 3

    ours = minilm(sentences)
    assert ours.dtype == np.float32 and ours.shape == (len(sentences), 384)
    np.testing.assert_allclose(np.linalg.norm(ours, axis=1), 1.0, atol=1e-5)
    cosines = np.sum(unit(ours) * unit(reference["vectors"]), axis=1)
    print(f"MiniLM vs fp32 reference: min cosine {cosines.min():.5f}, mean {cosines.mean():.5f}")
    assert cosines.mean() >= 0.999
    assert cosines.min() >= 0.99, sentences[int(cosines.argmin())]
    long_texts = reference["tokens"] > 256
    assert cosines[long_texts].min() >= 0.995


@pytest.mark.parametrize("anchor, paraphrase, unrelated", [
    ("The Fed held interest rates steady.", "The Federal Reserve left rates unchanged.",
     "My cat sleeps on the sofa all afternoon."),
    ("Gold prices rose as the dollar weakened.", "Bullion climbed while the US currency slipped.",
     "Gold medals were handed out at the swimming final."),
    ("Investors pulled money out of gold ETFs.", "Bullion funds saw outflows.",
     "The bakery sells fresh bread every morning."),
])
def test_minilm_paraphrase_scores_above_unrelated(minilm, anchor, paraphrase, unrelated):
    a, p, u = minilm([anchor, paraphrase, unrelated])
    assert a @ p > a @ u + 0.1


def test_minilm_batches_keep_input_order_and_do_not_change_vectors():
    texts = ["a much longer sentence about central bank gold purchases and the dollar index",
             "gold", "", "Silver lagged.", "CPI came in hot and ten-year yields jumped to 4.4%."]
    batched = encoders.MiniLM(batch_size=2)(texts)
    one_at_a_time = encoders.MiniLM(batch_size=1)
    alone = np.vstack([one_at_a_time([t]) for t in texts])
    np.testing.assert_allclose(batched, alone, atol=2e-5)
    assert encoders.MiniLM()([]).shape == (0, 384)


def test_minilm_cuts_texts_after_256_word_pieces(minilm):
    body = "gold " * 300
    head, with_tail = minilm([body, body + "the weather in Lisbon is sunny and warm today"])
    np.testing.assert_allclose(head, with_tail, atol=1e-6)
    shorter, extended = minilm(["gold " * 100, "gold " * 100 + "the weather in Lisbon is sunny"])
    assert shorter @ extended < 0.99


@pytest.mark.parametrize("bad, error", [("one text", TypeError), ([b"bytes"], TypeError), ([1], TypeError)])
def test_minilm_rejects_what_is_not_a_list_of_texts(minilm, bad, error):
    with pytest.raises(error):
        minilm(bad)


# --- OnnxImageEncoder ---------------------------------------------------------

POOL = 56          # 224 / 56 = a 4 × 4 grid of cells per channel
OUT_DIM = 16


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    """An image model small enough to recompute in NumPy: the mean of each
    channel over a 4 × 4 grid of 56-pixel cells, then a fixed affine map to
    16 floats. The grid makes the output depend on where pixels land."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(5)
    weight = rng.standard_normal((3 * 16, OUT_DIM)).astype(np.float32)
    bias = rng.standard_normal(OUT_DIM).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("AveragePool", ["pixels"], ["pooled"], kernel_shape=[POOL, POOL], strides=[POOL, POOL]),
         helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
         helper.make_node("MatMul", ["flat", "weight"], ["mapped"]),
         helper.make_node("Add", ["mapped", "bias"], ["embedding"])],
        "tiny_image_model",
        [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, ["batch", 3, 224, 224])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch", OUT_DIM])],
        [numpy_helper.from_array(weight, "weight"), numpy_helper.from_array(bias, "bias")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path = tmp_path_factory.mktemp("model") / "tiny.onnx"
    onnx.save(model, path)
    return path, weight, bias


def numpy_model(pixels, weight, bias):
    """pixels: (224, 224, 3) RGB in [0, 255] after the crop."""
    mean = np.array(encoders.CLIP_MEAN)
    std = np.array(encoders.CLIP_STD)
    normalised = (pixels / 255.0 - mean) / std
    chw = normalised.transpose(2, 0, 1)
    cells = chw.reshape(3, 4, POOL, 4, POOL).mean(axis=(2, 4)).reshape(-1)
    out = cells @ weight + bias
    return out / np.linalg.norm(out)


@pytest.mark.parametrize("width, height, crop", [
    # The shorter side is already 224, so resizing keeps the pixels and the
    # expected input is a plain centre crop of the array.
    (224, 336, (56, 280, 0, 224)),
    (336, 224, (0, 224, 56, 280)),
    (224, 224, (0, 224, 0, 224)),
    (224, 301, (38, 262, 0, 224)),   # (301 - 224) / 2 = 38.5, rounded to even
])
def test_onnx_image_encoder_matches_numpy(tiny_model, tmp_path, width, height, crop):
    from PIL import Image

    path, weight, bias = tiny_model
    pixels = np.random.default_rng(width + height).integers(0, 256, (height, width, 3), dtype=np.uint8)
    image_path = tmp_path / "noise.png"
    Image.fromarray(pixels, "RGB").save(image_path)

    encoder = encoders.OnnxImageEncoder(path)
    assert encoder.dimension == OUT_DIM
    got = encoder([str(image_path)])
    top, bottom, left, right = crop
    expected = numpy_model(pixels[top:bottom, left:right].astype(np.float64), weight, bias)
    assert got.dtype == np.float32 and got.shape == (1, OUT_DIM)
    np.testing.assert_allclose(got[0], expected, atol=1e-4)


def test_onnx_image_encoder_resizes_converts_and_batches(tiny_model, tmp_path):
    from PIL import Image

    path, weight, bias = tiny_model
    colours = [(200, 30, 90), (10, 250, 128), (77, 77, 77)]
    files = []
    # Flat colours survive any resampling unchanged, so the expected input is
    # known for odd sizes, a palette image and a grey one.
    for i, (size, mode) in enumerate([((500, 300), "RGB"), ((97, 1000), "P"), ((640, 480), "L")]):
        image = Image.new("RGB", size, colours[i])
        image = image.convert(mode) if mode != "P" else image.quantize(colors=4)
        files.append(tmp_path / f"flat{i}.png")
        image.save(files[-1])
    expected = []
    for file in files:
        with Image.open(file) as image:
            rgb = np.asarray(image.convert("RGB"), dtype=np.float64)[:1, :1]
        expected.append(numpy_model(np.broadcast_to(rgb, (224, 224, 3)), weight, bias))
    got = encoders.OnnxImageEncoder(path, batch_size=2)([str(f) for f in files])
    np.testing.assert_allclose(got, np.array(expected), atol=1e-4)

    raw = encoders.OnnxImageEncoder(path, normalize=False)([str(files[0])])
    assert abs(np.linalg.norm(raw[0]) - 1.0) > 1e-3


def test_onnx_image_encoder_errors(tiny_model, tmp_path):
    path, _, _ = tiny_model
    with pytest.raises(FileNotFoundError, match="no model file"):
        encoders.OnnxImageEncoder(tmp_path / "absent.onnx")
    encoder = encoders.OnnxImageEncoder(path)
    with pytest.raises(FileNotFoundError):
        encoder([str(tmp_path / "absent.png")])
    (tmp_path / "text.png").write_text("not an image")
    with pytest.raises(Exception, match="cannot identify image file"):
        encoder([str(tmp_path / "text.png")])
    assert encoder([]).shape == (0, OUT_DIM)


# --- ChartThumbnail -------------------------------------------------------------

def line_chart(path, values, size=(640, 360), colour=(214, 160, 32), background=(255, 255, 255)):
    from PIL import Image, ImageDraw

    image = Image.new("RGB", size, background)
    draw = ImageDraw.Draw(image)
    w, h = size
    low, high = min(values), max(values)
    points = [(20 + i * (w - 40) / (len(values) - 1), h - 20 - (v - low) / (high - low) * (h - 40))
              for i, v in enumerate(values)]
    draw.line(points, fill=colour, width=3)
    image.save(path)
    return path


@pytest.fixture
def charts(tmp_path):
    from PIL import Image

    rising = np.linspace(0, 10, 30) + np.sin(np.arange(30))
    paths = {
        "gold": line_chart(tmp_path / "gold.png", list(rising)),
        "falling": line_chart(tmp_path / "falling.png", list(-rising), colour=(30, 90, 200)),
        "dark": line_chart(tmp_path / "dark.png", list(rising), background=(20, 20, 30)),
    }
    with Image.open(paths["gold"]) as image:
        image.resize((500, 281), Image.Resampling.BILINEAR).save(tmp_path / "gold_small.png")
        image.save(tmp_path / "gold.jpg", quality=70)
    paths["gold_small"] = tmp_path / "gold_small.png"
    paths["gold_jpeg"] = tmp_path / "gold.jpg"
    return paths


def test_chart_thumbnail_near_duplicates_score_above_other_charts(charts):
    names = ["gold", "gold_small", "gold_jpeg", "falling", "dark"]
    vectors = encoders.ChartThumbnail()([str(charts[n]) for n in names])
    assert vectors.shape == (5, 512) and vectors.dtype == np.float32
    np.testing.assert_allclose(np.linalg.norm(vectors, axis=1), 1.0, atol=1e-6)
    similarity = dict(zip(names, vectors @ vectors[0]))
    assert min(similarity["gold_small"], similarity["gold_jpeg"]) > 0.97
    assert max(similarity["falling"], similarity["dark"]) < 0.9


def test_chart_thumbnail_is_deterministic(charts):
    paths = [str(p) for p in charts.values()]
    first = encoders.ChartThumbnail()(paths)
    again = subprocess.run(
        [sys.executable, "-c",
         "import sys; from zuziz import encoders; "
         "sys.stdout.buffer.write(encoders.ChartThumbnail()(sys.argv[1:]).tobytes())", *paths],
        check=True, capture_output=True).stdout
    assert again == first.tobytes()


def test_chart_thumbnail_transparency_and_flat_images(tmp_path):
    from PIL import Image

    clear = Image.new("RGBA", (64, 48), (0, 0, 0, 0))
    white = Image.new("RGB", (64, 48), (255, 255, 255))
    thumbnail = encoders.ChartThumbnail()
    np.testing.assert_array_equal(thumbnail.describe(clear), thumbnail.describe(white))
    # A flat image has no shape: only the colour half is set, at unit length.
    flat = thumbnail.describe(white)
    assert not flat[:256].any() and np.linalg.norm(flat) == pytest.approx(1.0)


# --- the sentence reranker ------------------------------------------------------

def test_sentences_split_prose_and_leave_headings_out():
    text = ("# Gold Journal: rate cut hopes\n\nGold: $2,650.50 | Bias: bullish\n\n## Summary\n"
            "The Fed cut rates. Gold rose 2.5% to a record.\nYields fell\nsharply today!\n"
            "- Support: $2,600 and $2,550\n- R1\n")
    assert encoders.sentences(text) == [
        "Gold: $2,650.50 | Bias: bullish", "The Fed cut rates.", "Gold rose 2.5% to a record.",
        "Yields fell sharply today!", "- Support: $2,600 and $2,550"]
    assert encoders.sentences("too short") == ["too short"]
    assert encoders.sentences(" \n ") == []


def bag_of_words(texts):
    """A stand-in encoder: one dimension per word of a small vocabulary."""
    vocabulary = ["gold", "fell", "yields", "jumped", "silver", "rallied", "storm", "rain"]
    rows = np.zeros((len(texts), len(vocabulary) + 1), dtype=np.float32)
    for i, text in enumerate(texts):
        for word in text.lower().replace(".", " ").split():
            if word in vocabulary:
                rows[i, vocabulary.index(word)] += 1
        rows[i, -1] = 0.1  # no all-zero row
    return rows


def test_sentence_reranker_scores_a_passage_by_its_closest_sentence():
    reranker = encoders.SentenceReranker(bag_of_words)
    diluted = "Gold fell a little. Silver rallied again. A storm brought rain. Yields jumped."
    focused = "The desk was quiet all day. Gold fell as yields jumped. Lunch was late."
    passages = [diluted, focused, "", "Storm and rain all over the valley today."]
    best = reranker.best_sentences("Why gold fell when yields jumped", passages)
    assert best[1] == (pytest.approx(best[1][0]), "Gold fell as yields jumped.")
    assert best[1][0] > best[0][0] > best[3][0] and best[2] == (-1.0, "")
    scores = reranker("Why gold fell when yields jumped", passages)
    assert scores.dtype == np.float32 and list(np.argsort(-scores)) == [1, 0, 3, 2]
    with pytest.raises(TypeError):
        reranker("question", "one passage, not a list")


# --- imports --------------------------------------------------------------------

def test_heavy_packages_load_only_when_an_encoder_is_made():
    script = (
        "import sys, zuziz, zuziz.encoders\n"
        "heavy = ('onnxruntime', 'tokenizers', 'PIL')\n"
        "print(sorted(m for m in heavy if m in sys.modules))\n"
        "zuziz.encoders.MiniLM(); zuziz.encoders.ChartThumbnail()\n"
        "print(sorted(m for m in heavy if m in sys.modules))\n")
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert out.splitlines() == ["[]", "['PIL', 'onnxruntime', 'tokenizers']"]


# --- with a database ------------------------------------------------------------

CORPUS = {
    "fed": "The Federal Reserve held rates and signalled two cuts later this year.",
    "cpi": "Consumer prices rose faster than expected, lifting Treasury yields.",
    "cb": "Central banks bought a record amount of gold for their reserves.",
    "etf": "Investors pulled money out of bullion exchange-traded funds for a third week.",
    "silver": "Silver lagged gold as industrial demand from solar makers cooled.",
    "vix": "Equity volatility spiked and the VIX jumped above 25.",
    "weather": "A heavy storm knocked out power across the valley overnight.",
    "recipe": "Whisk three eggs with a cup of sugar until pale.",
}


@pytest.mark.parametrize("question, expected", [
    ("Did the Fed cut interest rates?", "fed"),
    ("inflation surprise pushes bond yields up", "cpi"),
    ("official sector gold purchases", "cb"),
    ("investors withdrew money from gold funds", "etf"),
    ("fear gauge rises as stocks fall", "vix"),
    ("how do I bake a cake", "recipe"),
])
def test_search_finds_the_document_that_answers(minilm, tmp_path, question, expected):
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_text_encoder(minilm)
    ids = {}
    for name, text in CORPUS.items():
        m = zuziz.Metadata()
        m.source_file = name
        ids[db.add_text(text, m)] = name
    hits = db.search(question, k=3)
    assert [ids[h.id] for h in hits][0] == expected
    assert hits[0].metadata.source_file == expected


def test_demo_tree_is_stored_whole_and_charts_find_their_copies(minilm, tmp_path):
    written = workflow_tree.write_tree(tmp_path / "out")
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_text_encoder(minilm)
    db.set_image_encoder(encoders.ChartThumbnail())
    pipeline = zuziz.RodadoZezeda(db)
    config = zuziz.IngestConfig()
    config.vovedu_output = tmp_path / "out"

    stats = pipeline.ingest(config)
    # The one pre-market note whose "Gold, silver and copper" the figure
    # pattern misreads is the only file that may be refused.
    refused = [e for e in stats.error_messages if not e.endswith("2025-03-12_premarket.md: stof")]
    assert refused == []
    assert (stats.journals_added, stats.charts_added) == (len(written["journals"]), len(written["charts"]))
    assert stats.reports_added + stats.errors == len(written["reports"])
    assert len(db) == stats.journals_added + stats.charts_added + stats.reports_added
    assert pipeline.ingest(config).skipped == len(db)

    options = zuziz.QueryOptions()
    options.k, options.type_filter = 2, zuziz.Chart
    hits = db.query_image(str(tmp_path / "out" / "charts" / "GOLD.png"), options)
    assert [h.metadata.asset for h in hits] == ["GOLD", "GOLD_copy"]
    assert hits[1].score > 0.97


# Ten distinct facts planted among 190 notes that differ only in their
# figures: with the nearest-candidates rule the notes' group kept its links
# to itself, and six of the facts were found by no query, not even their own
# stored vector. A default database must reach every one of them.
FACTS = [
    ("The National Bank of Poland bought 21 tonnes of gold in April, its largest monthly purchase.",
     "Which central bank made its biggest gold purchase in April?"),
    ("A strike at a large Indonesian copper mine cut its output by a third.",
     "Why did copper production fall at the mine?"),
    ("India lowered its import duty on gold from 15 percent to 6 percent in the July budget.",
     "Did India change the tax on gold imports?"),
    ("Solar panel makers used a record 232 million ounces of silver last year.",
     "How much silver does the solar industry consume?"),
    ("The Swiss National Bank unexpectedly cut its policy rate to zero.",
     "What did the Swiss central bank do with interest rates?"),
    ("The futures exchange raised margin requirements for gold contracts by ten percent.",
     "Did the exchange change margins on gold futures?"),
    ("A cyberattack halted trading at the Shanghai Gold Exchange for two hours.",
     "Why was trading stopped in Shanghai?"),
    ("Turkey's central bank sold gold from its reserves to defend the lira.",
     "Which country sold gold to support its currency?"),
    ("Power cuts in South Africa widened the platinum supply deficit.",
     "What happened to platinum supply?"),
    ("The Royal Mint reported record sales of gold coins to retail buyers.",
     "Are retail investors buying gold coins?"),
]


def similar_notes(count):
    notes = []
    for i in range(count):
        move = ["rose", "fell", "edged up", "slipped"][i % 4]
        notes.append(
            f"Daily gold note {i + 1}: spot gold {move} {0.1 + (i % 9) * 0.1:.1f} percent to "
            f"{2600 + (i * 7) % 90} dollars an ounce while the dollar index held near "
            f"{103 + (i % 5) * 0.2:.1f}. Volumes were light and the bias stays neutral.")
    return notes


def test_default_database_reaches_every_stored_text_and_planted_fact(minilm, tmp_path):
    texts = similar_notes(190)
    for slot, (fact, _) in zip(range(7, 200, 19), FACTS):
        texts.insert(slot, fact)
    db = zuziz.rozaze_verudu_vo(str(tmp_path / "db"))
    db.set_text_encoder(minilm)
    ids = db.add_texts(texts, [zuziz.Metadata() for _ in texts])
    stored = np.stack([db.get_vector(i) for i in ids]).astype(np.float64)
    stored /= np.linalg.norm(stored, axis=1, keepdims=True)

    # Every stored vector, queried with itself, comes back first (or an equal
    # vector does).
    one = zuziz.QueryOptions()
    one.k = 1
    missed = [i for i, v in zip(ids, stored)
              if (hit := db.query_vector(v, one)) == [] or
              (hit[0].id != i and not np.allclose(stored[ids.index(hit[0].id)], v, atol=1e-6))]
    assert missed == []

    # Each fact's question finds, at rank 1, what brute force over the stored
    # vectors finds: the fact. The questions are projected as the database
    # projects them, through a scratch database with the same encoder.
    with zuziz.rozaze_verudu_vo(str(tmp_path / "questions")) as scratch:
        scratch.set_text_encoder(minilm)
        questions = [q for _, q in FACTS]
        qvecs = np.stack([scratch.get_vector(i)
                          for i in scratch.add_texts(questions, [zuziz.Metadata()] * len(questions))])
    for (fact, question), q in zip(FACTS, qvecs):
        best = ids[int(np.argmax(stored @ (q / np.linalg.norm(q))))]
        assert best == ids[texts.index(fact)], question
        assert [h.id for h in db.search(question, k=5)][:1] == [best], question
    db.close()
