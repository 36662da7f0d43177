"""Labelled question sets over prose written for this benchmark.

Each set is a tree of documents in one style, with facts planted once each
(facts.py) and two questions per fact, each labelled with its one right
document (a file of the tree, by its path relative to the tree's root):

- "paraphrase": the fact asked in other words, with no rare word of it (no
  word of the fact that occurs in at most RARE_DOCS documents of the set);
- "own-words": the fact asked with its own distinctive words.

The prose around the facts comes from seeded generators: the workflow's
journals (a figures line with a bias, summary, drivers, levels, plan),
weekly rundowns and pre-market notes, and three other styles (an operations
team's on-call log, a travel diary, a restaurant kitchen's log). Generation
is deterministic: the same trees and questions on every machine.

Sets are either for tuning or held out. A held-out set is never looked at
while tuning: its figures are reported, last, to show what the tuning did
to text it never saw.

    from sets import load_sets, write_tree
    for s in load_sets():            # every set, tuning sets first
        write_tree(s, root)          # the documents as files under root
"""

from __future__ import annotations

import datetime
import pathlib
import random
import re
from dataclasses import dataclass
from typing import Callable

import facts as facts_module
from scoring import Question

TUNING = "tuning"
HELD_OUT = "held-out"
# A word of a fact is rare when at most this many documents of its set hold it.
RARE_DOCS = 2
STOP_WORDS = frozenset("""a about above after again against all am an and any are as at be because
been before being below between both but by can could did do does doing down during each few for
from further had has have having he her here hers him his how i if in into is it its itself just me
more most my no nor not now of off on once only or other our out over own same she should so some
such than that the their them then there these they this those through to too under until up very
was we were what when where which while who whom why will with would you your yours""".split())


@dataclass(frozen=True)
class SetDocument:
    path: str      # relative to the tree's root: the document's id
    text: str


@dataclass(frozen=True)
class QuestionSet:
    name: str
    split: str                      # TUNING or HELD_OUT
    description: str
    documents: list[SetDocument]
    questions: list[Question]

    def texts(self) -> dict[str, str]:
        return {d.path: d.text for d in self.documents}


def words(text: str) -> list[str]:
    return re.findall(r"[a-z0-9]+", text.lower())


# --- the workflow's style: a seeded market -----------------------------------

@dataclass
class Day:
    date: str
    gold: float
    silver: float
    dxy: float
    vix: float
    ten_year: float
    copper: float
    oil: float

    @property
    def gsr(self) -> float:
        return self.gold / self.silver


def trading_days(start: datetime.date, count: int) -> list[str]:
    days, day = [], start
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day.isoformat())
        day += datetime.timedelta(days=1)
    return days


def simulate(rng: random.Random, start: datetime.date, count: int, gold: float) -> list[Day]:
    silver, dxy, vix, ten_year, copper, oil = gold / 84, 104.0, 16.0, 4.30, 4.35, 78.0
    out = []
    for date in trading_days(start, count):
        shock = rng.gauss(0, 1)
        ten_year = max(3.2, ten_year - 0.05 * shock + rng.gauss(0, 0.02))
        dxy = dxy - 0.35 * shock + rng.gauss(0, 0.2)
        gold *= 1 + 0.009 * shock + rng.gauss(0, 0.003)
        silver *= 1 + 0.012 * shock + rng.gauss(0, 0.006)
        vix = min(38.0, max(11.0, vix * (1 - 0.05 * shock) + rng.gauss(0, 0.7)))
        copper *= 1 + rng.gauss(0, 0.012)
        oil *= 1 + rng.gauss(0, 0.018)
        out.append(Day(date, round(gold, 2), round(silver, 2), round(dxy, 2), round(vix, 1),
                       round(ten_year, 2), round(copper, 3), round(oil, 2)))
    return out


def bias(change: float, band: float = 0.004) -> str:
    return "bullish" if change > band else "bearish" if change < -band else "neutral"


def figures(day: Day, b: str) -> str:
    return (f"Gold: ${day.gold:,.2f} | Silver: ${day.silver:.2f} | GSR: {day.gsr:.1f} | "
            f"DXY: {day.dxy:.2f} | VIX: {day.vix:.1f} | 10Y: {day.ten_year:.2f}% | Bias: {b}")


