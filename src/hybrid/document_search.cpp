#include "hybrid/document_search.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "hybrid/database_search.h"
#include "hybrid/snippet.h"
#include "hybrid/text_analysis.h"

namespace vdb::hybrid {

namespace {

namespace msg {
constexpr const char* kNoLexicalIndex = "Lexical search needs a lexical index";
constexpr const char* kEllipsis = "...";
}  // namespace msg

// One visible hit of one side, best first.
struct Hit {
  uint64_t id = 0;
  float score = 0.0f;
  Metadata record;
  std::optional<Passage> passage;
  std::vector<std::string> terms;  // lexical side: the matched terms
};

// One side's hits grouped by document, documents in the order of their best
// hit.
struct Side {
  std::vector<Hit> hits;
  std::vector<std::string> order;                              // document keys
  std::unordered_map<std::string, std::vector<size_t>> by_doc;  // key -> hit indices
  bool exhausted = false;  // the database has no more hits for this side
};

// The key a hit's document is grouped by: its source file, or its id when
// the record names no file.
std::string document_key(const Hit& hit) {
  if (!hit.record.source_file.empty()) return hit.record.source_file;
  return std::string("\x01") + std::to_string(hit.id);
}

// Drops the hits no query may see (a vector of a document stored as passages
// that has no passage of its own: an earlier version, or one whose commit
// never happened) and groups the rest.
Result<Side> resolve(const PassageStore* store, std::vector<Hit> hits, bool exhausted) {
  Side side;
  side.exhausted = exhausted;
  if (store != nullptr && !hits.empty()) {
    std::vector<uint64_t> ids;
    ids.reserve(hits.size());
    for (const Hit& h : hits) ids.push_back(h.id);
    Result<std::vector<std::optional<Passage>>> passages = store->passages(ids);
    if (!passages.ok()) return std::move(passages).error();
    std::unordered_map<std::string, bool> known;  // source file -> stored as passages
    std::vector<Hit> visible;
    visible.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      Hit& h = hits[i];
      h.passage = std::move((*passages)[i]);
      if (!h.passage) {
        auto [it, fresh] = known.try_emplace(h.record.source_file, false);
        if (fresh && !h.record.source_file.empty()) {
          Result<bool> knows = store->knows(h.record.source_file);
          if (!knows.ok()) return std::move(knows).error();
          it->second = *knows;
        }
        if (it->second) continue;  // hidden
      }
      visible.push_back(std::move(h));
    }
    hits = std::move(visible);
  }
  side.hits = std::move(hits);
  for (size_t i = 0; i < side.hits.size(); ++i) {
    const std::string key = document_key(side.hits[i]);
    auto [it, fresh] = side.by_doc.try_emplace(key);
    if (fresh) side.order.push_back(key);
    it->second.push_back(i);
  }
  return side;
}

// Documents of the side that a final list could hold: with
// deduplicate_by_date, one per date.
size_t usable_documents(const Side& side, bool by_date) {
  if (!by_date) return side.order.size();
  std::set<std::string> dates;
  for (const std::string& key : side.order) {
    dates.insert(side.hits[side.by_doc.at(key).front()].record.date);
  }
  return dates.size();
}

Result<Side> vector_side(VectorDatabase& db, const PassageStore* store, VectorView vector,
                         const QueryOptions& options, uint64_t fetch) {
  QueryOptions q = options;
  q.k = fetch;
  q.include_metadata = true;
  q.deduplicate_by_date = false;
  q.exhaustive_filter = true;  // k results whenever k pass, whatever ef_search is
  Result<std::vector<QueryResult>> results = db.query_vector(vector, q);
  if (!results.ok()) return std::move(results).error();
  std::vector<Hit> hits;
  hits.reserve(results->size());
  for (QueryResult& r : *results) {
    if (!r.metadata) continue;
    hits.push_back({r.id, r.score, std::move(*r.metadata), std::nullopt, {}});
  }
  return resolve(store, std::move(hits), results->size() < fetch);
}

Result<Side> lexical_side(const VectorDatabase& db, const PassageStore* store,
                          const BM25Engine& engine, std::string_view text,
                          const QueryOptions& options, uint64_t fetch) {
  QueryOptions q = options;
  q.k = fetch;
  q.deduplicate_by_date = false;
  Result<std::vector<BM25Result>> results = lexical_query(db, engine, text, q);
  if (!results.ok()) return std::move(results).error();
  std::vector<uint64_t> ids;
  ids.reserve(results->size());
  for (const BM25Result& r : *results) ids.push_back(r.id);
  std::vector<std::optional<Metadata>> records = db.get_records(ids);
  std::vector<Hit> hits;
  hits.reserve(results->size());
  for (size_t i = 0; i < results->size(); ++i) {
    if (!records[i]) continue;  // removed since lexical_query looked
    BM25Result& r = (*results)[i];
    hits.push_back({r.id, r.score, std::move(*records[i]), std::nullopt,
                    std::move(r.matched_terms)});
  }
  return resolve(store, std::move(hits), results->size() < fetch);
}

// The document's result, shown with `best`, one of its hits on either side
// (a side is null when the search did not use it): `best`'s passage, record
// and snippet, and the ids of all its hits with `best`'s first.
Result<DocumentResult> document_result(const PassageStore* store, const Side* vec,
                                       const Side* lex, const std::string& key, const Hit* best) {
  DocumentResult out;
  out.metadata = best->record;
  out.source_file = best->record.source_file;
  out.date = best->record.date;
  out.type = best->record.type;
  out.passage_ids.push_back(best->id);
  std::unordered_set<uint64_t> listed{best->id};
  for (const Side* side : {vec, lex}) {
    if (side == nullptr) continue;
    auto it = side->by_doc.find(key);
    if (it == side->by_doc.end()) continue;
    for (size_t i : it->second) {
      if (listed.insert(side->hits[i].id).second) out.passage_ids.push_back(side->hits[i].id);
    }
  }
  if (best->passage) {
    out.best_passage = best->passage->number;
    out.snippet = best->passage->text;  // cut to its best sentences by choose_snippets
    if (store != nullptr) {
      Result<std::optional<PassageDocument>> doc = store->document(best->passage->source_file);
      if (!doc.ok()) return std::move(doc).error();
      if (*doc) {
        out.title = (*doc)->title;
        out.date = (*doc)->date;
        out.type = (*doc)->type;
      }
    }
  }
  return out;
}

// A document in final order: its key, score, and the hit it is shown with.
struct Ranked {
  std::string key;
  float score = 0.0f;
  const Hit* best = nullptr;
};

// The hit a passage is shown with when both sides hold it: the lexical one,
// which carries the matched terms for the snippet.
const Hit* shown_hit(const Hit* vector_hit, const Hit* lexical_hit) {
  return lexical_hit != nullptr ? lexical_hit : vector_hit;
}

// Documents in the order of their best passage in a list of passage ids,
// best first, each shown with that passage.
std::vector<Ranked> documents_of(
    const std::vector<std::pair<uint64_t, float>>& passages,
    const std::unordered_map<uint64_t, std::pair<const Hit*, const Hit*>>& hits) {
  std::vector<Ranked> ranked;
  std::unordered_set<std::string> placed;
  for (const auto& [id, score] : passages) {
    const auto& [vector_hit, lexical_hit] = hits.at(id);
    const Hit* best = shown_hit(vector_hit, lexical_hit);
    std::string key = document_key(*best);
    if (placed.insert(key).second) ranked.push_back({std::move(key), score, best});
  }
  return ranked;
}

// Each passage id's hit on the vector side and on the lexical side (null
// where that side does not hold it), and the ids in order: the vector
// side's, then the lexical side's others.
std::unordered_map<uint64_t, std::pair<const Hit*, const Hit*>> hits_by_id(
    const Side& vec, const Side& lex, std::vector<uint64_t>& order) {
  std::unordered_map<uint64_t, std::pair<const Hit*, const Hit*>> hits;
  for (const Hit& h : vec.hits) {
    if (hits.try_emplace(h.id, &h, nullptr).second) order.push_back(h.id);
  }
  for (const Hit& h : lex.hits) {
    auto [it, fresh] = hits.try_emplace(h.id, nullptr, &h);
    if (fresh) {
      order.push_back(h.id);
    } else if (it->second.second == nullptr) {
      it->second.second = &h;
    }
  }
  return hits;
}

// The documents' own fusion. The vector side's scores are scaled to [0, 1]
// over its hits (the best 1, the last 0). A lexical hit adds its BM25 score
// over the best one's, times the share of the question's term weight that
// its matched terms carry (each distinct term of the question weighs its
// idf over the lexical index; a term the index lacks weighs the most). A
// question asked in the documents' own rare words lets the lexical side
// decide; one whose only matches are common words leaves the order to the
// vector side, where reciprocal rank fusion let such matches push the
// vector side's answers down. Passages are ranked by the sum, documents by
// their best passage. On bench/retrieval's tuning sets this simplest form
// (lexical weight 1, the share as it is) measured within one question of
// the other weights, powers of the share and rank-based forms tried there.
std::vector<Ranked> fuse_by_evidence(const Side& vec, const Side& lex, const BM25Engine& engine,
                                     std::string_view text) {
  const BM25Config& analysis = engine.config();
  std::vector<std::string> terms = analyze(text, analysis.min_term_length,
                                           analysis.use_stemming, analysis.case_sensitive);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  const double n = static_cast<double>(engine.document_count());
  std::unordered_map<std::string, double> weight;
  double total = 0.0;
  for (const std::string& t : terms) {
    const double df = static_cast<double>(engine.document_frequency(t));
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);  // as BM25 weighs it
    weight[t] = idf;
    total += idf;
  }

