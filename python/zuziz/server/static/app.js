// The search page of `zuziz serve`: plain JavaScript over the JSON API.
"use strict";

const KINDS = ["journal", "chart", "catalyst_watchlist", "institutional_matrix",
  "economic_calendar", "weekly_rundown", "3m_report", "1y_report", "monthly_report",
  "yearly_report", "premarket", "unknown"];
// The figures a record may carry, with the ranges a search can keep.
const FIGURES = [["gold_price", "gold"], ["silver_price", "silver"], ["gsr", "gold/silver"],
  ["dxy", "DXY"], ["vix", "VIX"], ["yield_10y", "10y yield"]];
const $ = (id) => document.getElementById(id);
const imageUrls = [];

function token() { return sessionStorage.getItem("zuziz-token") || ""; }

async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token()) headers["Authorization"] = "Bearer " + token();
  const response = await fetch(path, {method, headers,
    body: body === undefined ? undefined : JSON.stringify(body)});
  if (response.status === 401) $("token-row").hidden = false;
  if (!response.ok) {
    let message = response.statusText;
    try { message = (await response.json()).error.message; } catch (e) { /* not JSON */ }
    throw new Error(message);
  }
  return response;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function request() {
  const body = {query: $("query").value, mode: $("mode").value,
    k: parseInt($("k").value, 10) || 10, one_per_date: $("one_per_date").checked};
  for (const name of ["kind", "date_from", "date_to", "asset", "bias"]) {
    if ($(name).value) body[name] = $(name).value;
  }
  for (const [name] of FIGURES) {
    for (const end of ["min", "max"]) {
      const field = $(`${name}_${end}`);
      if (field.value !== "" && !Number.isNaN(field.valueAsNumber)) {
        body[`${name}_${end}`] = field.valueAsNumber;
      }
    }
  }
  return body;
}

async function showImage(hit, item) {
  const img = el("img");
  img.alt = hit.title || "chart " + hit.id;
  item.appendChild(img);
  const response = await api("GET", hit.image);
  const url = URL.createObjectURL(await response.blob());
  imageUrls.push(url);
  img.src = url;
}

// A passage's text without its markdown headings, rules, tables and code fences (the
// title is shown above it); the text as it is when nothing else is left.
function prose(snippet) {
  return proseLines(snippet) || snippet;
}