# Sentences of the market commentary: {g} gold, {s} silver, {d} dollar index,
# {y} ten-year yield, {v} VIX, {c} copper, {o} oil, {m} gold's move, {dir}
# "higher"/"lower", {n} a small number.
MARKET_FILLER = [
    "Bullion traded {dir} through the London morning and settled near {g}.",
    "The dollar index held around {d} for most of the session.",
    "Ten-year Treasury yields ended at {y}%, little changed on the day.",
    "Silver followed gold {dir} and closed at {s}.",
    "The VIX sat at {v}, so equity markets gave little reason for haven buying.",
    "Volume was close to its thirty-day average and the range was narrow.",
    "Asian buyers were active on the dip, and the afternoon fix came in above the New York low.",
    "Positioning in futures still looks stretched on the long side.",
    "Mining shares tracked the metal, with the large producers in front.",
    "Physical premiums in India and China stayed firm through the week.",
    "Real yields remain the main driver of the opportunity cost of holding metal.",
    "Traders kept one eye on the rates market and the other on the dollar.",
    "Open interest in the front-month contract rose by {n} thousand lots.",
    "The close came in the upper half of the day's range, which keeps buyers in charge.",
    "Copper drifted to {c} a pound as the industrial complex waited for demand data.",
    "Crude oil settled at {o} a barrel and had little effect on the metals.",
    "Nothing on the calendar moved prices before the US open.",
    "Short-term momentum indicators turned {dir} but remain far from extremes.",
    "The gold/silver ratio hovered near {r}, still above its five-year average.",
    "ETF holdings changed by {n} tonnes across the large bullion funds.",
    "Fed speakers repeated that policy will stay data dependent.",
    "The options market priced a move of about {n} percent over the next month.",
    "Dealers reported steady two-way flow without any large block trades.",
    "The metal respected the bias line again, a sign that the trend is intact.",
    "Rate-cut expectations for the next meeting were unchanged.",
    "Chart support held on the first test, and the bounce came on rising volume.",
    "Bond markets were quiet ahead of the auction later in the week.",
    "Profit taking capped the rally into the afternoon.",
    "Risk appetite in equities improved, which took some shine off the havens.",
    "The dollar gave back part of its earlier gains late in the day.",
]


def market_sentences(rng: random.Random, day: Day, move: float, count: int) -> list[str]:
    values = dict(g=f"{day.gold:,.0f}", s=f"{day.silver:.2f}", d=f"{day.dxy:.1f}",
                  y=f"{day.ten_year:.2f}", v=f"{day.vix:.1f}", c=f"${day.copper:.2f}",
                  o=f"${day.oil:.2f}", m=f"{move:+.1%}", r=f"{day.gsr:.1f}",
                  dir="higher" if move > 0 else "lower")
    return [t.format(n=rng.randint(2, 12), **values) for t in rng.sample(MARKET_FILLER, count)]