  std::vector<uint64_t> order;
  const auto hits = hits_by_id(vec, lex, order);
  std::unordered_map<uint64_t, double> fused;
  if (!vec.hits.empty()) {
    const double top = vec.hits.front().score;
    const double range = top - vec.hits.back().score;
    for (const Hit& h : vec.hits) {
      fused.try_emplace(h.id, range > 0.0 ? 1.0 - (top - h.score) / range : 1.0);
    }
  }
  if (!lex.hits.empty() && total > 0.0 && lex.hits.front().score > 0.0f) {
    const double top = lex.hits.front().score;
    for (const Hit& h : lex.hits) {
      std::vector<std::string> matched = h.terms;
      std::sort(matched.begin(), matched.end());
      matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
      double carried = 0.0;
      for (const std::string& t : matched) {
        if (auto it = weight.find(t); it != weight.end()) carried += it->second;
      }
      fused[h.id] += std::min(1.0, carried / total) * h.score / top;
    }
  }
  std::vector<std::pair<uint64_t, float>> passages;
  passages.reserve(order.size());
  for (uint64_t id : order) passages.emplace_back(id, static_cast<float>(fused[id]));
  std::stable_sort(passages.begin(), passages.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return documents_of(passages, hits);
}

// Fusion by one of HybridSearchEngine's methods: the two passage lists
// fused, each document ranked and shown by its best fused passage.
Result<std::vector<Ranked>> fuse_by_method(const Side& vec, const Side& lex,
                                           const HybridSearchConfig& config) {
  std::vector<uint64_t> order;
  const auto hits = hits_by_id(vec, lex, order);
  std::vector<QueryResult> vector_list;
  vector_list.reserve(vec.hits.size());
  for (const Hit& h : vec.hits) {
    QueryResult r;
    r.id = h.id;
    r.score = h.score;
    r.distance = 1.0f - h.score;
    vector_list.push_back(std::move(r));
  }
  std::vector<BM25Result> lexical_list;
  lexical_list.reserve(lex.hits.size());
  for (const Hit& h : lex.hits) {
    BM25Result r;
    r.id = h.id;
    r.score = h.score;
    lexical_list.push_back(std::move(r));
  }
  Result<std::vector<HybridResult>> fused = HybridSearchEngine(config).combine(
      vector_list, lexical_list, vector_list.size() + lexical_list.size());
  if (!fused.ok()) return std::move(fused).error();
  std::vector<std::pair<uint64_t, float>> passages;
  passages.reserve(fused->size());
  for (const HybridResult& r : *fused) passages.emplace_back(r.id, r.combined_score);
  return documents_of(passages, hits);
}

// The first `words` words of `text` (runs of bytes other than spaces),
// "..." after them when the text goes on.
std::string first_words(std::string_view text, size_t words) {
  size_t i = 0, seen = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    if (seen++ == words) return std::string(text.substr(0, i)) + msg::kEllipsis;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  }
  return std::string(text);
}

