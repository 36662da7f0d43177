"""The processor check that runs before the compiled core is loaded."""

import subprocess
import sys

import pytest

import zuziz
import zuziz._cpu as cpu

FLAGS = "fpu vme de pse tsc msr sse sse2 ssse3 sse4_1 sse4_2 avx"


def cpuinfo(flags):
    # Two processors, as /proc/cpuinfo lists them; the first one decides.
    block = ("processor\t: {n}\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU\n"
             "flags\t\t: {flags}\nbogomips\t: 4800.00\n\n")
    return block.format(n=0, flags=flags) + block.format(n=1, flags=flags)


@pytest.mark.parametrize("text, missing", [
    (cpuinfo(FLAGS + " avx2 fma"), []),
    (cpuinfo("fma " + FLAGS + " avx2"), []),
    (cpuinfo(FLAGS + " fma"), ["avx2"]),
    (cpuinfo(FLAGS + " avx2"), ["fma"]),
    (cpuinfo(FLAGS), ["avx2", "fma"]),
    # Look-alike flags are not the feature.
    (cpuinfo(FLAGS + " avx512f fma4"), ["avx2", "fma"]),
    # No flags line (another architecture, an empty file): nothing to judge.
    ("processor\t: 0\nFeatures\t: fp asimd evtstrm\n", []),
    ("", []),
])
def test_missing_features(text, missing):
    assert cpu.missing_features(text) == missing


def test_check_names_what_is_missing_and_passes_when_unreadable(tmp_path):
    path = tmp_path / "cpuinfo"
    path.write_text(cpuinfo(FLAGS))
    with pytest.raises(ImportError) as e:
        cpu.check_processor(str(path))
    assert str(e.value) == ("zuziz needs a processor with AVX2 and FMA instructions; "
                            "this one lacks AVX2 and FMA")
    path.write_text(cpuinfo(FLAGS + " avx2 fma"))
    cpu.check_processor(str(path))
    cpu.check_processor(str(tmp_path / "absent"))
    cpu.check_processor(str(tmp_path))  # a directory: unreadable as a file


# Loads the check under its own name with its path pointed at a fake cpuinfo,
# then imports the package, which finds the check already loaded.
IMPORT_WITH_FAKE_CPUINFO = """
import importlib.util, sys
spec = importlib.util.find_spec("zuziz")
check = importlib.util.spec_from_file_location(
    "zuziz._cpu", spec.submodule_search_locations[0] + "/_cpu.py")
module = importlib.util.module_from_spec(check)
check.loader.exec_module(module)
module.CPUINFO_PATH = sys.argv[1]
sys.modules["zuziz._cpu"] = module
try:
    import zuziz
except ImportError as e:
    print("ImportError:", e)
else:
    print("imported", zuziz.__version__)
print("core loaded:", "zuziz._core" in sys.modules)
"""


@pytest.mark.parametrize("flags, first_line, core_loaded", [
    (FLAGS + " fma", "ImportError: zuziz needs a processor with AVX2 and FMA "
                     "instructions; this one lacks AVX2", False),
    (FLAGS + " avx2 fma", "imported " + zuziz.__version__, True),
])
def test_import_checks_processor_before_loading_core(tmp_path, flags, first_line,
                                                     core_loaded):
    path = tmp_path / "cpuinfo"
    path.write_text(cpuinfo(flags))
    out = subprocess.run([sys.executable, "-c", IMPORT_WITH_FAKE_CPUINFO, str(path)],
                         capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [first_line, f"core loaded: {core_loaded}"]
