"""The zuziz module surface: attributes, registration order, enumerations and
the record classes that need no database."""

import importlib
import os
import pathlib
import pickle
import shutil
import subprocess
import sys

import pytest

import zuziz

# Every name the module registers, in registration order; an enumeration's
# members follow it. Areas that are not built in yet are simply absent.
REGISTRATION_ORDER = [
    "DistanceMetric", "Cosine", "L2", "DotProduct",
    "DocumentType", "Journal", "Chart", "CatalystWatchlist", "InstitutionalMatrix",
    "EconomicCalendar", "WeeklyRundown", "ThreeMonthReport", "OneYearReport",
    "MonthlyReport", "PreMarket", "Unknown",
    "Metadata", "QueryOptions", "QueryResult", "DatabaseConfig", "IndexStats",
    "VectorDatabase",
    "IngestStats", "IngestConfig", "RodadoZezeda",
    "rozaze_verudu_vo", "open_database", "has_llm_support",
    "BM25Config", "BM25Result", "BM25Engine",
    "FusionMethod", "WeightedSum", "RRF", "CombSUM", "CombMNZ", "Borda",
    "HybridSearchConfig", "HybridResult", "HybridSearchEngine",
]

DATABASE_NAMES = REGISTRATION_ORDER[:REGISTRATION_ORDER.index("VectorDatabase") + 1] + [
    "rozaze_verudu_vo", "open_database", "has_llm_support"]

METRICS = {"Cosine": 0, "L2": 1, "DotProduct": 2}
DOCUMENT_TYPES = {
    "Journal": 0, "Chart": 1, "CatalystWatchlist": 2, "InstitutionalMatrix": 3,
    "EconomicCalendar": 4, "WeeklyRundown": 5, "ThreeMonthReport": 6, "OneYearReport": 7,
    "MonthlyReport": 8, "PreMarket": 10, "Unknown": 11,
}
ENUMS = [(zuziz.DistanceMetric, METRICS), (zuziz.DocumentType, DOCUMENT_TYPES)]


def test_module_attributes():
    assert zuziz.__doc__ == "VectorDB - High-performance vector database for Vovedu"
    assert zuziz.__version__ == "1.0.0"
    assert zuziz.has_llm_support() is False


def test_registration_order():
    for name in DATABASE_NAMES:
        assert hasattr(zuziz, name), name
    known = set(REGISTRATION_ORDER)
    registered = [name for name in zuziz.__dict__ if name in known]
    assert registered == [name for name in REGISTRATION_ORDER if name in zuziz.__dict__]
    # The package's own bookkeeping comes first, then __version__, then the
    # compiled core's names with nothing between them.
    names = list(zuziz.__dict__)
    first = names.index("DistanceMetric")
    assert names[first - 1] == "__version__"
    assert all(name.startswith("__") for name in names[:first])
    assert names[first:first + len(REGISTRATION_ORDER)] == REGISTRATION_ORDER


def test_names_belong_to_zuziz_and_pickles_name_the_package():
    for name in REGISTRATION_ORDER:
        value = getattr(zuziz, name)
        owner = value if isinstance(value, type) or callable(value) else type(value)
        assert owner.__module__ == "zuziz", name
    # The same bytes the module has always written: the class is found as
    # zuziz.DocumentType.
    assert pickle.dumps(zuziz.Chart, protocol=4) == (
        b"\x80\x04\x95 \x00\x00\x00\x00\x00\x00\x00\x8c\x05zuziz\x94\x8c\x0cDocumentType"
        b"\x94\x93\x94)\x81\x94K\x01b.")
    assert "_core" not in zuziz.__dict__


@pytest.mark.parametrize("name, text", [
    ("rozaze_verudu_vo", "Create a new database optimized for Vovedu"),
    ("open_database", "Open an existing database"),
    ("has_llm_support", "Check if LLM support (llama.cpp) is compiled in"),
])
def test_function_docstrings(name, text):
    assert getattr(zuziz, name).__doc__.rstrip("\n").endswith("\n" + text)


