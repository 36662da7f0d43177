"""`zuziz ask` and `zuziz figures`: filters read from a question's own words,
answers quoted from the stored passages with their sources, and the journals'
figures over time, on a small tree ingested with the real encoders."""

import csv
import io
import json

import pytest

from zuziz import cli
from zuziz.questions import understand

ANCHOR = "2025-03-14"  # a Friday
EVENTS = {"fomc": ["2025-01-29", "2025-03-05"], "cpi": ["2025-02-12", "2025-03-12"]}

# question -> the filters it must produce (understood against ANCHOR and EVENTS)
PHRASES = [
    ("What did I write last week?", {"date_from": "2025-03-03", "date_to": "2025-03-09"}),
    ("What happened this week in gold?", {"date_from": "2025-03-10", "date_to": "2025-03-14"}),
    ("Which refinery flooded in January?", {"date_from": "2025-01-01", "date_to": "2025-01-31"}),
    ("What did I note in March 2024?", {"date_from": "2024-03-01", "date_to": "2024-03-31"}),
    ("Where was silver on 12 March?", {"date_from": "2025-03-12", "date_to": "2025-03-12"}),
    ("Where was silver on March 3rd, 2025?",
     {"date_from": "2025-03-03", "date_to": "2025-03-03"}),
    ("the journal of 2025-02-27", {"kind": "journal", "date_from": "2025-02-27",
                                   "date_to": "2025-02-27"}),
    ("What changed since the FOMC?", {"date_from": "2025-03-05"}),
    ("How did my bias change in the week after the CPI print?",
     {"date_from": "2025-03-13", "date_to": "2025-03-19"}),
    ("gold in the days before the CPI", {"date_from": "2025-03-05", "date_to": "2025-03-11"}),
    ("between 3 March and 7 March", {"date_from": "2025-03-03", "date_to": "2025-03-07"}),
    ("What did the past 3 days bring?", {"date_from": "2025-03-12", "date_to": "2025-03-14"}),
    ("weekly rundowns from last month", {"kind": "weekly_rundown", "date_from": "2025-02-01",
                                          "date_to": "2025-02-28"}),
    ("What did the pre-market notes say yesterday?",
     {"kind": "premarket", "date_from": "2025-03-13", "date_to": "2025-03-13"}),
    ("Show the gold chart", {"kind": "chart", "asset": "GOLD"}),
    ("What did I write about gold the last time VIX was above 25?",
     {"vix_min": 25.000001907348633, "order": "newest"}),
    ("days with gold under 2 600", {"gold_price_max": 2599.999755859375}),
    ("when the 10-year yield was at least 4.5%", {"yield_10y_min": 4.5}),
    ("DXY between 103 and 105.5", {"dxy_min": 103.0, "dxy_max": 105.5}),
    ("Why was I bearish on silver?", {"bias": "BEARISH"}),
    ("bullish journals since March", {"kind": "journal", "bias": "BULLISH",
                                      "date_from": "2025-03-01"}),
]

# Questions that carry no filter: nothing may be read into them.
PLAIN = [
    "What stop did I set on the silver trade?",
    "Why did gold fall when yields jumped?",
    "What chart pattern did silver form near the highs?",
    "May the rally in gold last?",
    "Was gold bullish after the payrolls report?",
    "How much gold did central banks buy?",
    "What did the weekly moving average show for the dollar?",
    "Is silver above its 50-day average?",
    "When did a pension fund buy bullion for the first time?",
    "When did the intern send the morning note with last week's levels?",
]


@pytest.mark.parametrize("question, filters", PHRASES)
def test_phrases_become_filters(question, filters):
    found = understand(question, anchor=ANCHOR, event_dates=lambda key: EVENTS.get(key, []))
    got = found.filters()
    got.pop("anchor", None)
    assert got == filters, found.describe()


