"""The processor check run before the compiled core is loaded.

The core is compiled for x86-64 with AVX2 and FMA; on a processor without them
it would die on its first vector instruction with no message. Importing zuziz
reads the processor's flags first and raises ImportError naming what is missing.
"""

# The instruction sets the compiled core uses, as /proc/cpuinfo spells them.
REQUIRED_FEATURES = ("avx2", "fma")

# Where the flags are read; a test points this elsewhere to simulate another
# processor.
CPUINFO_PATH = "/proc/cpuinfo"


def missing_features(cpuinfo: str) -> list[str]:
    """The required features absent from the first "flags" line of cpuinfo.

    Returns an empty list when the text has no "flags" line: the processor
    cannot be judged from it, and the import goes on.
    """
    for line in cpuinfo.splitlines():
        key, sep, value = line.partition(":")
        if sep and key.strip() == "flags":
            flags = set(value.split())
            return [f for f in REQUIRED_FEATURES if f not in flags]
    return []


def check_processor(path: str | None = None) -> None:
    """Raises ImportError when the processor lacks a required feature.

    A cpuinfo file that cannot be read is no evidence either way: the check
    passes.
    """
    try:
        with open(CPUINFO_PATH if path is None else path, encoding="utf-8",
                  errors="replace") as f:
            text = f.read()
    except OSError:
        return
    missing = missing_features(text)
    if missing:
        raise ImportError(
            "zuziz needs a processor with AVX2 and FMA instructions; this one lacks "
            + " and ".join(f.upper() for f in missing))