@pytest.mark.parametrize("enum, members", ENUMS)
def test_enum_members(enum, members):
    assert {name: int(m) for name, m in enum.__members__.items()} == members
    for name, value in members.items():
        member = getattr(enum, name)
        assert getattr(zuziz, name) is member
        assert enum(value) == member
        assert member.name == name and member.value == value
        assert int(member) == value and member.__index__() == value
        assert repr(member) == f"<{enum.__name__}.{name}: {value}>"
        assert str(member) == f"{enum.__name__}.{name}"
        assert hash(member) == hash(value)
        assert pickle.loads(pickle.dumps(member)) == member
        assert member.__getstate__() == value
    doc = "Members:" + "".join(f"\n\n  {name}" for name in members)
    assert enum.__doc__ == doc


def test_enum_has_no_member_for_unnamed_values():
    assert not hasattr(zuziz, "L2Squared") and "L2Squared" not in zuziz.DistanceMetric.__members__
    assert not hasattr(zuziz, "YearlyReport")
    assert "YearlyReport" not in zuziz.DocumentType.__members__
    assert zuziz.DocumentType(9).name == "???"
    assert int(zuziz.DocumentType(9)) == 9
    assert zuziz.DistanceMetric(3).name == "???"
    with pytest.raises(TypeError):
        zuziz.DocumentType(256)


def test_enum_comparisons_are_strict():
    assert (zuziz.DocumentType.Journal == 0) is False
    assert zuziz.DocumentType.Journal != 0
    assert zuziz.Cosine != zuziz.Journal  # both hold 0
    assert zuziz.Chart == zuziz.DocumentType(1)
    assert zuziz.Chart != zuziz.Journal
    assert len({zuziz.Chart, zuziz.DocumentType(1), zuziz.Journal}) == 2
    for operation in (lambda a, b: a < b, lambda a, b: a + b, lambda a, b: a | b,
                      lambda a, b: a & b, lambda a, b: a >= b):
        with pytest.raises(TypeError):
            operation(zuziz.Journal, zuziz.Chart)


def test_metadata_defaults_and_properties():
    m = zuziz.Metadata()
    assert (m.id, m.type, m.date, m.source_file, m.asset, m.bias) == (
        0, zuziz.Unknown, "", "", "", "")
    figures = ["gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y"]
    assert all(getattr(m, name) is None for name in figures)
    for name in ("content_hash", "created_at", "updated_at"):
        assert not hasattr(m, name)

    m.id, m.type, m.date = 2**64 - 1, zuziz.PreMarket, "2025-03-14"
    m.source_file, m.asset, m.bias = "a.md", "XAUUSD", "BULLISH"
    assert (m.id, m.type, m.date, m.source_file, m.asset, m.bias) == (
        2**64 - 1, zuziz.PreMarket, "2025-03-14", "a.md", "XAUUSD", "BULLISH")
    for name in figures:
        setattr(m, name, 2650.5)
        assert getattr(m, name) == 2650.5
        setattr(m, name, 0.1)  # held as a 32-bit float
        assert getattr(m, name) == pytest.approx(0.1, rel=1e-7) and getattr(m, name) != 0.1
        setattr(m, name, None)
        assert getattr(m, name) is None


@pytest.mark.parametrize("cls, name, value", [
    (zuziz.Metadata, "id", -1),
    (zuziz.Metadata, "id", 2**64),
    (zuziz.Metadata, "type", 1),
    (zuziz.Metadata, "date", None),
    (zuziz.QueryOptions, "k", -1),
    (zuziz.QueryOptions, "type_filter", 0),
    (zuziz.DatabaseConfig, "dimension", 2**32),
    (zuziz.DatabaseConfig, "num_threads", 2**31),
    (zuziz.DatabaseConfig, "metric", zuziz.Journal),
    (zuziz.DatabaseConfig, "path", 5),
])
def test_property_values_that_do_not_fit_raise_type_error(cls, name, value):
    with pytest.raises(TypeError):
        setattr(cls(), name, value)


def test_query_options_defaults_and_properties():
    o = zuziz.QueryOptions()
    assert (o.k, o.ef_search, o.include_metadata, o.deduplicate_by_date) == (10, 0, True, False)
    optional = ["type_filter", "date_filter", "date_from", "date_to", "asset_filter", "bias_filter"]
    assert all(getattr(o, name) is None for name in optional)
    o.k, o.ef_search, o.include_metadata, o.deduplicate_by_date = 3, 200, False, True
    o.type_filter = zuziz.Chart
    for name in optional[1:]:
        setattr(o, name, name)
    assert (o.k, o.ef_search, o.include_metadata, o.deduplicate_by_date) == (3, 200, False, True)
    assert o.type_filter == zuziz.Chart
    assert all(getattr(o, name) == name for name in optional[1:])
    for name in optional:
        setattr(o, name, None)
        assert getattr(o, name) is None