@pytest.mark.parametrize("question", PLAIN)
def test_questions_without_phrases_are_not_misread(question):
    found = understand(question, anchor=ANCHOR, event_dates=lambda key: EVENTS.get(key, []))
    assert found.filters() == {} and found.text == question


def test_understood_text_names_the_anchor_of_relative_phrases():
    found = understand("gold in journals from last week with VIX above 25", anchor=ANCHOR)
    assert found.describe() == ("understood as: journals, 2025-03-03 to 2025-03-09, VIX > 25 "
                                "(counted from the newest journal, 2025-03-14)")
    # The phrases understood are not searched as words; a question that is all
    # filters is searched whole.
    assert "gold" in found.text and "week" not in found.text and "VIX" not in found.text
    assert understand("journals from last week", anchor=ANCHOR).text == \
        "journals from last week"


# ---------------------------------------------------------------------------
# A tree with planted facts

FILLER = ("Metals traded in a narrow range through the session while desks waited for "
          "fresh direction from the rates market. ")

# date -> (vix, gold, bias, the planted fact)
DAYS = {
    "2025-03-03": (18.2, 2588.40, "BULLISH",
                   "A flood shut the Baytown refinery on Monday and cut diesel output."),
    "2025-03-04": (27.5, 2602.10, "BEARISH",
                   "I set the stop on the silver long at $31.20, under Friday's low."),
    "2025-03-05": (21.0, 2631.75, "NEUTRAL",
                   "The Swiss National Bank sold 12 tonnes of gold from its reserves."),
    "2025-03-06": (26.4, 2644.00, "BULLISH",
                   "With volatility high I added to the gold position at $2,644.00."),
    "2025-03-07": (19.9, 2650.50, "BULLISH",
                   "Platinum lagged as South African mines restarted after the strike."),
    "2025-03-10": (17.5, 2661.25, "NEUTRAL",
                   "Copper inventories in Shanghai fell for a fifth straight week."),
}


def journal(date, vix, gold, bias, fact):
    return (f"# Gold journal {date}\n\nGold: ${gold:,.2f} | VIX: {vix} | Bias: {bias}\n\n"
            f"## Summary\n{FILLER * 3}{fact} {FILLER * 2}\n\n## Plan\n{FILLER * 2}\n")


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    root = tmp_path_factory.mktemp("ask")
    tree = root / "out"
    tree.mkdir()
    for date, fields in DAYS.items():
        (tree / f"{date}_Journal.md").write_text(journal(date, *fields), encoding="utf-8")
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["ingest", str(tree), "--db", str(root / "db")], out=out, err=err) == 0, \
        err.getvalue()
    return root / "db", tree