// The hits whose snippet sentences the encoder scores (measured: about 11
// sentences a hit, 1.7 CPU s a query of MiniLM for all of k = 10).
constexpr size_t kEncodedSnippets = 3;

// Replaces each result's snippet, the text of its best passage, by the
// passage's sentences closest to the query (hybrid/snippet.h) and sets its
// context. With a text encoder, the sentences of the first kEncodedSnippets
// results are embedded in one call, with the query when `vector` is absent; a failure of the encoder
// leaves the choice to the query's terms.
void choose_snippets(const VectorDatabase& db, std::string_view text,
                     std::optional<VectorView> vector, const BM25Config& analysis,
                     std::vector<DocumentResult>& results) {
  std::vector<std::string> terms = analyze(text, analysis.min_term_length, analysis.use_stemming,
                                           analysis.case_sensitive);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<std::vector<TextSpan>> sentences(results.size());
  std::vector<std::string> batch;  // the sentences to embed, then the query when needed
  for (size_t r = 0; r < results.size(); ++r) {
    if (!results[r].best_passage) continue;
    sentences[r] = sentence_spans(results[r].snippet);
    // Nothing to choose from; past the first hits the terms alone choose, as
    // the encoder costs about a passage's embedding per hit.
    if (sentences[r].size() < 2 || r >= kEncodedSnippets) continue;
    for (const TextSpan& s : sentences[r]) {
      batch.emplace_back(results[r].snippet.substr(s.begin, s.end - s.begin));
    }
  }
  std::vector<float> rows;
  const uint32_t dim = db.config().dimension;
  // The lexical mode never checked a vector given with the query.
  const bool embed_query = !vector || vector->dimension != dim;
  if (!batch.empty() && db.has_text_encoder()) {
    if (embed_query) batch.emplace_back(text);
    Result<std::vector<float>> embedded = db.embed_texts(batch);
    if (embedded.ok()) rows = std::move(*embedded);
  }
  const float* query = nullptr;
  if (!rows.empty()) query = embed_query ? rows.data() + (batch.size() - 1) * dim : vector->data;
  auto cosine = [&](const float* a, const float* b) {
    double ab = 0, aa = 0, bb = 0;
    for (uint32_t i = 0; i < dim; ++i) {
      ab += double(a[i]) * b[i];
      aa += double(a[i]) * a[i];
      bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? float(ab / std::sqrt(aa * bb)) : 0.0f;
  };
  size_t row = 0;
  for (size_t r = 0; r < results.size(); ++r) {
    if (!results[r].best_passage) continue;
    DocumentResult& doc = results[r];
    std::vector<float> similarity;
    if (sentences[r].size() >= 2 && r < kEncodedSnippets) {
      if (query != nullptr) {
        for (size_t i = 0; i < sentences[r].size(); ++i, ++row) {
          similarity.push_back(cosine(query, rows.data() + row * dim));
        }
      }
    }
    const SnippetChoice choice = choose_snippet(doc.snippet, sentences[r], similarity, terms,
                                                analysis);
    const std::string_view passage = doc.snippet;
    std::string answer(passage.substr(choice.answer.begin, choice.answer.end - choice.answer.begin));
    std::string context(
        passage.substr(choice.context.begin, choice.context.end - choice.context.begin));
    std::string cut = snippet_around(answer, terms, analysis, kSnippetMaxWords);
    if (cut.size() == answer.size()) cut = first_words(answer, kSnippetMaxWords);
    if (cut.size() != answer.size()) context = cut;
    doc.snippet = std::move(cut);
    doc.context = std::move(context);
  }
}

}  // namespace