def test_database_config_defaults_and_properties():
    c = zuziz.DatabaseConfig()
    assert c.path == pathlib.Path("")
    assert (c.dimension, c.metric, c.hnsw_m, c.hnsw_ef_construction, c.hnsw_ef_search,
            c.max_elements) == (512, zuziz.Cosine, 16, 200, 50, 1000000)
    assert (c.text_model_path, c.image_model_path, c.vocab_path) == ("", "", "")
    assert (c.num_threads, c.memory_only, c.auto_sync) == (0, False, True)
    values = {"dimension": 3, "metric": zuziz.DotProduct, "hnsw_m": 8,
              "hnsw_ef_construction": 100, "hnsw_ef_search": 20, "max_elements": 10,
              "text_model_path": "t", "image_model_path": "i", "vocab_path": "v",
              "num_threads": -4, "memory_only": True, "auto_sync": False}
    for name, value in values.items():
        setattr(c, name, value)
    assert {name: getattr(c, name) for name in values} == values


class _PathLike:
    def __fspath__(self):
        return "/data/from-fspath"


@pytest.mark.parametrize("value, text", [
    ("/tmp/db one", "/tmp/db one"),
    ("relative/db", "relative/db"),
    (b"/tmp/bytes-db", "/tmp/bytes-db"),
    (pathlib.Path("/tmp/pathlib-db"), "/tmp/pathlib-db"),
    (_PathLike(), "/data/from-fspath"),
])
def test_database_config_path_round_trip(value, text):
    c = zuziz.DatabaseConfig()
    c.path = value
    assert isinstance(c.path, pathlib.Path)
    assert str(c.path) == text


def test_metadata_repr():
    m = zuziz.Metadata()
    assert repr(m) == "<Metadata id=0 type=unknown date=''>"
    m.id, m.type, m.date = 7, zuziz.Journal, "2025-03-14"
    assert repr(m) == "<Metadata id=7 type=journal date='2025-03-14'>"
    names = ["journal", "chart", "catalyst_watchlist", "institutional_matrix",
             "economic_calendar", "weekly_rundown", "3m_report", "1y_report", "monthly_report",
             "yearly_report", "premarket", "unknown", "unknown"]
    for value, name in zip(list(range(12)) + [200], names):
        m.type = zuziz.DocumentType(value)
        assert repr(m) == f"<Metadata id=7 type={name} date='2025-03-14'>"


def test_result_classes_have_no_constructor():
    for cls in (zuziz.QueryResult, zuziz.IndexStats):
        with pytest.raises(TypeError):
            cls()
    assert not hasattr(zuziz.IndexStats, "metric")


def _other_interpreter():
    for candidate in ("python3.11", "python3.10"):
        path = shutil.which(candidate)
        if path:
            return path
    return None


@pytest.mark.skipif(_other_interpreter() is None, reason="needs a Python other than 3.12")
def test_import_refuses_other_interpreters():
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.ExtensionFileLoader('zuziz._core', sys.argv[1])\n"
        "spec = importlib.util.spec_from_loader('zuziz._core', loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print(sys.version)\n")
    core = importlib.import_module("zuziz._core").__file__
    out = subprocess.run([_other_interpreter(), "-c", code, core], check=True,
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": ""})
    message, version = out.stdout.splitlines()[:2]
    assert message == ("Python version mismatch: module was compiled for Python 3.12, but the "
                       f"interpreter version is incompatible: {version}.")
    assert sys.version.startswith("3.12")


def test_numpy_is_imported_on_the_first_vector_only(tmp_path):
    code = (
        "import sys, zuziz\n"
        "db = zuziz.rozaze_verudu_vo(sys.argv[1])\n"
        "assert db.get_vector(1) is None and db.query_text is not None\n"
        "print('numpy' in sys.modules)\n"
        "db.add_vector([0.5] * 512, zuziz.Metadata())\n"
        "print('numpy' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "db")], check=True,
                         capture_output=True, text=True).stdout.split()
    assert out == ["False", "True"]
