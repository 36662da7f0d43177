"""Filters that a question carries in its own words.

`understand` reads the phrases of time ("last week", "in March", "since the
FOMC", "on 12 March"), of kind ("journals", "weekly rundowns", "gold charts"),
of bias ("when I was bearish") and of figures ("VIX above 25", "gold under
2 600") out of a question and turns them into the search's filters, the same
`QueryOptions` fields the command line's flags set. What it understood is
shown to the user ("understood as: journals, 2025-03-03 to 2025-03-09,
VIX > 25"); flags the user gave win over it (`Understanding.apply`).

Relative phrases ("last week", "yesterday", "in March" without a year) count
from an anchor date: the newest journal's date for a database (see
`anchor_date`), so that a question about last week means the last week the
journals cover. Events ("the FOMC", "the CPI print") are dated by a callback
that the caller gives (`event_dates`); without one, a phrase that names an
event is left in the question as words.

The parser is deliberately narrow: a phrase becomes a filter only in a form
that leaves no doubt ("in March", never a bare "March", which may be a verb;
"bearish days", never a bare "bearish", which the question may be asking
about), because a wrong filter hides the answer.
"""

from __future__ import annotations

import dataclasses
import datetime
import re
from typing import Callable, Iterable, Sequence

# The kinds of document by the names the command line and the server use, with
# their DocumentType numbers.
KINDS: dict[str, int] = {
    "journal": 0, "chart": 1, "catalyst_watchlist": 2, "institutional_matrix": 3,
    "economic_calendar": 4, "weekly_rundown": 5, "3m_report": 6, "1y_report": 7,
    "monthly_report": 8, "yearly_report": 9, "premarket": 10, "unknown": 11,
}

# Kinds a question can name, as the command line names them, with the words
# that name them and the plural shown in "understood as".
KIND_PHRASES: tuple[tuple[str, str, str], ...] = (
    ("journal", r"journal(?:s| entr(?:y|ies))?", "journals"),
    ("weekly_rundown", r"weekly (?:rundowns?|reports?|reviews?)|rundowns?", "weekly rundowns"),
    ("premarket", r"pre-?market (?:notes?|reports?|briefs?)", "pre-market notes"),
    ("catalyst_watchlist", r"catalyst watch ?lists?|watch ?lists?", "catalyst watchlists"),
    ("institutional_matrix", r"institutional matri(?:x|ces)", "institutional matrices"),
    ("economic_calendar", r"economic calendars?", "economic calendars"),
    ("monthly_report", r"monthly (?:reports?|reviews?)", "monthly reports"),
    ("3m_report", r"(?:3|three)[- ]month (?:reports?|views?|outlooks?)", "three-month reports"),
    ("1y_report", r"(?:1|one)[- ]year (?:reports?|views?|outlooks?)", "one-year reports"),
    ("yearly_report", r"(?:yearly|annual) reports?", "yearly reports"),
    ("chart", r"charts?", "charts"),    # only with an asset named: "the gold chart"
)

# The chart assets (the names chart files carry) and the words for them.
CHART_ASSETS: tuple[tuple[str, str], ...] = (
    ("GOLD", r"gold"), ("SILVER", r"silver"), ("DXY", r"dxy|dollar(?: index)?"),
    ("VIX", r"vix"), ("US10Y", r"us10y|10y|(?:10|ten)[- ]year(?: yields?)?"),
    ("GSR", r"gsr|gold[- /]silver ratio"),
)

# The market figures a record keeps, the words for them and how they are shown.
FIGURE_PHRASES: tuple[tuple[str, str, str], ...] = (
    ("gsr", r"gsr|gold[- /]?(?:to[- ])?silver ratio|the ratio", "GSR"),
    ("gold_price", r"gold(?: price)?|xauusd", "gold"),
    ("silver_price", r"silver(?: price)?|xagusd", "silver"),
    ("dxy", r"dxy|(?:the )?(?:us )?dollar index|(?:the )?dollar", "DXY"),
    ("vix", r"vix|(?:the )?volatility index", "VIX"),
    ("yield_10y", r"(?:the )?(?:us ?10y|10y|(?:10|ten)[- ]year)(?: treasury)?(?: yields?| notes?)?"
     r"|(?:the )?yields?", "10Y"),
)