std::string snippet_around(std::string_view text, const std::vector<std::string>& terms,
                           const BM25Config& analysis, size_t words) {
  struct Word {
    size_t begin, end;
    int term;  // index into `wanted`, or -1
  };
  const std::vector<std::string> wanted = [&] {
    std::vector<std::string> unique(terms.begin(), terms.end());
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    return unique;
  }();
  std::vector<Word> all;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const size_t begin = i;
    while (i < text.size() && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    int term = -1;
    for (const std::string& t : analyze(text.substr(begin, i - begin), analysis.min_term_length,
                                        analysis.use_stemming, analysis.case_sensitive)) {
      auto it = std::lower_bound(wanted.begin(), wanted.end(), t);
      if (it != wanted.end() && *it == t) term = static_cast<int>(it - wanted.begin());
    }
    all.push_back({begin, i, term});
  }
  words = std::max<size_t>(words, 1);
  if (all.size() <= words) return std::string(text);
  // The shortest run of words that holds as many distinct terms as any run
  // of `words` words can, the first such; the cut is centred on it.
  std::vector<size_t> matched;  // indices into `all`
  for (size_t w = 0; w < all.size(); ++w) {
    if (all[w].term >= 0) matched.push_back(w);
  }
  if (matched.empty()) return std::string(text);
  std::vector<size_t> count(wanted.size(), 0);
  size_t distinct = 0, best_distinct = 0, best_first = 0, best_last = 0;
  size_t left = 0;
  for (size_t right = 0; right < matched.size(); ++right) {
    distinct += count[static_cast<size_t>(all[matched[right]].term)]++ == 0 ? 1 : 0;
    // Keep the run within `words` words, then drop terms repeated at its left.
    auto drop_left = [&] {
      distinct -= --count[static_cast<size_t>(all[matched[left]].term)] == 0 ? 1 : 0;
      ++left;
    };
    while (matched[right] - matched[left] + 1 > words) drop_left();
    while (count[static_cast<size_t>(all[matched[left]].term)] > 1) drop_left();
    const size_t span = matched[right] - matched[left];
    if (distinct > best_distinct ||
        (distinct == best_distinct && span < best_last - best_first)) {
      best_distinct = distinct;
      best_first = matched[left];
      best_last = matched[right];
    }
  }
  const size_t centre = (best_first + best_last) / 2;
  const size_t start = std::min(centre > words / 2 ? centre - words / 2 : 0, all.size() - words);
  const size_t last = start + words - 1;
  std::string out;
  if (start > 0) out += msg::kEllipsis;
  const size_t from = start > 0 ? all[start].begin : 0;
  const size_t to = last + 1 < all.size() ? all[last].end : text.size();
  out += text.substr(from, to - from);
  if (last + 1 < all.size()) out += msg::kEllipsis;
  return out;
}

