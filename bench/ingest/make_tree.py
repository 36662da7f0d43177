"""Writes a synthetic workflow output tree for the ingest benchmark.

Journals go to the root, reports to `reports`, charts to `charts`. Each
markdown file is 5-50 KB: a title, a figures line, a summary, level-2 and
level-3 sections with prose and image links. Deterministic for a given seed.
"""

import argparse
import pathlib
import random

WORDS = ("gold silver rally support resistance breakout volume momentum dollar yields "
         "inflation central bank demand supply miners futures options positioning "
         "weekly monthly trend pullback consolidation range target stop").split()
KINDS = ("weekly", "3m", "1y", "premarket", "catalyst", "inst_matrix", "economic_calendar")


def paragraph(rng: random.Random) -> str:
    words = [rng.choice(WORDS) for _ in range(rng.randint(20, 80))]
    text = " ".join(words)
    return text[0].upper() + text[1:] + "."


def document(rng: random.Random, title: str, size: int) -> str:
    parts = [
        f"# {title}\n\n",
        f"Gold: ${rng.randint(1800, 2900):,}.{rng.randint(0, 99):02d} | "
        f"Silver: ${rng.uniform(20, 35):.2f} | GSR: {rng.uniform(70, 95):.1f} | "
        f"DXY: {rng.uniform(98, 108):.2f} | VIX: {rng.uniform(11, 30):.1f} | "
        f"10Y: {rng.uniform(3.5, 5):.2f}% | Bias: {rng.choice(['bullish', 'bearish', 'neutral'])}\n\n",
        "## Executive Summary\n" + paragraph(rng) + "\n\n",
    ]
    length = sum(len(p) for p in parts)
    section = 0
    while length < size:
        section += 1
        block = [f"## Section {section}\n\n"]
        for _ in range(rng.randint(1, 4)):
            block.append(paragraph(rng) + "\n\n")
        if rng.random() < 0.5:
            block.append(f"### Levels {section}\n- support {rng.randint(1800, 2900)}\n\n")
        if rng.random() < 0.4:
            asset = rng.choice(["GOLD", "SILVER", "DXY", "GDX"])
            block.append(f"![{asset} chart](charts/{asset}_{section}.png)\n\n")
        text = "".join(block)
        parts.append(text)
        length += len(text)
    return "".join(parts)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("root", type=pathlib.Path)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    (args.root / "reports").mkdir(parents=True, exist_ok=True)
    (args.root / "charts").mkdir(parents=True, exist_ok=True)
    for i in range(args.files):
        day = f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}"
        size = rng.randint(5_000, 50_000)
        if i % 2 == 0:
            path = args.root / f"{day}_{i:04d}_Journal.md"
            title = f"Gold Journal {day}"
        else:
            kind = KINDS[i % len(KINDS)]
            path = args.root / "reports" / f"{day}_{i:04d}_{kind}.md"
            title = f"Report {kind} {day}"
        path.write_text(document(rng, title, size), encoding="utf-8")
    for asset in ("GOLD", "SILVER", "DXY"):
        (args.root / "charts" / f"{asset}.png").write_bytes(b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    main()
