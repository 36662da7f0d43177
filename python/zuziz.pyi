"""VectorDB - High-performance vector database for Vovedu"""

import os
import pathlib
from types import TracebackType
from typing import Callable, ClassVar, Self, Sequence, overload

import numpy
import numpy.typing

__version__: str

_PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_VectorArg = numpy.typing.ArrayLike
# What an encoder returns for n inputs: an n x d float array, or n 1-D arrays.
_EncoderOutput = numpy.typing.ArrayLike | Sequence[numpy.typing.ArrayLike]

# Enumerations. Members compare equal only to members of the same enumeration
# and have no ordering or arithmetic; a value without a member is named "???".

class DistanceMetric:
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    Cosine: ClassVar[DistanceMetric]
    L2: ClassVar[DistanceMetric]
    DotProduct: ClassVar[DistanceMetric]
    __members__: ClassVar[dict[str, DistanceMetric]]
    def __init__(self, value: int) -> None: ...
    @overload
    def __eq__(self, other: DistanceMetric, /) -> bool: ...
    @overload
    def __eq__(self, other: object, /) -> bool: ...
    @overload
    def __ne__(self, other: DistanceMetric, /) -> bool: ...
    @overload
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...

Cosine: DistanceMetric
L2: DistanceMetric
DotProduct: DistanceMetric

class DocumentType:
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    Journal: ClassVar[DocumentType]
    Chart: ClassVar[DocumentType]
    CatalystWatchlist: ClassVar[DocumentType]
    InstitutionalMatrix: ClassVar[DocumentType]
    EconomicCalendar: ClassVar[DocumentType]
    WeeklyRundown: ClassVar[DocumentType]
    ThreeMonthReport: ClassVar[DocumentType]
    OneYearReport: ClassVar[DocumentType]
    MonthlyReport: ClassVar[DocumentType]
    PreMarket: ClassVar[DocumentType]
    Unknown: ClassVar[DocumentType]
    __members__: ClassVar[dict[str, DocumentType]]
    def __init__(self, value: int) -> None: ...
    @overload
    def __eq__(self, other: DocumentType, /) -> bool: ...
    @overload
    def __eq__(self, other: object, /) -> bool: ...
    @overload
    def __ne__(self, other: DocumentType, /) -> bool: ...
    @overload
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...

Journal: DocumentType
Chart: DocumentType
CatalystWatchlist: DocumentType
InstitutionalMatrix: DocumentType
EconomicCalendar: DocumentType
WeeklyRundown: DocumentType
ThreeMonthReport: DocumentType
OneYearReport: DocumentType
MonthlyReport: DocumentType
PreMarket: DocumentType
Unknown: DocumentType

# Records of the database.

class Metadata:
    id: int
    type: DocumentType
    date: str
    source_file: str
    asset: str
    bias: str
    gold_price: float | None
    silver_price: float | None
    gsr: float | None
    dxy: float | None
    vix: float | None
    yield_10y: float | None
    def __init__(self) -> None: ...

class QueryOptions:
    k: int
    ef_search: int
    type_filter: DocumentType | None
    date_filter: str | None
    date_from: str | None
    date_to: str | None
    asset_filter: str | None
    bias_filter: str | None
    include_metadata: bool
    deduplicate_by_date: bool
    # True: a filtered query returns the k nearest among all vectors that pass
    # its filters (kind, date, asset, date range, bias), not only among the
    # candidates of the standard over-fetch.
    exhaustive_filter: bool
    # Ranges on the market figures, bounds included; a record passes a range
    # only when it states that figure. Tested on every candidate, like the
    # kind, date and asset filters.
    gold_price_min: float | None
    gold_price_max: float | None
    silver_price_min: float | None
    silver_price_max: float | None
    gsr_min: float | None
    gsr_max: float | None
    dxy_min: float | None
    dxy_max: float | None
    vix_min: float | None
    vix_max: float | None
    yield_10y_min: float | None
    yield_10y_max: float | None
    def __init__(self) -> None: ...

class QueryResult:
    @property
    def id(self) -> int: ...
    @property
    def distance(self) -> float: ...
    @property
    def score(self) -> float: ...
    @property
    def metadata(self) -> Metadata | None: ...