def run(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.main(list(argv), out=out, err=err)
    assert code == 0, err.getvalue()
    return out.getvalue()


def ask(db, question, *flags):
    return json.loads(run("ask", question, "--db", str(db[0]), "--json", *flags))


@pytest.mark.parametrize("question, date, words", [
    ("Which refinery did the flood shut?", "2025-03-03", "Baytown refinery"),
    ("What stop did I set on the silver long?", "2025-03-04", "$31.20"),
    ("Which central bank sold gold from its reserves?", "2025-03-05", "Swiss National Bank"),
    ("Which oil plant was closed by high water?", "2025-03-03", "Baytown"),
    ("Where did I put my protective exit on the silver position?", "2025-03-04", "$31.20"),
])
def test_answer_quotes_the_fact_with_its_source(db, question, date, words):
    found = ask(db, question)
    assert found["answered"], found
    first = found["answer"][0]
    assert first["date"] == date and first["source"].endswith(f"{date}_Journal.md")
    assert words in first["text"]
    # Quoted exactly: the sentence is a slice of the file, figures byte for byte.
    assert first["text"] in (db[1] / f"{date}_Journal.md").read_text(encoding="utf-8")
    assert first["passage"] >= 1


def test_figure_phrase_and_the_last_time(db):
    found = ask(db, "What did I do with gold the last time VIX was above 25?")
    assert found["understood"]["order"] == "newest" and found["understood"]["vix_min"] > 25
    # 2025-03-06 is the newest day with VIX above 25 (27.5 on the 4th, 26.4 on the 6th).
    assert found["answer"][0]["date"] == "2025-03-06"


def test_flags_win_over_the_question(db):
    found = ask(db, "What happened last week?", "--from", "2025-03-10")
    assert found["understood"]["date_from"] == "2025-03-03"  # what the question said...
    assert {q["date"] for q in found["answer"]} == {"2025-03-10"}  # ...and what was searched


def test_no_answer_says_so(db):
    found = ask(db, "What is the recipe for sourdough bread with rye flour?")
    assert not found["answered"]
    text = run("ask", "What is the recipe for sourdough bread with rye flour?", "--db",
               str(db[0]))
    assert text.startswith("no passage answers this; closest:")


def test_text_answer_cites_file_date_and_passage(db):
    text = run("ask", "Which refinery did the flood shut?", "--db", str(db[0]))
    lines = text.splitlines()
    assert lines[0] == "answer:"
    assert "Baytown refinery" in lines[1]
    assert lines[2].strip().startswith("2025-03-03_Journal.md, 2025-03-03, passage ")


def test_figures_table_and_csv(db):
    rows = list(csv.DictReader(io.StringIO(run("figures", "--db", str(db[0]), "--csv"))))
    assert [r["date"] for r in rows] == sorted(DAYS)
    for row in rows:
        vix, gold, bias, _ = DAYS[row["date"]]
        assert (float(row["vix"]), float(row["gold_price"]), row["bias"]) == (vix, gold, bias)
        assert row["silver_price"] == ""
    some = run("figures", "vix", "gold", "--db", str(db[0]), "--from", "2025-03-05",
               "--to", "2025-03-06").splitlines()
    assert some[0].split() == ["date", "bias", "vix", "gold_price"]
    assert [line.split() for line in some[1:]] == [
        ["2025-03-05", "NEUTRAL", "21", "2631.75"], ["2025-03-06", "BULLISH", "26.4", "2644"]]


def test_figures_refuses_an_unknown_name(db):
    out, err = io.StringIO(), io.StringIO()
    assert cli.main(["figures", "volume", "--db", str(db[0])], out=out, err=err) == 2
    assert "unknown figure 'volume'" in err.getvalue()


QUOTES = ["A flood shut the Baytown refinery on Monday and cut diesel output.",
          "I set the stop on the silver long at $31.20, under Friday's low."]


@pytest.mark.parametrize("reply, kept, dropped", [
    ("The flood shut the Baytown refinery [1].", "The flood shut the Baytown refinery [1].", 0),
    ("The stop sits at $31.20 [2].", "The stop sits at $31.20 [2].", 0),
    # A figure or a name the cited quote does not hold, a quote that does not
    # exist, and a sentence citing nothing are dropped.
    ("The stop sits at $31.50 [2].", "", 1),
    ("The flood shut the Baytown refinery [2].", "", 1),
    ("Exxon runs the Baytown refinery [1].", "", 1),
    ("The refinery closed [3].", "", 1),
    ("Refineries often flood.", "", 1),
    ("The flood shut the Baytown refinery [1]. It reopened on Tuesday [1].",
     "The flood shut the Baytown refinery [1].", 1),
])
def test_generated_sentences_are_checked_against_what_they_cite(reply, kept, dropped):
    from zuziz.generate import check

    result = check(reply, QUOTES)
    assert (result.text, len(result.dropped)) == (kept, dropped)


def test_generated_answer_with_the_model(db):
    from zuziz import generate

    if not generate.available():
        pytest.skip("the optional extra zuziz[llm] is not installed")
    found = ask(db, "Which refinery did the flood shut?", "--generate")
    assert found["answered"]
    if found["generated"] is not None:  # a reply that passed the check cites the quotes
        assert "[1]" in found["generated"] or "[2]" in found["generated"]
