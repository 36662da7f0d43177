"""The same parse written in Python with `re` and `hashlib`: title, date,
kind, market figures from the first 1000 characters, sections, images,
summary and the SHA-256 of each markdown file of a tree. Prints the best
processor times, in seconds, of the parse with the hash, the parse alone and
the hash alone, over files already in memory."""

import hashlib
import pathlib
import re
import sys
import time

TITLE = re.compile(r"^#\s+(.+)$", re.MULTILINE)
SECTION = re.compile(r"##\s+[^\n]+")
IMAGE = re.compile(r"\!\[.*?\]\((.*?\.png)\)")
SUMMARY = re.compile(r"##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|\Z)")
DATE = re.compile(r"(\d{4}-\d{2}-\d{2})")
FIGURES = [
    ("gold_price", re.compile(r"gold[:\s]*\$?([\d,]+\.?\d*)", re.IGNORECASE), True),
    ("silver_price", re.compile(r"silver[:\s]*\$?([\d,]+\.?\d*)", re.IGNORECASE), True),
    ("dxy", re.compile(r"DXY[:\s]*([\d.]+)"), False),
    ("vix", re.compile(r"VIX[:\s]*([\d.]+)"), False),
    ("yield_10y", re.compile(r"10Y[:\s]*([\d.]+)%"), False),
    ("gsr", re.compile(r"GSR[:\s]*([\d.]+)"), False),
]
BIAS = re.compile(r"bias[:\s]*(\w+)", re.IGNORECASE)
TYPE_RULES = [
    (("journal",), "journal"), (("catalyst",), "catalyst_watchlist"),
    (("inst_matrix", "institutional"), "institutional_matrix"),
    (("economic_calendar", "calendar"), "economic_calendar"), (("weekly",), "weekly_rundown"),
    (("3m", "three_month"), "3m_report"), (("1y", "one_year"), "1y_report"),
    (("monthly_yearly",), "monthly_report"), (("premarket", "pre_market"), "premarket"),
]


def detect(name, content):
    lower = name.lower()
    for needles, kind in TYPE_RULES:
        if any(n in lower for n in needles):
            return kind
    if len(lower) > 3 and lower.endswith((".png", ".jpg")):
        return "chart"
    head = content[:500].lower()
    for needle, kind in (("catalyst watchlist", "catalyst_watchlist"),
                         ("institutional scenario", "institutional_matrix"),
                         ("economic calendar", "economic_calendar")):
        if needle in head:
            return kind
    return "unknown"


def parse(content, name):
    doc = {"content": content}
    m = DATE.search(name)
    doc["date"] = m.group(1) if m else ""
    doc["type"] = detect(name, content)
    window = content[:1000]
    for field, pattern, commas in FIGURES:
        m = pattern.search(window)
        if m:
            g = m.group(1).replace(",", "") if commas else m.group(1)
            doc[field] = float(g)
    m = BIAS.search(window)
    if m and m.group(1).upper() in ("BULLISH", "BEARISH", "NEUTRAL"):
        doc["bias"] = m.group(1).upper()
    m = TITLE.search(content)
    doc["title"] = m.group(1) if m else ""
    starts = [m.start() for m in SECTION.finditer(content)]
    doc["sections"] = [content[s:e] for s, e in zip(starts, starts[1:] + [len(content)])]
    doc["images"] = IMAGE.findall(content)
    m = SUMMARY.search(content)
    doc["summary"] = m.group(1).strip(" \t\n\r") if m else ""
    return doc


def content_hash(content):
    return hashlib.sha256(content.encode("utf-8")).hexdigest()


def parse_and_hash(content, name):
    doc = parse(content, name)
    doc["content_hash"] = content_hash(doc["content"])
    return doc


def outline(doc):
    """One line per document with what both parses must agree on."""
    figures = [f"{doc.get(f, -1.0):.2f}" for f in
               ("gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y")]
    fields = [doc["title"], doc["date"], doc["type"], doc.get("bias", ""),
              str(len(doc["sections"])), str(len(doc["images"])),
              str(len(doc["summary"].encode("utf-8")))] + figures + [doc["content_hash"]]
    return "\t".join(fields) + "\n"


def main():
    root = pathlib.Path(sys.argv[1])
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    # argv[3], when given: a file for one outline line per document.
    files = sorted(root.glob("*.md")) + sorted((root / "reports").glob("*.md"))
    texts = [(p.name, p.read_text(encoding="utf-8")) for p in files]
    loops = [lambda name, content: parse_and_hash(content, name),
             lambda name, content: parse(content, name),
             lambda name, content: content_hash(content)]
    best = [float("inf")] * len(loops)
    for _ in range(repeats):
        for i, loop in enumerate(loops):
            start = time.process_time()
            results = [loop(name, content) for name, content in texts]
            best[i] = min(best[i], time.process_time() - start)
            if i == 0:
                assert all(d["title"] and d["summary"] for d in results)
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            for name, content in texts:
                out.write(outline(parse_and_hash(content, name)))
    print(" ".join(f"{b:.6f}" for b in best))


if __name__ == "__main__":
    main()