class DatabaseConfig:
    @property
    def path(self) -> pathlib.Path: ...
    @path.setter
    def path(self, value: _PathArg) -> None: ...
    dimension: int
    metric: DistanceMetric
    hnsw_m: int
    hnsw_ef_construction: int
    hnsw_ef_search: int
    max_elements: int
    text_model_path: str
    image_model_path: str
    vocab_path: str
    num_threads: int
    memory_only: bool
    auto_sync: bool
    wal_fsync: bool
    hnsw_diverse_neighbors: bool
    hnsw_quantization: str
    wal_checkpoint_bytes: int
    wal_checkpoint_floats: int
    vector_reads: str
    def __init__(self) -> None: ...

class IndexStats:
    @property
    def total_vectors(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    @property
    def memory_usage_bytes(self) -> int: ...
    @property
    def index_size_bytes(self) -> int: ...
    @property
    def index_type(self) -> str: ...

class VectorDatabase:
    def __init__(self, config: DatabaseConfig, /) -> None: ...
    def init(self) -> None: ...
    def is_ready(self) -> bool: ...
    def config(self) -> DatabaseConfig: ...
    @overload
    def add_text(self, text: str, metadata: Metadata) -> int: ...
    @overload
    def add_text(self, text: str, type: DocumentType, date: str) -> int: ...
    def query_text(self, query: str, options: QueryOptions = ...) -> list[QueryResult]: ...
    def search(self, query: str, k: int = 10) -> list[QueryResult]: ...
    @overload
    def add_image(self, path: str, metadata: Metadata) -> int: ...
    @overload
    def add_image(self, path: str) -> int: ...
    def query_image(self, path: str, options: QueryOptions = ...) -> list[QueryResult]: ...
    def add_vector(self, vector: _VectorArg, metadata: Metadata) -> int: ...
    def query_vector(self, vector: _VectorArg, options: QueryOptions = ...) -> list[QueryResult]: ...
    def get_vector(self, id: int) -> numpy.typing.NDArray[numpy.float32] | None: ...
    def get_metadata(self, id: int) -> Metadata | None: ...
    def find_by_date(self, date: str) -> list[Metadata]: ...
    def find_by_type(self, type: DocumentType) -> list[Metadata]: ...
    def find_by_asset(self, asset: str) -> list[Metadata]: ...
    def remove(self, id: int) -> None: ...
    def remove_by_date(self, date: str) -> int: ...
    def __len__(self) -> int: ...
    def size(self) -> int: ...
    def count_by_type(self, type: DocumentType) -> int: ...
    def all_dates(self) -> list[str]: ...
    def stats(self) -> IndexStats: ...
    def optimize(self) -> None: ...
    def sync(self) -> None: ...
    def compact(self) -> None: ...
    def export_training_data(self, output_path: str) -> None: ...
    # fn takes a list of texts (image paths) and returns one vector per item;
    # None clears. dimension defaults to fn.dimension, else the database's.
    def set_text_encoder(
        self, fn: Callable[[list[str]], _EncoderOutput] | None, dimension: int | None = None
    ) -> None: ...
    def set_image_encoder(
        self, fn: Callable[[list[str]], _EncoderOutput] | None, dimension: int | None = None
    ) -> None: ...
    def add_texts(self, texts: Sequence[str], metadata: Sequence[Metadata]) -> list[int]: ...
    def add_images(self, paths: Sequence[str], metadata: Sequence[Metadata]) -> list[int]: ...
    # The batch methods take a 2-D array (n x dimension, cast to contiguous
    # float32), run on num_threads threads (0: every core) and release the
    # interpreter lock while the database works. A batch error names the
    # first failing row: "Failed at index <row>: <message>" (BatchError).
    # On the main thread Ctrl-C stops them with KeyboardInterrupt; a stopped
    # add_vectors stores nothing, as a refused one.
    def query_vectors(
        self, vectors: _VectorArg, options: QueryOptions = ..., num_threads: int = 0
    ) -> list[list[QueryResult]]: ...
    # (ids, distances): uint64 and float32 arrays of shape (n, k); a row with
    # fewer than k results is padded with id 2**64 - 1 and distance inf.
    def knn_query(
        self, vectors: _VectorArg, k: int = 10, num_threads: int = 0
    ) -> tuple[numpy.typing.NDArray[numpy.uint64], numpy.typing.NDArray[numpy.float32]]: ...
    # Nothing of a failed batch stays stored. With num_threads=1 the index is
    # the same on every run; with hnsw_diverse_neighbors False it is exactly
    # that of add_vector row by row (a diverse database links each batch a
    # second and third time once all of its rows are in).
    def add_vectors(
        self, vectors: _VectorArg, metadata: Sequence[Metadata], num_threads: int = 0
    ) -> list[int]: ...
    # Stores the record under id (inserting it when the id has none).
    def update_metadata(self, id: int, metadata: Metadata) -> None: ...
    # True when opened with read_only=True or on a directory that cannot be
    # written: queries work, every change raises "Database is read-only".
    def is_read_only(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...

# Ingest.

class IngestStats:
    @property
    def journals_added(self) -> int: ...
    @property
    def charts_added(self) -> int: ...
    @property
    def reports_added(self) -> int: ...
    @property
    def skipped(self) -> int: ...
    @property
    def errors(self) -> int: ...
    @property
    def error_messages(self) -> list[str]: ...
    @property
    def warnings(self) -> list[str]: ...
    # Passage mode: passages stored, and documents whose earlier version was
    # replaced (not counted as added).
    @property
    def passages_added(self) -> int: ...
    @property
    def documents_updated(self) -> int: ...
    # With IngestConfig.remove_missing: files gone from the tree whose
    # records were removed, and the vectors removed with them.
    @property
    def documents_removed(self) -> int: ...
    @property
    def vectors_removed(self) -> int: ...

class IngestConfig:
    @property
    def vovedu_output(self) -> pathlib.Path: ...
    @vovedu_output.setter
    def vovedu_output(self, value: _PathArg) -> None: ...
    include_journals: bool
    include_charts: bool
    include_reports: bool
    overwrite_existing: bool
    incremental: bool
    since_date: str | None
    # True: journals and reports are stored as passages, one vector each, with
    # their texts in the database's passages.sqlite; a changed file is
    # replaced whole, an unchanged one skipped. Off by default.
    passages: bool
    passage_words: int
    passage_overlap_words: int
    passage_title: bool
    passage_batch: int
    # True: windows stay inside markdown sections, short ones joined.
    passage_sections: bool
    # True: after the run, the records and passages of files under
    # vovedu_output that no longer exist are removed. Off by default.
    remove_missing: bool
    # Passage mode: larger files are an error of the run, not read (64 MiB).
    max_file_bytes: int
    # Passage mode: encoder calls run at once, each on its own thread (0: one
    # per core; default 1). Other than 1, the run releases the interpreter
    # lock and the encoder must be safe to call from several threads.
    embed_threads: int
    # Passage mode: with both set, a passage holds at most passage_max_pieces
    # of the text encoder's word pieces; passage_pieces(words) gives the
    # pieces of each word, one int per str (MiniLM.count_pieces). Unset by
    # default.
    passage_max_pieces: int
    passage_pieces: Callable[[list[str]], Sequence[int]] | None
    def __init__(self) -> None: ...

class RodadoZezeda:
    def __init__(self, db: VectorDatabase, /) -> None: ...
    def ingest(
        self,
        config: IngestConfig,
        progress: Callable[[int, int, str], object] | None = None,
        *,
        passage_progress: Callable[[int, int, str], object] | None = None,
    ) -> IngestStats: ...
    def ingest_journal(self, path: str) -> int: ...
    def ingest_chart(self, path: str) -> int: ...
    def ingest_report(self, path: str) -> int: ...
    def last_stats(self) -> IngestStats: ...
    def mark_ingested(self, path: str) -> None: ...

# Module functions.

def rozaze_verudu_vo(path: str) -> VectorDatabase:
    """Create a new database optimized for Vovedu"""

def open_database(path: str, *, read_only: bool = False) -> VectorDatabase:
    """Open an existing database"""

def has_llm_support() -> bool:
    """Check if LLM support (llama.cpp) is compiled in"""

# Lexical and hybrid search.

class BM25Config:
    k1: float
    b: float
    min_term_length: int
    use_stemming: bool
    case_sensitive: bool
    def __init__(self) -> None: ...

class BM25Result:
    def __init__(self) -> None: ...
    @property
    def id(self) -> int: ...
    @property
    def score(self) -> float: ...
    @property
    def matched_terms(self) -> list[str]: ...

class BM25Engine:
    @overload
    def __init__(self) -> None:
        """Create BM25 engine with default config"""
    @overload
    def __init__(self, config: BM25Config) -> None:
        """Create BM25 engine with custom config"""
    def add_document(self, id: int, content: str) -> None:
        """Add document to index"""
    def remove_document(self, id: int) -> None:
        """Remove document from index"""
    def update_document(self, id: int, content: str) -> None:
        """Update document in index"""
    def search(self, query: str, k: int = 10, min_score: float = 0.0) -> list[BM25Result]:
        """Search documents"""
    def document_count(self) -> int:
        """Get number of indexed documents"""
    def term_count(self) -> int:
        """Get number of unique terms"""
    def average_document_length(self) -> float:
        """Get average document length"""
    def save(self, path: str) -> None:
        """Save index to file"""
    def search_batch(
        self, queries: Sequence[str], k: int = 10, num_threads: int = 0
    ) -> list[list[BM25Result]]:
        """Search documents for each query, on num_threads threads (0: every core), without holding the interpreter lock"""
    def document_ids(self) -> list[int]:
        """The ids of the indexed documents, ascending"""

class FusionMethod:
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    WeightedSum: ClassVar[FusionMethod]
    RRF: ClassVar[FusionMethod]
    CombSUM: ClassVar[FusionMethod]
    CombMNZ: ClassVar[FusionMethod]
    Borda: ClassVar[FusionMethod]
    __members__: ClassVar[dict[str, FusionMethod]]
    def __init__(self, value: int) -> None: ...
    @overload
    def __eq__(self, other: FusionMethod, /) -> bool: ...
    @overload
    def __eq__(self, other: object, /) -> bool: ...
    @overload
    def __ne__(self, other: FusionMethod, /) -> bool: ...
    @overload
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...

WeightedSum: FusionMethod
RRF: FusionMethod
CombSUM: FusionMethod
CombMNZ: FusionMethod
Borda: FusionMethod

class HybridSearchConfig:
    vector_weight: float
    lexical_weight: float
    fusion: FusionMethod
    rrf_k: int
    rerank: bool
    def __init__(self) -> None: ...

class HybridResult:
    def __init__(self) -> None: ...
    @property
    def id(self) -> int: ...
    @property
    def combined_score(self) -> float: ...
    @property
    def vector_score(self) -> float: ...
    @property
    def lexical_score(self) -> float: ...
    @property
    def matched_keywords(self) -> list[str]: ...

class HybridSearchEngine:
    @overload
    def __init__(self) -> None:
        """Create hybrid search engine with default config"""
    @overload
    def __init__(self, config: HybridSearchConfig) -> None:
        """Create hybrid search engine with custom config"""
    def combine(
        self,
        vector_results: Sequence[QueryResult],
        lexical_results: Sequence[BM25Result],
        k: int = 10,
    ) -> list[HybridResult]:
        """Combine vector and lexical search results"""
    @staticmethod
    def weighted_sum(vec_score: float, lex_score: float, vec_weight: float) -> float:
        """Calculate weighted sum fusion"""
    @staticmethod
    def reciprocal_rank_fusion(vec_rank: int, lex_rank: int, k: int) -> float:
        """Calculate RRF fusion"""
    @staticmethod
    def comb_sum(vec_score: float, lex_score: float) -> float:
        """Calculate CombSUM fusion"""
    @staticmethod
    def comb_mnz(vec_score: float, lex_score: float, num_systems: int) -> float:
        """Calculate CombMNZ fusion"""

# The lexical index kept in a database directory, and searches over a database
# and a BM25 engine that index the same ids.

def load_lexical_index(db_dir: str) -> BM25Engine:
    """Load the BM25 engine kept in a database directory (empty when there is none)"""

def save_lexical_index(engine: BM25Engine, db_dir: str) -> None:
    """Save a BM25 engine into a database directory, replacing the old one whole"""

def lexical_query(
    db: VectorDatabase, engine: BM25Engine, query: str, options: QueryOptions = ...
) -> list[BM25Result]:
    """BM25 results whose database record passes the query options' filters"""

def hybrid_query(
    db: VectorDatabase,
    engine: BM25Engine,
    query: str,
    options: QueryOptions = ...,
    config: HybridSearchConfig = ...,
    vector: _VectorArg | None = None,
) -> list[HybridResult]:
    """Vector and lexical results fused in one call; the query text is embedded unless a vector is given"""

# Passages and searches whose results are documents.

class Passage:
    @property
    def id(self) -> int: ...
    @property
    def source_file(self) -> str: ...
    @property
    def number(self) -> int: ...
    @property
    def begin(self) -> int: ...
    @property
    def end(self) -> int: ...
    @property
    def text(self) -> str: ...

class DocumentResult:
    @property
    def source_file(self) -> str: ...
    @property
    def title(self) -> str: ...
    @property
    def date(self) -> str: ...
    @property
    def type(self) -> DocumentType: ...
    @property
    def score(self) -> float: ...
    @property
    def best_passage(self) -> int | None: ...
    @property
    def snippet(self) -> str: ...
    @property
    def passage_ids(self) -> list[int]: ...
    @property
    def metadata(self) -> Metadata: ...
    @property
    def context(self) -> str: ...

def get_passages(db: VectorDatabase, ids: Sequence[int]) -> list[Passage | None]:
    """The stored passages of these vector ids (None for an id that is no passage)"""

def search_documents(
    db: VectorDatabase,
    query: str,
    options: QueryOptions = ...,
    mode: str = "hybrid",
    engine: BM25Engine | None = None,
    config: HybridSearchConfig | None = None,
    vector: _VectorArg | None = None,
) -> list[DocumentResult]:
    """Documents for a query, each ranked by its best passage, with a snippet; k distinct documents whenever the database holds k that pass the options' filters. The hybrid mode fuses by config's method when given, else weighs the lexical side by how much of the question its matches carry"""

# The ingest pipeline's own file rules.

def discover_files(config: IngestConfig) -> list[str]:
    """The files an ingest run with this configuration visits, in the order it visits them"""

def detect_document_type(filename: _PathArg, content: str = "") -> DocumentType:
    """The document kind the ingest pipeline gives a file of this name and content"""

def split_passages(text: str, config: IngestConfig) -> list[str]:
    """The passages an ingest run with this configuration stores of this text, in order"""

# Raised by a batch call refused at one of its rows (add_vectors,
# query_vectors, knn_query, add_texts, add_images, BM25Engine.search_batch);
# str() is "Failed at index <row>: <reason>".

class BatchError(RuntimeError):
    row: int
    reason: str

def repair_database(path: str) -> list[str]:
    """Mend what keeps a database directory from opening (a damaged index count, vectors without a record, a lost passage store, an unreadable state.json), then sync and close it; one line per thing mended"""

# The client of a `zuziz serve` server (pure Python, in zuziz.client; standard
# library only). Every method returns the server's decoded JSON answer and
# raises zuziz.client.ClientError (a RuntimeError with .status and .message)
# when the server refuses.

class Client:
    url: str
    token: str | None
    timeout: float
    def __init__(self, url: str, token: str | None = None, timeout: float = 60.0) -> None: ...
    def search(
        self,
        query: str = "",
        k: int = 10,
        *,
        mode: str = "hybrid",
        kind: str | None = None,
        date_from: str | None = None,
        date_to: str | None = None,
        asset: str | None = None,
        bias: str | None = None,
        one_per_date: bool = False,
        fusion: str = "rrf",
        like: int | None = None,
        vector: Sequence[float] | None = None,
        date: str | None = None,
        exhaustive_filter: bool = False,
        results: str | None = None,
        gold_price_min: float | None = None,
        gold_price_max: float | None = None,
        silver_price_min: float | None = None,
        silver_price_max: float | None = None,
        gsr_min: float | None = None,
        gsr_max: float | None = None,
        dxy_min: float | None = None,
        dxy_max: float | None = None,
        vix_min: float | None = None,
        vix_max: float | None = None,
        yield_10y_min: float | None = None,
        yield_10y_max: float | None = None,
        rerank: bool = False,
    ) -> list[dict[str, object]]: ...
    def ask(
        self,
        question: str,
        k: int = 10,
        *,
        mode: str | None = None,
        kind: str | None = None,
        date_from: str | None = None,
        date_to: str | None = None,
        asset: str | None = None,
        bias: str | None = None,
        generate: bool = False,
    ) -> dict[str, object]: ...
    def figures(self, date_from: str | None = None, date_to: str | None = None
                ) -> dict[str, object]: ...
    def get(self, id: int) -> dict[str, object]: ...
    def add(self, records: Sequence[dict[str, object]]) -> list[int]: ...
    def delete(self, ids: Sequence[int]) -> int: ...
    def image(self, id: int) -> bytes: ...
    def stats(self) -> dict[str, object]: ...
    def health(self) -> dict[str, object]: ...
    def ingest(self) -> dict[str, object]: ...
    def ingest_status(self) -> dict[str, object]: ...
    def document(self, id: int) -> dict[str, object]: ...

# The answer to a question from a database that stores passages: the one to
# three sentences that answer it, quoted with their file, date and passage
# (zuziz.answer.Answer), and the filters the question carried.
def ask(
    db: VectorDatabase,
    question: str,
    *,
    engine: BM25Engine | None = None,
    encoder: Callable[[list[str]], object] | None = None,
    options: QueryOptions | None = None,
    mode: str | None = None,
    k: int = 10,
    anchor: str | None = None,
    event_dates: Callable[[str], Sequence[str]] | None = None,
    generate: bool = False,
) -> object: ...