MONTHS = ("january", "february", "march", "april", "may", "june", "july", "august",
          "september", "october", "november", "december")
_MONTH = (r"(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?"
          r"|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)(?![a-z])")
_DAY = r"(?:[12][0-9]|3[01]|0?[1-9])(?:st|nd|rd|th)?(?![\w.])"
_YEAR = r"(?:19|20)[0-9]{2}"
_NUMBER = r"\$?(?:[0-9]{1,3}(?:[ ,][0-9]{3})+|[0-9]+)(?:\.[0-9]+)?%?"

# Events a question may date itself by, with the words that name them. The
# caller's `event_dates` callback gets the key.
EVENTS: tuple[tuple[str, str], ...] = (
    ("fomc", r"(?:the )?(?:fomc|fed)(?: (?:meeting|decision|minutes|statement))?"),
    ("cpi", r"(?:the )?cpi(?: (?:print|report|release|data|number))?"),
    ("ppi", r"(?:the )?ppi(?: (?:print|report|release|data|number))?"),
    ("pce", r"(?:the )?pce(?: (?:print|report|release|data|number))?"),
    ("payrolls", r"(?:the )?(?:payrolls|nfp|jobs report|non-?farm payrolls)"
     r"(?: (?:print|report|release|data|number))?"),
)

EventDates = Callable[[str], Sequence[str]]

# Words that carry no topic: a question left with only these after its
# phrases are taken out is searched whole.
STOP_WORDS = frozenset("""
a about above after again against all am an and any are as at be because been before being
below between both but by can could did do does doing down during each few for from further
had has have having he her here hers him his how i if in into is it its itself just me more
most my no nor not now of off on once only or other our out over own same she should so some
such than that the their them then there these they this those through to too under until up
very was we were what when where which while who whom why will with would you your yours
write wrote written note noted say said tell told show showed happen happened
""".split())


@dataclasses.dataclass
class FigureCondition:
    """One condition on a market figure: `low` <= value <= `high`, either bound
    absent; `strict` bounds exclude the number itself ("above 25")."""
    figure: str
    low: float | None = None
    high: float | None = None
    strict_low: bool = False
    strict_high: bool = False

    def bounds(self) -> tuple[float | None, float | None]:
        """The inclusive float32 bounds that the query options take."""
        import numpy as np  # not loaded by `import zuziz`

        low, high = self.low, self.high
        if low is not None and self.strict_low:
            low = float(np.nextafter(np.float32(low), np.float32(np.inf)))
        if high is not None and self.strict_high:
            high = float(np.nextafter(np.float32(high), np.float32(-np.inf)))
        return low, high

    def describe(self) -> str:
        name = next(shown for key, _, shown in FIGURE_PHRASES if key == self.figure)
        if self.low is not None and self.high is not None:
            return f"{name} {self.low:g} to {self.high:g}"
        if self.low is not None:
            return f"{name} {'>' if self.strict_low else '≥'} {self.low:g}"
        return f"{name} {'<' if self.strict_high else '≤'} {self.high:g}"


