"""The market figures of the journals over time.

The ingest reads each journal's figures line (gold, silver, the gold/silver
ratio, the dollar index, the VIX, the ten-year yield) and its bias into the
records it stores; every passage of a journal carries the same figures. This
module gathers them back into one row per journal, in date order, for the
command line's `zuziz figures` and the server's figure chart.
"""

from __future__ import annotations

import csv
import io
from typing import Iterable, Sequence

import numpy as np

# The figures a record keeps, in the order they are shown, with the short
# names the command line also accepts.
FIGURES = ("gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y")
SHORT_NAMES = {"gold": "gold_price", "silver": "silver_price", "10y": "yield_10y",
               "yield": "yield_10y"}
JOURNAL = 0


def figure_name(text: str) -> str:
    """The record field that `text` names ("vix", "gold", "gold_price"...);
    raises ValueError for a name that is none of them."""
    name = SHORT_NAMES.get(text.lower(), text.lower())
    if name not in FIGURES:
        raise ValueError(f"unknown figure {text!r}; figures: "
                         + ", ".join(FIGURES))
    return name


def shown(value: float | None) -> str:
    """A stored float32 figure as its shortest text ("2650.5", "4.37"), or ""."""
    if value is None:
        return ""
    return np.format_float_positional(np.float32(value), trim="-")


def journal_rows(records: Iterable, *, date_from: str | None = None,
                 date_to: str | None = None,
                 names: Sequence[str] = FIGURES) -> list[dict]:
    """One row per journal file among `records` (zuziz.Metadata), dated within
    [date_from, date_to], in (date, source) order: its date, source, bias and
    the figures `names` (None where the journal states none)."""
    rows: dict[str, dict] = {}
    for record in records:
        if int(record.type) != JOURNAL or not record.date:
            continue
        if (date_from and record.date < date_from) or (date_to and record.date > date_to):
            continue
        if record.source_file in rows:
            continue
        row = {"date": record.date, "source": record.source_file, "bias": record.bias}
        row.update({name: getattr(record, name) for name in names})
        rows[record.source_file] = row
    return sorted(rows.values(), key=lambda row: (row["date"], row["source"]))


def as_csv(rows: Sequence[dict], names: Sequence[str] = FIGURES) -> str:
    """The rows as CSV with a header line: date, bias, the figures, source."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(["date", "bias", *names, "source"])
    for row in rows:
        writer.writerow([row["date"], row["bias"], *(shown(row[n]) for n in names),
                         row["source"]])
    return buffer.getvalue()