def journal(rng: random.Random, day: Day, previous: Day, extra: int) -> dict[str, list[str]]:
    move = day.gold / previous.gold - 1
    b = bias(move)
    direction = "rallied" if move > 0.004 else "sold off" if move < -0.004 else "drifted sideways"
    # One draw for the whole journal, so no sentence comes twice.
    filler = market_sentences(rng, day, move, 12 + extra + extra // 2)
    summary = [f"Bullion {direction} ({move:+.1%}) and closed at {day.gold:,.0f}."]
    summary += filler[:6 + extra]
    step = 25
    base = round(day.gold / step) * step
    return {
        "title": [f"# Gold Journal {day.date}"],
        "figures": [figures(day, b)],
        "## Summary": summary,
        "## Drivers": [
            f"- Rates: the 10Y sits at {day.ten_year:.2f}%.",
            f"- Dollar: DXY at {day.dxy:.2f}.",
            f"- Volatility: VIX at {day.vix:.1f}.",
        ],
        "## Levels": [
            f"- Support: {base - 2 * step:,.0f}, then {base - 4 * step:,.0f}",
            f"- Resistance: {base + 2 * step:,.0f}, then {base + 4 * step:,.0f}",
            f"- Bias line: {base:,.0f} (above it the short-term picture stays constructive)",
        ],
        "## Plan": [{
            "bullish": "Buy pullbacks toward support while the bias line holds.",
            "bearish": "Sell rallies into resistance; stand aside above the bias line.",
            "neutral": "Range trade between support and resistance; no position into the data.",
        }[b]] + filler[6 + extra:8 + extra + extra // 2],
        "## Notes": filler[8 + extra + extra // 2:],
    }


def weekly(rng: random.Random, week: list[Day], before: Day) -> dict[str, list[str]]:
    last = week[-1]
    change = last.gold / before.gold - 1
    review = []
    for day, prev in zip(week, [before] + week[:-1]):
        move = day.gold / prev.gold - 1
        weekday = datetime.date.fromisoformat(day.date).strftime("%A")
        review.append(f"{weekday}: gold {move:+.1%} to {day.gold:,.0f}. "
                      + " ".join(market_sentences(rng, day, move, 3)))
    return {
        "title": [f"# Weekly Rundown: week ending {last.date}"],
        "figures": [figures(last, bias(change, 0.01))],
        "## Summary": [f"Bullion ended the week {change:+.1%}; the ten-year yield finished at "
                       f"{last.ten_year:.2f}% and the dollar index at {last.dxy:.1f}."]
                      + market_sentences(rng, last, change, 5),
        "## Week in review": review,
        "## Next week": ["Watch the bias line and the rates market; the calendar decides the "
                         "direction."] + market_sentences(rng, last, change, 2),
    }


def premarket(rng: random.Random, day: Day, previous: Day) -> dict[str, list[str]]:
    move = day.gold / previous.gold - 1
    tone = "firmer" if move > 0 else "softer"
    return {
        "title": [f"# Pre-market {day.date}"],
        "figures": [figures(day, bias(move))],
        "## Summary": [f"Overnight trade was {tone}. Futures point to an open near "
                       f"{day.gold:,.0f}; the dollar is at {day.dxy:.1f} and the 10Y at "
                       f"{day.ten_year:.2f}%."] + market_sentences(rng, day, move, 6),
        "## Watch": ["- The bias line from the journal", "- Treasury auction results at 13:00 ET",
                     "- Any comment from Fed officials"],
    }


def market_tree(rng: random.Random, start: datetime.date, days: int,
                gold: float) -> dict[str, dict[str, list[str]]]:
    series = simulate(rng, start, days, gold)
    docs: dict[str, dict[str, list[str]]] = {}
    for i in range(1, len(series)):
        docs[f"{series[i].date}_Journal.md"] = journal(rng, series[i], series[i - 1],
                                                       rng.randint(0, 6))
        if i % 3 == 0:
            docs[f"reports/{series[i].date}_premarket.md"] = premarket(rng, series[i], series[i - 1])
    for w in range(1, len(series) // 5):
        week = series[w * 5:(w + 1) * 5]
        if week:
            docs[f"reports/{week[-1].date}_weekly_rundown.md"] = weekly(rng, week, series[w * 5 - 1])
    return docs


# --- other styles -------------------------------------------------------------

OPS_FILLER = [
    "The pager stayed quiet from midnight until the morning stand-up.",
    "Error rates on the public API held under {p} percent all day.",
    "We rolled the {svc} service to version {v} without a hitch.",
    "Disk usage on the {svc} hosts climbed to {n} percent, still under the alert threshold.",
    "A flaky integration test in the {svc} pipeline failed twice and passed on retry.",
    "Latency at the ninety-ninth percentile sat around {n}0 milliseconds.",
    "Nobody was paged overnight, which makes it the {ord} quiet night in a row.",
    "The weekly dependency updates merged after review.",
    "Capacity planning for next quarter is waiting on the traffic forecast.",
    "Two alerts fired on the {svc} cluster and cleared on their own within minutes.",
    "The on-call handover went through the open tickets one by one.",
    "Backups completed on schedule and the restore drill passed.",
    "Certificate renewals for the internal domains are due in {n} weeks.",
    "The runbook for the {svc} service got a new section on restarts.",
    "Queue depth on the {svc} workers stayed below {n} hundred messages.",
    "We spent the afternoon on toil: log rotation settings and stale dashboards.",
    "Customer support reported no outage-related tickets today.",
    "A config change to the {svc} rate limits went out behind a flag.",
    "Memory on the {svc} pods crept up slowly and we scheduled a rolling restart.",
    "The incident review from last week produced {n} follow-up tasks.",
    "The staging environment was down for an hour while the database was resized.",
    "The team agreed to freeze deploys on Friday afternoons again.",
    "CPU headroom on the {svc} nodes is about {n}0 percent at peak.",
    "We archived old feature flags that no code reads any more.",
    "The synthetic checks from three regions all stayed green.",
]
SERVICES = ("billing", "search", "checkout", "auth", "notifications", "ingest", "reporting")


def ops_sentences(rng: random.Random, count: int) -> list[str]:
    return [t.format(svc=rng.choice(SERVICES), p=f"0.{rng.randint(1, 9)}",
                     v=f"{rng.randint(2, 9)}.{rng.randint(0, 30)}.{rng.randint(0, 9)}",
                     n=rng.randint(2, 9), ord=rng.choice(("second", "third", "fourth")))
            for t in rng.sample(OPS_FILLER, count)]


def ops_tree(rng: random.Random) -> dict[str, dict[str, list[str]]]:
    docs: dict[str, dict[str, list[str]]] = {}
    for date in trading_days(datetime.date(2025, 4, 7), 30):
        a, b, c = rng.randint(6, 10), rng.randint(3, 5), rng.randint(3, 4)
        filler = ops_sentences(rng, a + b + c + rng.randint(2, 6))
        docs[f"reports/{date}_oncall.md"] = {
            "title": [f"# On-call log {date}"],
            "## Summary": filler[:a],
            "## Events": [f"- {s}" for s in filler[a:a + b]],
            "## Handover": filler[a + b:a + b + c],
            "## Notes": filler[a + b + c:],
        }
    for week in range(1, 7):
        filler = ops_sentences(rng, 22)
        docs[f"reports/status_week_{week:02d}.md"] = {
            "title": [f"# Platform status, week {week}"],
            "## Summary": filler[:8],
            "## Reliability": filler[8:16],
            "## Next week": filler[16:],
        }
    return docs


TRAVEL_FILLER = [
    "We left the guesthouse a little after {h} and walked for most of the morning.",
    "The bus was {n}0 minutes late, which nobody seemed to mind.",
    "Lunch was bread, cheese and fruit from the market, eaten on a bench in the square.",
    "The weather turned in the afternoon and we waited out the rain in a cafe.",
    "My feet are sore after {n} days of walking on stone streets.",
    "We met a couple from the coast who told us which villages to skip.",
    "The evening light over the hills was the best of the trip so far.",
    "I finished the second book I brought and swapped it at the hostel shelf.",
    "Dinner was at a small place with no menu; the owner simply brought what she had.",
    "The path climbed steadily through pine woods for about {n} kilometres.",
    "We bought tickets for the overnight train and spent the rest of the day packing.",
    "The museum was closed for a holiday, so we wandered the old town instead.",
    "It was hot by ten in the morning and we rested through the middle of the day.",
    "A festival in the next street kept us awake until well past midnight.",
    "We counted the money left and decided to cook for ourselves for a few days.",
    "The ferry crossing took {n} hours and the sea was calm the whole way.",
    "Our room looked over the harbour and the fishing boats came in at dawn.",
    "I wrote postcards to everyone at home and never found a post office.",
    "The map was wrong about the trail, and we lost an hour finding the right one.",
    "We spent a lazy afternoon by the river doing nothing at all.",
    "The locals we asked all recommended the same bakery near the station.",
    "Clouds hid the peaks all day, which was a disappointment after the climb.",
    "We shared a taxi with two students heading to the same town.",
    "The market was busy with people buying for the weekend.",
    "I took far too many photographs of doors and windows again.",
]
TRAVEL_PLACES = ("Porto", "Braga", "Salamanca", "Granada", "Ronda", "Cadiz", "Lagos", "Evora",
                 "Toledo", "Segovia", "Leon", "Burgos")


def travel_sentences(rng: random.Random, count: int) -> list[str]:
    return [t.format(h=f"{rng.randint(7, 10)} o'clock", n=rng.randint(2, 6))
            for t in rng.sample(TRAVEL_FILLER, count)]


def travel_tree(rng: random.Random) -> dict[str, dict[str, list[str]]]:
    docs: dict[str, dict[str, list[str]]] = {}
    day = datetime.date(2024, 5, 3)
    for i in range(42):
        place = TRAVEL_PLACES[i * len(TRAVEL_PLACES) // 42]
        a, b = rng.randint(5, 9), rng.randint(5, 9)
        filler = travel_sentences(rng, a + b + rng.randint(3, 6))
        docs[f"reports/diary_{day.isoformat()}.md"] = {
            "title": [f"# Day {i + 1}: {place}"],
            "## Morning": filler[:a],
            "## Afternoon": filler[a:a + b],
            "## Evening": filler[a + b:],
        }
        day += datetime.timedelta(days=1)
    return docs


KITCHEN_FILLER = [
    "Covers for the night came to {n}0, close to the usual for the day of the week.",
    "Food cost for the week ran at {p} percent of sales.",
    "The walk-in was cleaned and the temperature log signed off.",
    "Prep for the weekend started on Thursday afternoon as usual.",
    "The fish delivery came in on time and the quality was good.",
    "Two of the servers swapped shifts, so the floor was short until seven.",
    "The dessert menu sold out of the tart by half past nine.",
    "We reordered olive oil, flour and dry goods for the next two weeks.",
    "Waste was higher than we like, mostly bread and cut herbs.",
    "The new line cook is getting faster on the grill station.",
    "A large party of {n}0 booked for Saturday and asked for a set menu.",
    "Ticket times during the rush stayed under twenty minutes.",
    "We tasted the stock again and adjusted the salt.",
    "The dishwasher needed a reset twice during service.",
    "Staff meal was pasta with whatever vegetables were left from lunch.",
    "Suppliers raised the price of butter for the third month running.",
    "The specials board sold well, especially the slow-cooked lamb.",
    "Reservations for next week are already ahead of last year.",
    "We trained the front of house on the new allergen sheet.",
    "Closing went smoothly and the last table left at eleven.",
    "Labour cost was {p} percent of sales for the period.",
    "The inspection checklist was reviewed at the morning meeting.",
    "Produce from the farm was late, so lunch ran with a shorter menu.",
    "Card payments were slow for half an hour while the terminal reconnected.",
    "We rotated the stock in the dry store and labelled everything again.",
]


def kitchen_sentences(rng: random.Random, count: int) -> list[str]:
    return [t.format(n=rng.randint(3, 14), p=rng.randint(24, 36))
            for t in rng.sample(KITCHEN_FILLER, count)]


def kitchen_tree(rng: random.Random) -> dict[str, dict[str, list[str]]]:
    docs: dict[str, dict[str, list[str]]] = {}
    day = datetime.date(2025, 1, 6)
    for i in range(36):
        a, b = rng.randint(6, 10), rng.randint(4, 7)
        filler = kitchen_sentences(rng, a + b + rng.randint(3, 6))
        docs[f"reports/kitchen_{day.isoformat()}.md"] = {
            "title": [f"# Kitchen log {day.isoformat()}"],
            "## Service": filler[:a],
            "## Stock and suppliers": filler[a:a + b],
            "## Notes for tomorrow": filler[a + b:],
        }
        day += datetime.timedelta(days=1 if day.weekday() < 5 else 2)
    for month in ("January", "February"):
        filler = kitchen_sentences(rng, 24)
        docs[f"reports/monthly_{month.lower()}.md"] = {
            "title": [f"# Monthly report: {month}"],
            "## Figures": filler[:9],
            "## Team": filler[9:17],
            "## Outlook": filler[17:],
        }
    return docs


# --- planting facts and assembling a set ---------------------------------------

def plant(rng: random.Random, docs: dict[str, dict[str, list[str]]],
          facts: list[facts_module.Fact], set_name: str) -> list[Question]:
    """Puts each fact into its own document, at a seeded place among the
    sentences of one of its prose sections, and returns the questions."""
    paths = sorted(docs)
    chosen = rng.sample(paths, len(facts))
    questions = []
    for number, (fact, path) in enumerate(zip(facts, chosen), 1):
        sections = [s for s in docs[path] if s.startswith("##") and not docs[path][s][0].startswith("- ")]
        section = docs[path][rng.choice(sections)]
        section.insert(rng.randint(0, len(section)), fact.fact)
        for kind, text in (("paraphrase", fact.paraphrase), ("own-words", fact.own_words)):
            questions.append(Question(f"{set_name}:{number:02d}:{kind}", text, path, fact.fact,
                                      kind))
    return questions


def render(doc: dict[str, list[str]]) -> str:
    parts = []
    for heading, lines in doc.items():
        if heading == "title" or heading == "figures":
            parts.append(lines[0])
        elif lines and lines[0].startswith("- "):
            parts.append(heading + "\n" + "\n".join(lines))
        else:
            parts.append(heading + "\n" + " ".join(lines))
    return "\n\n".join(parts) + "\n"


@dataclass(frozen=True)
class SetRecipe:
    name: str
    split: str
    description: str
    seed: int
    tree: Callable[[random.Random], dict[str, dict[str, list[str]]]]
    facts: list[facts_module.Fact]


RECIPES = [
    SetRecipe("gold-desk", TUNING, "the workflow's journals, pre-market notes and weekly "
              "rundowns, autumn 2024", 11,
              lambda rng: market_tree(rng, datetime.date(2024, 9, 2), 31, 2500.0),
              facts_module.GOLD_DESK),
    SetRecipe("ops-log", TUNING, "an operations team's on-call logs and weekly status", 12,
              ops_tree, facts_module.OPS_LOG),
    SetRecipe("metals-desk", HELD_OUT, "the workflow's journals, pre-market notes and weekly "
              "rundowns, summer 2025", 21,
              lambda rng: market_tree(rng, datetime.date(2025, 6, 2), 31, 3350.0),
              facts_module.METALS_DESK),
    SetRecipe("travel-diary", HELD_OUT, "a walking holiday's diary", 22, travel_tree,
              facts_module.TRAVEL_DIARY),
    SetRecipe("kitchen-log", HELD_OUT, "a restaurant kitchen's daily logs and monthly reports",
              23, kitchen_tree, facts_module.KITCHEN_LOG),
]


def build(recipe: SetRecipe) -> QuestionSet:
    rng = random.Random(recipe.seed)
    docs = recipe.tree(rng)
    questions = plant(rng, docs, recipe.facts, recipe.name)
    documents = [SetDocument(path, render(doc)) for path, doc in sorted(docs.items())]
    return QuestionSet(recipe.name, recipe.split, recipe.description, documents, questions)


def load_sets(split: str | None = None) -> list[QuestionSet]:
    """The sets of this module, tuning sets first; only those of `split` when given."""
    out = [build(r) for r in RECIPES if split is None or r.split == split]
    return sorted(out, key=lambda s: s.split != TUNING)


def write_tree(qset: QuestionSet, root: pathlib.Path) -> None:
    """Writes the set's documents as files under root (created as needed)."""
    for d in qset.documents:
        path = root / d.path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(d.text, encoding="utf-8")


def rare_words(qset: QuestionSet) -> set[str]:
    """Words held by at most RARE_DOCS documents of the set."""
    counts: dict[str, int] = {}
    for d in qset.documents:
        for w in set(words(d.text)):
            counts[w] = counts.get(w, 0) + 1
    return {w for w, c in counts.items() if c <= RARE_DOCS}


def set_problems(qset: QuestionSet) -> list[str]:
    """What is wrong with a set beyond scoring.problems: a paraphrase that
    uses a rare word of its fact, an own-words question that uses none."""
    from scoring import problems
    found = problems(qset.questions, qset.texts())
    rare = rare_words(qset)
    for q in qset.questions:
        shared = (set(words(q.question)) & set(words(q.evidence)) & rare) - STOP_WORDS
        if q.kind == "paraphrase" and shared:
            found.append(f"{q.qid}: uses rare words of its fact: {sorted(shared)}")
        if q.kind == "own-words" and not shared:
            found.append(f"{q.qid}: uses no rare word of its fact")
    return found