@dataclasses.dataclass
class Understanding:
    """What a question asks for, beside its words."""
    question: str                   # the question as asked
    text: str                       # the question without the phrases understood
    kind: str | None = None         # a command-line kind name ("journal", ...)
    date_from: str | None = None
    date_to: str | None = None
    asset: str | None = None
    bias: str | None = None
    figures: list[FigureCondition] = dataclasses.field(default_factory=list)
    order: str | None = None        # "newest" ("the last time") or "oldest" ("the first time")
    anchor: str | None = None       # the date relative phrases counted from, when one did
    phrases: list[str] = dataclasses.field(default_factory=list)

    @property
    def empty(self) -> bool:
        return not self.phrases

    def describe(self) -> str:
        """"understood as: journals, 2025-03-03 to 2025-03-09, VIX > 25", or "" when
        the question carries no filter."""
        parts = []
        if self.kind:
            parts.append(next(plural for key, _, plural in KIND_PHRASES if key == self.kind))
        if self.asset:
            parts.append(f"asset {self.asset}")
        if self.date_from and self.date_from == self.date_to:
            parts.append(f"on {self.date_from}")
        elif self.date_from and self.date_to:
            parts.append(f"{self.date_from} to {self.date_to}")
        elif self.date_from:
            parts.append(f"from {self.date_from}")
        elif self.date_to:
            parts.append(f"up to {self.date_to}")
        if self.bias:
            parts.append(f"bias {self.bias}")
        parts.extend(condition.describe() for condition in self.figures)
        if self.order:
            parts.append(f"{self.order} first")
        if not parts:
            return ""
        text = "understood as: " + ", ".join(parts)
        if self.anchor:
            text += f" (counted from the newest journal, {self.anchor})"
        return text

    def filters(self) -> dict[str, object]:
        """The filters as plain values (for --json and the server)."""
        out: dict[str, object] = {}
        for key in ("kind", "date_from", "date_to", "asset", "bias", "order", "anchor"):
            value = getattr(self, key)
            if value is not None:
                out[key] = value
        for condition in self.figures:
            low, high = condition.bounds()
            if low is not None:
                out[f"{condition.figure}_min"] = low
            if high is not None:
                out[f"{condition.figure}_max"] = high
        return out

    def apply(self, options) -> None:
        """Sets the understood filters on `options` where the caller left them
        unset: a flag the user gave wins over a phrase of the question."""
        if self.kind and options.type_filter is None:
            import zuziz
            options.type_filter = zuziz.DocumentType(KINDS[self.kind])
        if (self.date_from or self.date_to) and options.date_from is None \
                and options.date_to is None and options.date_filter is None:
            options.date_from, options.date_to = self.date_from, self.date_to
        if self.asset and options.asset_filter is None:
            options.asset_filter = self.asset
        if self.bias and options.bias_filter is None:
            options.bias_filter = self.bias
        for condition in self.figures:
            low, high = condition.bounds()
            if getattr(options, f"{condition.figure}_min") is None and \
                    getattr(options, f"{condition.figure}_max") is None:
                setattr(options, f"{condition.figure}_min", low)
                setattr(options, f"{condition.figure}_max", high)


# ---------------------------------------------------------------------------
# Dates


def _parse_iso(text: str) -> datetime.date:
    return datetime.date.fromisoformat(text)


def _month_number(word: str) -> int:
    word = word.lower()
    return next(i for i, name in enumerate(MONTHS, 1) if name.startswith(word[:3]))


def _year_for(month: int, day: int, anchor: datetime.date) -> int:
    """The year of a day named without one: the latest on or before the anchor."""
    year = anchor.year
    try:
        if datetime.date(year, month, day) > anchor:
            year -= 1
    except ValueError:
        pass
    return year


def _month_range(year: int, month: int) -> tuple[datetime.date, datetime.date]:
    first = datetime.date(year, month, 1)
    following = datetime.date(year + month // 12, month % 12 + 1, 1)
    return first, following - datetime.timedelta(days=1)


def _week_of(day: datetime.date) -> tuple[datetime.date, datetime.date]:
    monday = day - datetime.timedelta(days=day.weekday())
    return monday, monday + datetime.timedelta(days=6)


class _Dates:
    """Turns the date forms of a phrase into days, counting from an anchor."""

    # One day: "2025-03-12", "12 March [2025]", "12th of March", "March 12[th][, 2025]".
    DAY = (rf"(?:{_YEAR}-[01][0-9]-[0-3][0-9]"
           rf"|{_DAY}(?: of)? {_MONTH}\.?(?:,? {_YEAR})?"
           rf"|{_MONTH}\.? {_DAY}(?:,? {_YEAR})?)")

    def __init__(self, anchor: datetime.date | None, events: EventDates | None) -> None:
        self.anchor = anchor
        self.events = events
        self.used_anchor = False

    def now(self) -> datetime.date:
        self.used_anchor = True
        return self.anchor or datetime.date.today()

    def day(self, text: str) -> datetime.date | None:
        text = text.lower().replace(",", " ").replace(".", " ")
        if re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text.strip()):
            try:
                return _parse_iso(text.strip())
            except ValueError:
                return None
        words = [w for w in text.split() if w != "of"]
        year = None
        if words and re.fullmatch(_YEAR, words[-1]):
            year = int(words.pop())
        if len(words) != 2:
            return None
        if re.fullmatch(_MONTH, words[0]):
            month_word, day_word = words
        else:
            day_word, month_word = words
        day = int(re.match(r"[0-9]+", day_word).group())
        month = _month_number(month_word)
        if year is None:
            year = _year_for(month, day, self.now())
        try:
            return datetime.date(year, month, day)
        except ValueError:
            return None

    def event(self, text: str) -> datetime.date | None:
        """The latest date, on or before the anchor, of the event the text names."""
        if self.events is None:
            return None
        key = next((key for key, pattern in EVENTS
                    if re.fullmatch(pattern, text, re.IGNORECASE)), None)
        if key is None:
            return None
        anchor = self.now()
        dates = sorted(d for d in (_parse_iso(t) for t in self.events(key)) if d <= anchor)
        return dates[-1] if dates else None

    def point(self, text: str) -> datetime.date | None:
        """A day or an event."""
        return self.day(text) if re.fullmatch(self.DAY, text, re.IGNORECASE) else self.event(text)


