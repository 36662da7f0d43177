"""python/zuziz.pyi against the module, through scripts/check_stub.py: the stub
as written passes, and each kind of drift the check exists for is found."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_stub.py"
STUB = ROOT / "python" / "zuziz.pyi"


def check(stub):
    return subprocess.run([sys.executable, str(CHECK), str(stub)], capture_output=True,
                          text=True)


def test_the_stub_matches_the_module():
    result = check(STUB)
    assert result.stdout == ""
    assert result.returncode == 0


# Each edit of the stub, and the line the check prints for it.
DRIFTS = [
    ("a parameter renamed",
     "    def find_by_date(self, date: str) -> list[Metadata]: ...",
     "    def find_by_date(self, day: str) -> list[Metadata]: ...",
     "VectorDatabase.find_by_date: stub parameters (day), module (date)"),
    ("a default dropped",
     "    def search(self, query: str, k: int = 10) -> list[QueryResult]: ...",
     "    def search(self, query: str, k: int) -> list[QueryResult]: ...",
     "VectorDatabase.search: stub parameters (query, k), module (query, k=)"),
    ("keyword-only made positional",
     "def open_database(path: str, *, read_only: bool = False) -> VectorDatabase:",
     "def open_database(path: str, read_only: bool = False) -> VectorDatabase:",
     "zuziz.open_database: stub parameters (path, read_only=), module (path, *read_only=)"),
    ("a read-only property made writable",
     "    @property\n    def metadata(self) -> Metadata | None: ...",
     "    metadata: Metadata | None",
     "QueryResult.metadata: writable in the stub, read-only in the module"),
    ("a docstring changed",
     '    """Open an existing database"""',
     '    """Open a database"""',
     "zuziz.open_database: stub docstring 'Open a database', module 'Open an existing database'"),
    ("a function missing",
     "def has_llm_support() -> bool:\n"
     '    """Check if LLM support (llama.cpp) is compiled in"""\n',
     "",
     "zuziz: in the module, not in the stub: ['has_llm_support']"),
]


@pytest.mark.parametrize("name, old, new, expected", DRIFTS, ids=[d[0] for d in DRIFTS])
def test_each_drift_is_found(tmp_path, name, old, new, expected):
    text = STUB.read_text()
    assert text.count(old) == 1, name
    drifted = tmp_path / "zuziz.pyi"
    drifted.write_text(text.replace(old, new))
    result = check(drifted)
    assert result.returncode == 1
    assert expected in result.stdout.splitlines(), result.stdout


def test_names_out_of_order_are_found(tmp_path):
    text = STUB.read_text()
    block = ("def open_database(path: str, *, read_only: bool = False) -> VectorDatabase:\n"
             '    """Open an existing database"""\n\n')
    assert block in text
    moved = text.replace(block, "").replace("def rozaze_verudu_vo(", block + "def rozaze_verudu_vo(")
    (tmp_path / "zuziz.pyi").write_text(moved)
    result = check(tmp_path / "zuziz.pyi")
    assert result.returncode == 1
    assert result.stdout.startswith("zuziz: names in another order: ")