Result<std::vector<DocumentResult>> search_documents(VectorDatabase& db, const PassageStore* store,
                                                     const BM25Engine* engine,
                                                     std::string_view text,
                                                     const QueryOptions& options, SearchMode mode,
                                                     const std::optional<HybridSearchConfig>& config,
                                                     std::optional<VectorView> vector) {
  if (mode == SearchMode::Lexical && engine == nullptr) {
    return Error{ErrorCode::InvalidArgument, msg::kNoLexicalIndex};
  }
  if (mode == SearchMode::Hybrid && engine == nullptr) mode = SearchMode::Vector;
  const bool use_vector = mode != SearchMode::Lexical;
  const bool use_lexical = mode != SearchMode::Vector;
  std::optional<Vector> embedded;
  if (use_vector && !vector) {
    // Without an encoder, fail as a text query does (query_text fails at once).
    if (!db.has_text_encoder()) {
      Result<std::vector<QueryResult>> refused = db.query_text(std::string(text), options);
      if (!refused.ok()) return std::move(refused).error();
    }
    Result<std::vector<float>> rows = db.embed_texts({std::string(text)});
    if (!rows.ok()) return std::move(rows).error();
    embedded = Vector(VectorView(rows->data(), db.config().dimension));
    vector = embedded->view();
  }
  if (options.k == 0) return std::vector<DocumentResult>{};

  // Over-fetch until each side holds k documents or has no more.
  std::optional<Side> vec, lex;
  for (uint64_t fetch = std::max<uint64_t>(4 * options.k, 32);; fetch *= 4) {
    if (use_vector) {
      Result<Side> side = vector_side(db, store, *vector, options, fetch);
      if (!side.ok()) return std::move(side).error();
      vec = std::move(*side);
    }
    if (use_lexical) {
      Result<Side> side = lexical_side(db, store, *engine, text, options, fetch);
      if (side.ok()) {
        lex = std::move(*side);
      } else if (mode == SearchMode::Lexical ||
                 side.error().code != ErrorCode::InvalidArgument) {
        return std::move(side).error();
      } else {
        lex = Side{{}, {}, {}, true};  // a query of stop words only: the vector side alone
      }
    }
    auto satisfied = [&](const std::optional<Side>& s) {
      return !s || s->exhausted || usable_documents(*s, options.deduplicate_by_date) >= options.k;
    };
    if (satisfied(vec) && satisfied(lex)) break;
  }

  // The documents in final order, each with its score and the hit it is
  // shown with.
  const BM25Config analysis = engine != nullptr ? engine->config() : BM25Config{};
  std::vector<Ranked> ranked;
  if (mode == SearchMode::Vector || mode == SearchMode::Lexical) {
    const Side& side = mode == SearchMode::Vector ? *vec : *lex;
    for (const std::string& key : side.order) {
      const Hit& best = side.hits[side.by_doc.at(key).front()];
      ranked.push_back({key, best.score, &best});
    }
  } else if (!config) {
    ranked = fuse_by_evidence(*vec, *lex, *engine, text);
  } else {
    Result<std::vector<Ranked>> fused = fuse_by_method(*vec, *lex, *config);
    if (!fused.ok()) return std::move(fused).error();
    ranked = std::move(*fused);
  }

  std::vector<DocumentResult> results;
  std::set<std::string> seen_dates;
  for (const Ranked& r : ranked) {
    if (results.size() >= options.k) break;
    Result<DocumentResult> doc = document_result(store, vec ? &*vec : nullptr,
                                                 lex ? &*lex : nullptr, r.key, r.best);
    if (!doc.ok()) return std::move(doc).error();
    if (options.deduplicate_by_date && !seen_dates.insert(doc->date).second) continue;
    doc->score = r.score;
    results.push_back(std::move(*doc));
  }
  choose_snippets(db, text, vector, analysis, results);
  return results;
}

Result<std::vector<DocumentResult>> search_documents(VectorDatabase& db, const BM25Engine* engine,
                                                     std::string_view text,
                                                     const QueryOptions& options, SearchMode mode,
                                                     const std::optional<HybridSearchConfig>& config,
                                                     std::optional<VectorView> vector) {
  Result<std::unique_ptr<PassageStore>> store =
      PassageStore::open(db.config().path, /*create=*/false);
  if (!store.ok()) return std::move(store).error();
  return search_documents(db, store->get(), engine, text, options, mode, config, vector);
}

}  // namespace vdb::hybrid