_EVENT = "|".join(f"(?:{pattern})" for _, pattern in EVENTS)
_POINT = rf"(?:{_Dates.DAY}|{_EVENT})"
_WORD_END = r"(?![\w-])"


def _time_rules() -> list[tuple[str, Callable[[_Dates, re.Match], tuple | None]]]:
    """(pattern, rule): a rule turns a match into (date_from, date_to) or None
    (the phrase is not understood and stays in the question)."""
    day = datetime.timedelta(days=1)

    def span(first, last):
        return first, last

    def between(d: _Dates, m: re.Match):
        a, b = d.point(m["a"]), d.point(m["b"])
        return (a, b) if a and b and a <= b else None

    def week_around(d: _Dates, m: re.Match):
        point = d.point(m["p"])
        if point is None:
            return None
        if m["dir"].lower() == "after":
            return point + day, point + 7 * day
        if m["dir"].lower() == "before":
            return point - 7 * day, point - day
        return _week_of(point)

    def day_around(d: _Dates, m: re.Match):
        point = d.point(m["p"])
        if point is None:
            return None
        return (point + day,) * 2 if m["dir"].lower() == "after" else (point - day,) * 2

    def since(d: _Dates, m: re.Match):
        point = d.point(m["p"])
        if point is None:
            return None
        return (point + day if m["dir"].lower() == "after" else point), None

    def before(d: _Dates, m: re.Match):
        point = d.point(m["p"])
        return (None, point - day) if point else None

    def on(d: _Dates, m: re.Match):
        point = d.point(m["p"])
        return (point, point) if point else None

    def month(d: _Dates, m: re.Match):
        number = _month_number(m["m"])
        year = int(m["y"]) if m["y"] else None
        if year is None:
            anchor = d.now()
            year = anchor.year if number <= anchor.month else anchor.year - 1
        first, last = _month_range(year, number)
        if m["since"]:
            return first, None
        return first, last

    def year(d: _Dates, m: re.Match):
        y = int(m["y"])
        return datetime.date(y, 1, 1), datetime.date(y, 12, 31)

    def relative(d: _Dates, m: re.Match):
        now = d.now()
        phrase = " ".join(m.group().lower().split())
        if phrase == "today":
            return now, now
        if phrase == "yesterday":
            return now - day, now - day
        unit = m["unit"].lower().rstrip("s") if m["unit"] else None
        which = (m["which"] or "").lower().replace("previous", "last")
        count = m["n"]
        if count:
            n = int(count) if count.isdigit() else _SMALL_NUMBERS[count.lower()]
            length = {"day": 1, "week": 7, "month": 30}[unit] * n
            return now - (length - 1) * day, now
        if unit == "week":
            if which == "this":
                return _week_of(now)[0], now
            if which == "last":
                monday = _week_of(now)[0]
                return monday - 7 * day, monday - day
            return now - 6 * day, now          # "the past week"
        if unit == "month":
            if which == "this":
                return now.replace(day=1), now
            if which == "last":
                first = now.replace(day=1) - day
                return _month_range(first.year, first.month)
            return now - 29 * day, now         # "the past month"
        return None

    return [
        (rf"\b(?:between|from) (?P<a>{_POINT}) (?:and|to|until|till|through) (?P<b>{_POINT})",
         between),
        (rf"\b(?:in |during )?the (?:week|days) (?P<dir>after|before|of) (?P<p>{_POINT})",
         week_around),
        (rf"\bthe day (?P<dir>after|before) (?P<p>{_POINT})", day_around),
        (rf"\b(?P<dir>since|after) (?P<p>{_POINT})", since),
        (rf"\bbefore (?P<p>{_POINT})", before),
        (rf"\b(?:on )?(?P<p>{_Dates.DAY})", on),
        (rf"\b(?:on|of) (?P<p>{_EVENT})(?= day\b)", on),
        (rf"\b(?:(?P<since>since)|in|during|for|through(?:out)?|of) (?P<m>{_MONTH})"
         rf"(?: (?P<y>{_YEAR}))?", month),
        (rf"\b(?P<m>{_MONTH}) (?P<y>{_YEAR})", month),
        (rf"\b(?:in|during|for|of) (?P<y>{_YEAR})", year),
        (r"\b(?:today|yesterday"
         r"|(?:in |over |during )?(?:the )?(?P<which>this|last|past|previous) "
         r"(?:(?P<n>[0-9]{1,3}|two|three|four|five|six|seven|eight|nine|ten) )?"
         r"(?P<unit>days?|weeks?|months?))(?!['’]s)", relative),
    ]