// The lines of a text that are prose, joined; empty when none is.
function proseLines(text) {
  return text.split("\n").filter((line) => line.trim() &&
    !/^\s*(#|\||---|```)/.test(line)).join(" ");
}

// The hit's snippet in its context, the snippet marked: the sentences that answer.
function snippet(hit) {
  const node = el("p", "snippet");
  const context = hit.context || hit.snippet;
  const at = context.indexOf(hit.snippet);
  if (at < 0) {
    node.textContent = prose(hit.snippet);
    return node;
  }
  const before = proseLines(context.slice(0, at)).trim();
  const after = proseLines(context.slice(at + hit.snippet.length)).trim();
  if (before) node.append(before + " ");
  node.appendChild(el("mark", "", prose(hit.snippet)));
  if (after) node.append(" " + after);
  return node;
}

function render(answer, label) {
  for (const url of imageUrls.splice(0)) URL.revokeObjectURL(url);
  const list = $("results");
  list.replaceChildren();
  $("status").textContent = answer.hits.length
    ? `${answer.hits.length} hits (${label})` : `no hits (${label})`;
  for (const hit of answer.hits) {
    const item = el("li", "hit");
    item.dataset.id = hit.id;
    item.dataset.kind = hit.kind;
    item.appendChild(el("div", "title", hit.title || `${hit.kind} ${hit.date}`));
    const meta = el("div", "meta");
    for (const [cls, text] of [["date", hit.date], ["kind", hit.kind], ["asset", hit.asset],
      ["bias", hit.bias], ["score", "score " + hit.score.toFixed(4)]]) {
      if (text) meta.appendChild(el("span", cls, text));
    }
    if (hit.ids && hit.ids.length > 1) {
      meta.appendChild(el("span", "passages", `${hit.ids.length} passages matched`));
    }
    item.appendChild(meta);
    if (hit.snippet) item.appendChild(snippet(hit));
    if (hit.image) {
      const link = el("a", "similar", "similar charts");
      link.href = "#";
      link.addEventListener("click", (event) => { event.preventDefault(); similar(hit); });
      item.appendChild(link);
      showImage(hit, item).catch((e) => item.appendChild(el("p", "error", e.message)));
    }
    list.appendChild(item);
  }
}

// The sentences that answer the question, each with its file, date and passage, above
// the hits; the filters the question carried, as the server understood them.
function renderAnswer(found) {
  if (!found.answer.length) {  // nothing of the passages matched: no answer to show
    $("answer").hidden = true;
    return;
  }
  $("understood").textContent = found.understood_text;
  $("answer-head").textContent = found.answered ? "answer" : "no passage answers this; closest:";
  $("answer").dataset.answered = found.answered;
  const list = $("quotes");
  list.replaceChildren();
  for (const quote of found.answer) {
    const item = el("li", "quote");
    item.appendChild(el("q", "", quote.text.split(/\s+/).join(" ")));
    const name = quote.source.split("/").pop();
    item.appendChild(el("div", "cite", `${name}, ${quote.date || "undated"}, passage ${quote.passage}`));
    list.appendChild(item);
  }
  $("answer").hidden = false;
}

async function ask(body) {
  const question = {query: body.query, mode: body.mode, k: body.k};
  for (const name of ["kind", "date_from", "date_to", "asset", "bias"]) {
    if (body[name] !== undefined) question[name] = body[name];
  }
  try {
    renderAnswer(await (await api("POST", "/v1/ask", question)).json());
  } catch (e) {
    $("answer").hidden = true;
  }
}

async function search(event) {
  if (event) event.preventDefault();
  sessionStorage.setItem("zuziz-token", $("token").value || token());
  $("status").textContent = "searching…";
  $("answer").hidden = true;
  try {
    const body = request();
    const answering = body.query.trim() ? ask(body) : Promise.resolve();
    const answer = await (await api("POST", "/v1/search", body)).json();
    render(answer, body.mode);
    await answering;
  } catch (e) {
    $("results").replaceChildren();
    $("status").textContent = e.message;
    $("status").className = "error";
    return;
  }
  $("status").className = "";
}

async function similar(hit) {
  $("status").textContent = "searching…";
  $("answer").hidden = true;
  try {
    const body = request();
    body.like = hit.id;
    body.kind = "chart";
    delete body.query;
    render(await (await api("POST", "/v1/search", body)).json(), `charts like ${hit.id}`);
  } catch (e) {
    $("status").textContent = e.message;
  }
}

async function ingestProgress() {
  try {
    const state = await (await api("GET", "/v1/ingest")).json();
    let text = "";
    if (state.state === "running") {
      text = `ingest: ${state.done}/${state.total} ${state.current}`;
    } else if (state.state !== "none") {
      const last = state.last_run;
      text = `ingest ${state.state}` + (last ? `: ${last.journals_added} journals, ` +
        `${last.charts_added} charts, ${last.reports_added} reports added, ` +
        `${last.errors} errors` : "");
    }
    $("ingest").textContent = text;
    $("ingest").dataset.state = state.state;
  } catch (e) {
    $("ingest").textContent = "";
  }
}

const SVG = "http://www.w3.org/2000/svg";
const BIAS_COLOURS = {BULLISH: "#1b7f3b", BEARISH: "#b3261e", NEUTRAL: "#8a93a3"};

function svg(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

// One line chart per figure over the journals' dates, each day's point coloured by its
// bias (green bullish, red bearish, grey neutral).
function drawFigures(data) {
  const box = $("charts");
  box.replaceChildren();
  const legend = el("p", "legend");
  for (const [bias, colour] of Object.entries(BIAS_COLOURS)) {
    const key = el("span", "key", "● ");
    key.style.color = colour;
    legend.append(key, bias.toLowerCase() + "  ");
  }
  box.appendChild(legend);
  const width = 560, height = 150, pad = 34;
  for (const [name, label] of FIGURES) {
    const rows = data.rows.filter((row) => row[name] !== null);
    if (rows.length === 0) continue;
    const values = rows.map((row) => row[name]);
    const low = Math.min(...values), high = Math.max(...values);
    const x = (i) => pad + (rows.length === 1 ? 0 : i * (width - 2 * pad) / (rows.length - 1));
    const y = (v) => height - pad / 2 - (high === low ? 0.5 : (v - low) / (high - low)) *
      (height - pad);
    const chart = svg("svg", {viewBox: `0 0 ${width} ${height}`, class: "figure-chart",
      "data-figure": name, role: "img", "aria-label": `${label} by date`});
    const title = svg("text", {x: 4, y: 14, class: "label"});
    title.textContent = `${label}  ${low}–${high}`;
    chart.appendChild(title);
    chart.appendChild(svg("polyline", {fill: "none", stroke: "#1d2330", "stroke-width": 1.5,
      points: rows.map((row, i) => `${x(i)},${y(row[name])}`).join(" ")}));
    rows.forEach((row, i) => {
      const dot = svg("circle", {cx: x(i), cy: y(row[name]), r: 4, class: "day",
        fill: BIAS_COLOURS[row.bias] || "#ffffff", stroke: "#1d2330",
        "data-date": row.date, "data-bias": row.bias || ""});
      const tip = svg("title", {});
      tip.textContent = `${row.date} ${label} ${row[name]} ${row.bias || ""}`;
      dot.appendChild(tip);
      chart.appendChild(dot);
    });
    const first = svg("text", {x: pad, y: height - 2, class: "axis"});
    first.textContent = rows[0].date;
    const last = svg("text", {x: width - pad, y: height - 2, class: "axis", "text-anchor": "end"});
    last.textContent = rows[rows.length - 1].date;
    chart.append(first, last);
    box.appendChild(chart);
  }
  if (box.children.length === 1) box.replaceChildren(el("p", "", "no journal states a figure yet"));
}

async function loadFigures() {
  try {
    drawFigures(await (await api("POST", "/v1/figures", {})).json());
  } catch (e) {
    $("charts").replaceChildren(el("p", "error", e.message));
  }
}

for (const [name, label] of FIGURES) {
  const row = el("label", "", label + " ");
  for (const end of ["min", "max"]) {
    const field = el("input");
    field.type = "number";
    field.step = "any";
    field.id = `${name}_${end}`;
    field.placeholder = end;
    row.appendChild(field);
  }
  $("ranges").appendChild(row);
}
for (const kind of KINDS) {
  const option = el("option", "", kind);
  option.value = kind;
  $("kind").appendChild(option);
}
$("search-form").addEventListener("submit", search);
$("figures-over-time").addEventListener("toggle", () => {
  if ($("figures-over-time").open) loadFigures();
});
ingestProgress();
setInterval(ingestProgress, 2000);
