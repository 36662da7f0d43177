"""Writes a realistic output tree of the Vovedu market-analysis workflow.

Four weeks of trading days from a seeded market (gold, silver, the dollar
index, the VIX, ten-year yields) become:

- a journal per day in the root (`YYYY-MM-DD_Journal.md`): title, a figures
  line, summary, drivers, levels with a bias line, plan and a chart link;
- reports in `reports/`: a weekly rundown per week, pre-market notes, a
  catalyst watchlist, an institutional matrix, an economic calendar, a
  monthly review, a three-month and a one-year view;
- charts in `charts/`: line charts drawn with Pillow from the same series,
  plus a re-saved copy of the gold chart (a near-duplicate).

The text follows the numbers: a day when yields jump talks about yields, a
CPI day about inflation, an FOMC day about the Fed. Every markdown file puts
its figures line (when it has one) before any other mention of the assets, so
the parser reads the figures and the bias from it. One pre-market note says
"Gold, silver and copper open flat." on purpose: a figure pattern catches the
comma, and ingest has to cope with that.

    python demo/workflow_tree.py OUT_DIR     # writes the tree, lists it
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import pathlib
import random

START = datetime.date(2025, 2, 17)
WEEKS = 4
# Scheduled events by date: the journal of that day leads with them.
EVENTS = {
    "2025-02-19": "fomc_minutes",
    "2025-02-28": "pce",
    "2025-03-07": "payrolls",
    "2025-03-12": "cpi",
    "2025-03-13": "ppi",
}
CHART_ASSETS = ("GOLD", "SILVER", "DXY", "VIX", "US10Y", "GSR")


@dataclasses.dataclass
class Day:
    date: str
    gold: float
    silver: float
    dxy: float
    vix: float
    ten_year: float
    etf_tonnes: float      # ETF holdings change
    cb_tonnes: float       # central bank purchases reported that day (0 if none)

    @property
    def gsr(self) -> float:
        return self.gold / self.silver


def trading_days() -> list[str]:
    days, day = [], START
    while len(days) < WEEKS * 5:
        if day.weekday() < 5:
            days.append(day.isoformat())
        day += datetime.timedelta(days=1)
    return days


def simulate(rng: random.Random) -> list[Day]:
    gold, silver, dxy, vix, ten_year = 2890.0, 32.10, 107.2, 15.4, 4.52
    series = []
    for date in trading_days():
        shock = rng.gauss(0, 1)
        event = EVENTS.get(date)
        if event in ("cpi", "ppi"):
            shock -= 1.6                      # hot inflation: yields and dollar up, gold down
        elif event == "fomc_minutes":
            shock += 1.2
        ten_year = max(3.5, ten_year - 0.04 * shock + rng.gauss(0, 0.02))
        dxy = max(95.0, dxy - 0.35 * shock + rng.gauss(0, 0.2))
        gold = gold * (1 + 0.008 * shock + rng.gauss(0, 0.003))
        silver = silver * (1 + 0.011 * shock + rng.gauss(0, 0.006))
        vix = min(40.0, max(11.0, vix * (1 - 0.05 * shock) + rng.gauss(0, 0.6)))
        etf = round(rng.gauss(2.0 * shock, 3.0), 1)
        cb = round(rng.uniform(5, 25), 1) if rng.random() < 0.25 else 0.0
        series.append(Day(date, round(gold, 2), round(silver, 2), round(dxy, 2), round(vix, 1),
                          round(ten_year, 2), etf, cb))
    return series


def bias_of(day: Day, previous: Day | None) -> str:
    if previous is None:
        return "neutral"
    change = day.gold / previous.gold - 1
    if change > 0.004:
        return "bullish"
    if change < -0.004:
        return "bearish"
    return "neutral"


def figures_line(day: Day, bias: str) -> str:
    return (f"Gold: ${day.gold:,.2f} | Silver: ${day.silver:.2f} | GSR: {day.gsr:.1f} | "
            f"DXY: {day.dxy:.2f} | VIX: {day.vix:.1f} | 10Y: {day.ten_year:.2f}% | Bias: {bias}")


def summary_text(rng: random.Random, day: Day, previous: Day | None) -> str:
    if previous is None:
        return ("The new week opened quietly. Bullion held its range while traders waited for "
                "direction from the dollar and the bond market.")
    gold_move = day.gold / previous.gold - 1
    yield_move = day.ten_year - previous.ten_year
    dxy_move = day.dxy - previous.dxy
    event = EVENTS.get(day.date)
    lines = []
    if event == "cpi":
        lines.append("A hotter than expected CPI print hit the metals: core inflation rose 0.4% on the "
                     "month and traders pushed back the first rate cut.")
    elif event == "ppi":
        lines.append("Producer prices confirmed the inflation scare of the day before, and rate-cut "
                     "bets faded further.")
    elif event == "fomc_minutes":
        lines.append("The FOMC minutes read dovish: several members see room to cut if inflation keeps "
                     "cooling, and the Fed's balance sheet runoff may slow.")
    elif event == "payrolls":
        lines.append("Nonfarm payrolls came in soft, unemployment ticked up to 4.2%, and the market "
                     "priced a June cut again.")
    elif event == "pce":
        lines.append("The PCE deflator, the Fed's preferred inflation gauge, matched expectations.")
    direction = "rallied" if gold_move > 0.004 else "sold off" if gold_move < -0.004 else "drifted sideways"
    lines.append(f"Bullion {direction} ({gold_move:+.1%}) and closed at {day.gold:,.0f}.")
    if yield_move >= 0.04 and gold_move < -0.004:
        # The day's story in the journal's own words: the metal fell because yields rose.
        lines.append(f"Gold fell as ten-year Treasury yields jumped {yield_move * 100:.0f} basis "
                     f"points to {day.ten_year:.2f}%: higher yields raise the cost of holding a "
                     "metal that pays no interest.")
    elif abs(yield_move) >= 0.04:
        verb = "jumped" if yield_move > 0 else "dropped"
        lines.append(f"Ten-year Treasury yields {verb} {abs(yield_move) * 100:.0f} basis points to "
                     f"{day.ten_year:.2f}%, " + ("a headwind for non-yielding metal." if yield_move > 0
                                                else "which lifted the metals."))
    if yield_move >= 0.04 and event is None:
        lines.append("Fed officials sounded in no hurry to cut, and the bond market read the "
                     "latest inflation figures as sticky.")
    if day.cb_tonnes:
        lines.append(f"Central bank buying underpinned the market: {day.cb_tonnes:.1f} tonnes "
                     "of official purchases were reported.")
    if abs(dxy_move) >= 0.3:
        lines.append("The dollar index " + ("firmed" if dxy_move > 0 else "slid") +
                     f" to {day.dxy:.1f}, " + ("capping the upside in precious metals." if dxy_move > 0
                                               else "giving gold room to run."))
    if day.vix >= 20:
        lines.append(f"Equity volatility climbed, with the VIX at {day.vix:.1f}, and safe-haven demand "
                     "picked up.")
    silver_move = day.silver / previous.silver - 1
    if abs(silver_move - gold_move) > 0.006:
        lines.append("The white metal " + ("outperformed" if silver_move > gold_move else "lagged") +
                     f" and the gold/silver ratio moved to {day.gsr:.1f}.")
    lines.append(rng.choice([
        "Volume was average and the close came near the middle of the range.",
        "Asian buyers were active on the dip, and the London fix came in above the New York low.",
        "Positioning in futures looks stretched on the long side.",
        "Miners followed the metal, with the large producers leading.",
        "Physical premiums in India and China stayed firm.",
    ]))
    return " ".join(lines)


def drivers_text(day: Day) -> str:
    items = []
    if day.cb_tonnes:
        items.append(f"- Central bank buying: {day.cb_tonnes:.1f} tonnes reported, led by the PBoC and "
                     "the National Bank of Poland.")
    else:
        items.append("- Official sector: no new reserve data today; the monthly pace of purchases "
                     "stays above 80 tonnes.")
    flow = "inflows" if day.etf_tonnes > 0 else "outflows"
    items.append(f"- ETF flows: {flow} of {abs(day.etf_tonnes):.1f} tonnes across the large bullion funds.")
    items.append(f"- Rates: the 10Y sits at {day.ten_year:.2f}%; real yields drive the opportunity cost of "
                 "holding metal.")
    items.append(f"- Dollar: DXY at {day.dxy:.2f}.")
    return "\n".join(items)


def levels_text(day: Day) -> str:
    step = 25
    base = round(day.gold / step) * step
    return (f"- Support: {base - 2 * step:,.0f}, then {base - 4 * step:,.0f}\n"
            f"- Resistance: {base + 2 * step:,.0f}, then {base + 4 * step:,.0f}\n"
            f"- Bias line: {base:,.0f} (above it the short-term picture stays constructive)\n"
            f"- Silver pivot: {day.silver:.2f}")


def journal(rng: random.Random, day: Day, previous: Day | None) -> str:
    bias = bias_of(day, previous)
    plan = {
        "bullish": "Buy pullbacks toward support while the bias line holds; trail stops under the prior low.",
        "bearish": "Sell rallies into resistance; stand aside if price reclaims the bias line.",
        "neutral": "Range trade between support and resistance; no position into the data.",
    }[bias]
    return (f"# Gold Journal {day.date}\n\n{figures_line(day, bias)}\n\n"
            f"## Summary\n{summary_text(rng, day, previous)}\n\n"
            f"## Drivers\n{drivers_text(day)}\n\n"
            f"## Levels\n{levels_text(day)}\n\n"
            f"## Plan\n{plan}\n\n"
            "![GOLD daily](charts/GOLD.png)\n")


def weekly_rundown(week: list[Day], before: Day | None) -> str:
    first, last = week[0], week[-1]
    reference = before or first
    change = last.gold / reference.gold - 1
    bias = "bullish" if change > 0.01 else "bearish" if change < -0.01 else "neutral"
    silver_change = last.silver / (before or first).silver - 1
    inflows = sum(d.etf_tonnes for d in week)
    cb = sum(d.cb_tonnes for d in week)
    return (f"# Weekly Rundown: week ending {last.date}\n\n{figures_line(last, bias)}\n\n"
            "## Summary\n"
            f"Bullion ended the week {change:+.1%} and the white metal {silver_change:+.1%}. "
            f"ETF holdings changed by {inflows:+.1f} tonnes and reported central bank purchases "
            f"added {cb:.1f} tonnes. The ten-year yield finished at {last.ten_year:.2f}% and the "
            f"dollar index at {last.dxy:.1f}.\n\n"
            "## Week in review\n"
            f"Range: {min(d.gold for d in week):,.0f} to {max(d.gold for d in week):,.0f}. "
            f"The VIX ranged from {min(d.vix for d in week):.1f} to {max(d.vix for d in week):.1f}.\n\n"
            "## Next week\nWatch the bias line and the rates market; the calendar decides the direction.\n")


def premarket(day: Day, previous: Day) -> str:
    move = day.gold / previous.gold - 1
    tone = "firmer" if move > 0 else "softer"
    return (f"# Pre-market {day.date}\n\n{figures_line(day, bias_of(day, previous))}\n\n"
            "## Summary\n"
            f"Overnight trade was {tone}: Asian session buyers met London supply. Futures point to an "
            f"open near {day.gold:,.0f}; the dollar is at {day.dxy:.1f} and the 10Y at "
            f"{day.ten_year:.2f}%.\n\n"
            "## Watch\n- The bias line from the journal\n- Treasury auction results at 13:00 ET\n")


def flat_open_note(date: str) -> str:
    # The comma after "Gold" is what the figure pattern catches.
    return (f"# Pre-market {date}\n\nGold, silver and copper open flat. Overnight volumes were thin "
            "ahead of the CPI release and no central bank spoke.\n")


def static_reports(series: list[Day]) -> dict[str, str]:
    last = series[-1]
    first = series[0]
    change = last.gold / first.gold - 1
    return {
        f"{series[15].date}_catalyst_watchlist.md":
            "# Catalyst Watchlist\n\n"
            "## Summary\nThe inflation prints and the Fed dominate the next two weeks.\n\n"
            "## Catalysts\n"
            "- CPI (Wednesday): a core reading above 0.3% would push yields and the dollar up.\n"
            "- PPI (Thursday): confirms or fades the CPI signal.\n"
            "- FOMC blackout starts Saturday: no more Fed speakers.\n"
            "- Central bank reserve data from the PBoC at the weekend.\n"
            "- Quarterly options expiry: large open interest at round strikes.\n",
        f"{series[10].date}_inst_matrix.md":
            f"# Institutional Scenario Matrix\n\n{figures_line(series[10], 'bullish')}\n\n"
            "## Summary\nManaged money holds a large net long; commercial hedgers are short near "
            "record levels. Sovereign buyers keep a floor under dips.\n\n"
            "## Scenarios\n"
            "| scenario | probability | target |\n|---|---|---|\n"
            "| soft landing, cuts resume | 45% | 3,050 |\n"
            "| sticky inflation, higher for longer | 35% | 2,750 |\n"
            "| recession scare, flight to safety | 20% | 3,200 |\n",
        f"{series[14].date}_economic_calendar.md":
            "# Economic Calendar\n\n"
            "## Summary\nA heavy week for US data with inflation in focus.\n\n"
            "## Schedule\n"
            "- Tuesday: NFIB small business optimism, JOLTS job openings\n"
            "- Wednesday: consumer price index (CPI), Treasury ten-year auction\n"
            "- Thursday: producer price index (PPI), jobless claims\n"
            "- Friday: University of Michigan sentiment and inflation expectations\n",
        f"{series[9].date}_monthly_yearly.md":
            f"# Monthly Review: February\n\n{figures_line(series[9], 'bullish')}\n\n"
            "## Summary\nA record month for bullion despite firm real yields: official sector "
            "purchases and Asian demand outweighed ETF selling by western investors.\n\n"
            "## Year to date\nThe metal is up strongly since January, well ahead of equities and bonds.\n",
        f"{series[10].date}_GOLD_3m.md":
            f"# Three-Month View\n\n{figures_line(series[10], 'bullish')}\n\n"
            "## Executive Summary\nThe three-month outlook stays constructive. Central bank "
            "accumulation, falling real yields once the Fed resumes cutting, and a softer dollar "
            "support higher prices; the main risk is a hawkish repricing after hot inflation data.\n\n"
            "## Ratio\nThe gold/silver ratio near 90 is stretched; silver should catch up if "
            "industrial demand holds.\n",
        f"{series[10].date}_GOLD_1y.md":
            f"# One-Year Outlook\n\n{figures_line(series[10], 'bullish')}\n\n"
            "## Executive Summary\nStructural demand from reserve managers diversifying away from the "
            "dollar is the anchor of the twelve-month view. De-dollarisation, fiscal deficits and "
            "geopolitical risk keep the long-term trend higher.\n",
        f"{last.date}_positioning_report.md":
            f"# Weekly Positioning Report\n\n{figures_line(last, 'bullish' if change > 0 else 'bearish')}\n\n"
            "## Summary\nCOT data show speculators added longs in gold futures and covered shorts in "
            "silver. Options skew favours calls.\n",
    }


def draw_chart(path: pathlib.Path, title: str, values: list[float], size=(640, 360),
               colour=(214, 160, 32)) -> None:
    from PIL import Image, ImageDraw

    width, height = size
    margin = 40
    image = Image.new("RGB", size, (255, 255, 255))
    draw = ImageDraw.Draw(image)
    for i in range(5):
        y = margin + i * (height - 2 * margin) // 4
        draw.line([(margin, y), (width - margin // 2, y)], fill=(225, 225, 225))
    low, high = min(values), max(values)
    span = (high - low) or 1.0
    points = [(margin + i * (width - margin * 1.5) / (len(values) - 1),
               height - margin - (v - low) / span * (height - 2 * margin)) for i, v in enumerate(values)]
    draw.line(points, fill=colour, width=3)
    draw.rectangle([0, 0, width - 1, height - 1], outline=(120, 120, 120))
    draw.text((margin, 10), title, fill=(30, 30, 30))
    draw.text((margin, height - margin + 10), f"{low:.2f} - {high:.2f}", fill=(90, 90, 90))
    image.save(path)


def write_charts(charts: pathlib.Path, series: list[Day]) -> None:
    columns = {
        "GOLD": ([d.gold for d in series], (214, 160, 32)),
        "SILVER": ([d.silver for d in series], (140, 140, 150)),
        "DXY": ([d.dxy for d in series], (30, 90, 200)),
        "VIX": ([d.vix for d in series], (200, 40, 40)),
        "US10Y": ([d.ten_year for d in series], (40, 150, 70)),
        "GSR": ([d.gsr for d in series], (120, 60, 160)),
    }
    for asset in CHART_ASSETS:
        values, colour = columns[asset]
        draw_chart(charts / f"{asset}.png", f"{asset} daily", values, colour=colour)
    # The last ten sessions of gold on a wider canvas, and a re-saved,
    # slightly smaller copy of the daily chart: a near-duplicate.
    draw_chart(charts / "GOLD_intraday.png", "GOLD last 10 sessions", columns["GOLD"][0][-10:],
               size=(800, 300), colour=(214, 160, 32))
    from PIL import Image
    with Image.open(charts / "GOLD.png") as image:
        image.resize((600, 338), Image.Resampling.BILINEAR).save(charts / "GOLD_copy.png")


def write_tree(root: str | pathlib.Path, seed: int = 7) -> dict[str, list[pathlib.Path]]:
    """Writes the tree under `root` and returns its files by kind: "journals",
    "reports" and "charts" (paths in writing order)."""
    root = pathlib.Path(root)
    rng = random.Random(seed)
    series = simulate(rng)
    (root / "reports").mkdir(parents=True, exist_ok=True)
    (root / "charts").mkdir(exist_ok=True)
    written: dict[str, list[pathlib.Path]] = {"journals": [], "reports": [], "charts": []}

    def put(kind: str, path: pathlib.Path, text: str) -> None:
        path.write_text(text, encoding="utf-8")
        written[kind].append(path)

    previous = None
    for day in series:
        put("journals", root / f"{day.date}_Journal.md", journal(rng, day, previous))
        previous = day
    for week in range(WEEKS):
        days = series[week * 5:(week + 1) * 5]
        before = series[week * 5 - 1] if week else None
        put("reports", root / "reports" / f"{days[-1].date}_weekly_rundown.md", weekly_rundown(days, before))
    for index in (3, 8, 13, 18):
        put("reports", root / "reports" / f"{series[index].date}_premarket.md",
            premarket(series[index], series[index - 1]))
    put("reports", root / "reports" / f"{series[17].date}_premarket.md", flat_open_note(series[17].date))
    for name, text in static_reports(series).items():
        put("reports", root / "reports" / name, text)
    write_charts(root / "charts", series)
    written["charts"] = sorted((root / "charts").glob("*.png"))
    return written


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", type=pathlib.Path)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    written = write_tree(args.root, args.seed)
    for kind, paths in written.items():
        print(f"{kind}: {len(paths)}")
        for path in paths:
            print(f"  {path.relative_to(args.root)}")


if __name__ == "__main__":
    main()