_SMALL_NUMBERS = {"two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7,
                  "eight": 8, "nine": 9, "ten": 10}
_TIME_RULES = _time_rules()


# ---------------------------------------------------------------------------
# The parser


def _number(text: str) -> float:
    return float(re.sub(r"[$%, ]", "", text))


_COMPARE_LOW = r"(?:above|over|higher than|greater than|more than|>|>=|≥|at least|no less than)"
_COMPARE_HIGH = r"(?:below|under|lower than|less than|<|<=|≤|at most|no more than)"
_FIGURE = "|".join(f"(?P<f{i}>{pattern})" for i, (_, pattern, _) in enumerate(FIGURE_PHRASES))
_FIGURE_RULE = re.compile(
    rf"\b(?:{_FIGURE})(?: (?:was|is|were|stood|closed|traded|sat|held|stayed|went|rose|fell))?"
    rf"(?: (?:at|to))? ?(?:(?P<cmp>{_COMPARE_LOW}|{_COMPARE_HIGH}) ?(?P<n>{_NUMBER})"
    rf"|between (?P<a>{_NUMBER}) and (?P<b>{_NUMBER}))(?![\w.])",
    re.IGNORECASE)

_BIAS_RULE = re.compile(
    r"\b(?:(?:was|were|turned|went|stayed|been|am|i'm|being|got) (?P<a>bullish|bearish|neutral)"
    r"|(?:i|we)(?: was| were| am| turned| went| stayed| got)? (?P<d>bullish|bearish|neutral)"
    r"|(?:was|were|am) (?:i|we) (?P<e>bullish|bearish|neutral)"
    r"|(?P<b>bullish|bearish|neutral)(?= (?:bias|days?|journals?|calls?|notes?|sessions?|stance"
    r"|view))"
    r"|bias (?:was |is |of |: ?)?(?P<c>bullish|bearish|neutral))\b",
    re.IGNORECASE)

# "The last time VIX was above 25", but not "for the first time", which says
# that something was new.
_ORDER_RULE = re.compile(
    r"\b(?<!for )(?<!for the )(?:the )?(?P<w>last|latest|most recent|first|earliest) (?:time|occasion)\b",
    re.IGNORECASE)


def _kind_rule() -> re.Pattern:
    assets = "|".join(f"(?P<a{i}>{pattern})" for i, (_, pattern) in enumerate(CHART_ASSETS))
    kinds = "|".join(f"(?P<k{i}>{pattern})" for i, (_, pattern, _) in enumerate(KIND_PHRASES))
    return re.compile(rf"\b(?:(?:my|the|our) )?(?:(?:{assets}) (?=charts?\b))?(?:{kinds})"
                      rf"(?: (?:of|for) (?:the )?(?:{assets.replace('?P<a', '?P<b')}))?{_WORD_END}",
                      re.IGNORECASE)


_KIND_RULE = _kind_rule()


class _Question:
    """The question's text with the spans already understood blanked out, so
    that no two rules read the same words."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.taken = [False] * len(text)

    def matches(self, pattern: re.Pattern | str) -> Iterable[re.Match]:
        if isinstance(pattern, str):
            pattern = re.compile(pattern, re.IGNORECASE)
        for m in pattern.finditer(self.text):
            if not any(self.taken[m.start():m.end()]):
                yield m

    def take(self, m: re.Match) -> str:
        for i in range(m.start(), m.end()):
            self.taken[i] = True
        return m.group()

    def rest(self) -> str:
        kept = "".join(" " if taken else c for c, taken in zip(self.text, self.taken))
        return " ".join(kept.split())


def understand(question: str, *, anchor: str | None = None,
               event_dates: EventDates | None = None) -> Understanding:
    """The filters `question` carries in its own words.

    `anchor` (YYYY-MM-DD) is the day relative phrases count from (default:
    today); `event_dates(key)` gives the dates of an event ("fomc", "cpi",
    "ppi", "pce", "payrolls"), for phrases such as "since the FOMC"."""
    q = _Question(question)
    found = Understanding(question=question, text=question)
    dates = _Dates(_parse_iso(anchor) if anchor else None, event_dates)

    for m in list(q.matches(_FIGURE_RULE)):
        figure = next(FIGURE_PHRASES[i][0] for i in range(len(FIGURE_PHRASES))
                      if m[f"f{i}"] is not None)
        if any(c.figure == figure for c in found.figures):
            continue
        if m["cmp"]:
            value = _number(m["n"])
            low_side = re.fullmatch(_COMPARE_LOW, m["cmp"], re.IGNORECASE) is not None
            strict = m["cmp"].lower() in ("above", "over", "higher than", "greater than",
                                          "more than", ">", "below", "under", "lower than",
                                          "less than", "<")
            condition = (FigureCondition(figure, low=value, strict_low=strict) if low_side
                         else FigureCondition(figure, high=value, strict_high=strict))
        else:
            low, high = sorted((_number(m["a"]), _number(m["b"])))
            condition = FigureCondition(figure, low=low, high=high)
        found.figures.append(condition)
        found.phrases.append(q.take(m))

    for pattern, rule in _TIME_RULES:
        if found.date_from or found.date_to:
            break
        for m in q.matches(pattern):
            result = rule(dates, m)
            if result is None:
                continue
            first, last = result
            found.date_from = first.isoformat() if first else None
            found.date_to = last.isoformat() if last else None
            found.phrases.append(q.take(m))
            break

    for m in q.matches(_KIND_RULE):
        kind = next(KIND_PHRASES[i][0] for i in range(len(KIND_PHRASES))
                    if m[f"k{i}"] is not None)
        asset = next((CHART_ASSETS[i][0] for i in range(len(CHART_ASSETS))
                      if m[f"a{i}"] is not None or m[f"b{i}"] is not None), None)
        if kind == "chart":
            # "the chart" alone is how journals talk about a setup; only a
            # chart of a named asset asks for the chart files.
            if asset is None:
                continue
            found.asset = asset
        found.kind = kind
        found.phrases.append(q.take(m))
        break

    for m in q.matches(_BIAS_RULE):
        found.bias = next(m[g] for g in "abcde" if m[g]).upper()
        found.phrases.append(q.take(m))
        break

    for m in q.matches(_ORDER_RULE):
        found.order = "newest" if m["w"].lower() in ("last", "latest", "most recent") \
            else "oldest"
        found.phrases.append(q.take(m))
        break

    if dates.used_anchor and anchor and (found.date_from or found.date_to):
        found.anchor = anchor
    rest = q.rest()
    # What is left is what the search reads; a question that was all filters
    # ("journals from last week") is searched whole.
    content = [w for w in re.findall(r"[a-z0-9]+", rest.lower()) if w not in STOP_WORDS]
    found.text = rest if content else question
    return found


def anchor_date(records: Iterable) -> str | None:
    """The newest journal's date among `records` (zuziz.Metadata), else the
    newest date of any record, else None."""
    journal = other = None
    for record in records:
        if not record.date:
            continue
        if int(record.type) == 0:
            journal = max(journal or record.date, record.date)
        other = max(other or record.date, record.date)
    return journal or other
