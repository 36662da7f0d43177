#include "hybrid/bm25_engine/bm25_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/file_io.h"
#include "core/parallel.h"
#include "hybrid/bm25_engine/bm25_file_format.h"
#include "hybrid/float_text.h"
#include "hybrid/text_analysis.h"
#include "logging/logger.h"

namespace vdb::hybrid {
namespace {

// Messages of this component.
constexpr char kDocumentExists[] = "Document already exists";
constexpr char kNoTermsInDocument[] = "No valid terms in document";
constexpr char kDocumentNotFound[] = "Document not found: ";
constexpr char kNoTermsInQuery[] = "No valid terms in query";
constexpr char kCountsOutOfStep[] = "Document counts are out of step with the documents";
constexpr char kOpenForWriting[] = "Failed to open file for writing: ";
constexpr char kWriteFailed[] = "Failed to write file: ";
constexpr char kOpenForReading[] = "Failed to open file for reading: ";
constexpr char kInvalidFormat[] = "Invalid BM25 engine file format";
constexpr char kLoadDocumentFailed[] = "Failed to load document ";
constexpr char kSaved[] = "Saved BM25 engine to: ";
constexpr char kLoaded[] = "Loaded BM25 engine from: ";

constexpr uint32_t kNoTerm = UINT32_MAX;

// One entry of a term's postings: the document's slot and the term's
// frequency in it.
struct Posting {
  uint32_t slot;
  uint32_t tf;
};

struct TermEntry {
  std::string text;
  std::vector<Posting> postings;  // in the order the documents were added
};

// 64-bit hash of a short byte string, eight bytes at a time.
uint64_t hash_term(std::string_view s) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  uint64_t h = 0x243f6a8885a308d3ULL ^ (s.size() * kMul);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * kMul;
    h ^= h >> 29;
  }
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

// Maps term text to term number: open addressing with linear probing over a
// power-of-two array of (hash, number) pairs; the text itself lives in the
// TermEntry the number names. Erasure shifts the following run back, so no
// tombstones are left.
class TermTable {
 public:
  TermTable() : slots_(16, Slot{0, kNoTerm}), mask_(15) {}

  size_t size() const { return size_; }

  uint32_t find(std::string_view text, uint64_t hash, const std::vector<TermEntry>& terms) const {
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t i = (hash >> 32) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == kNoTerm) return kNoTerm;
      if (s.tag == tag && terms[s.id].text == text) return s.id;
    }
  }

  // Adds a term number known to be absent, with the hash of its text.
  void insert(uint32_t id, uint64_t hash) {
    if (id >= hashes_.size()) hashes_.resize(id + 1, 0);
    hashes_[id] = hash;
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    place(Slot{static_cast<uint32_t>(hash), id}, hash);
    ++size_;
  }

  // Removes a term number known to be present.
  void erase(uint32_t id) {
    size_t i = (hashes_[id] >> 32) & mask_;
    while (slots_[i].id != id) i = (i + 1) & mask_;
    // Backward-shift deletion: move later members of the run into the hole
    // when their home slot does not lie between the hole and them.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; slots_[j].id != kNoTerm; j = (j + 1) & mask_) {
      const size_t home = (hashes_[slots_[j].id] >> 32) & mask_;
      const bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{0, kNoTerm};
    --size_;
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t id;
  };

  void place(Slot slot, uint64_t hash) {
    size_t i = (hash >> 32) & mask_;
    while (slots_[i].id != kNoTerm) i = (i + 1) & mask_;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, kNoTerm});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id != kNoTerm) place(s, hashes_[s.id]);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_;
  size_t size_ = 0;
  // The full hash of every term number, so that growing and erasing can find
  // a member's home slot without hashing its text again.
  std::vector<uint64_t> hashes_;
};

struct TermFrequency {
  uint32_t term;
  uint32_t tf;
};

struct Document {
  uint64_t id = 0;
  uint64_t length = 0;  // analysed terms, duplicates counted
  std::string content;  // as given to add_document
  // Distinct terms with their frequencies, by term id. The positions of each
  // occurrence follow from analysing content again.
  std::vector<TermFrequency> terms;
  bool live = false;
};

// Per-thread scoring scratch, indexed by document slot. Entries touched by a
// search are reset before it returns, so the buffers can serve every engine.
struct Scratch {
  std::vector<float> score;
  std::vector<uint8_t> seen;
  std::vector<uint32_t> touched;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

struct Candidate {
  float score;
  uint64_t id;
  uint32_t slot;
};

// Highest score first, then lower id.
bool better(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

}  // namespace

struct BM25Engine::Impl {
  explicit Impl(BM25Config c) : config(c) {}

  BM25Config config;

  // Documents live in slots; ids map to slots, and freed slots are reused.
  std::vector<Document> docs;
  std::vector<float> length_times_b;  // per slot: float(length) * b, single precision
  std::vector<uint64_t> slot_ids;      // per slot: the document id
  std::unordered_map<uint64_t, uint32_t> slot_of;
  std::vector<uint32_t> free_slots;

  // Terms live in numbered entries; a term with no postings is erased from
  // term_id and its entry reused.
  std::vector<TermEntry> terms;
  TermTable term_id;
  std::vector<uint32_t> free_terms;

  uint64_t total_documents = 0;
  uint64_t total_terms = 0;
  double avg_doc_length = 0.0;

  // Scratch for add_document (exclusive use), indexed by term id.
  std::vector<uint32_t> term_counts;
  std::vector<uint32_t> doc_terms;
  std::string analysis_buffer;

  uint32_t find_term(std::string_view text) const {
    return term_id.find(text, hash_term(text), terms);
  }

  uint32_t intern(std::string_view text) {
    const uint64_t hash = hash_term(text);
    const uint32_t found = term_id.find(text, hash, terms);
    if (found != kNoTerm) return found;
    uint32_t id;
    if (!free_terms.empty()) {
      id = free_terms.back();
      free_terms.pop_back();
      terms[id].text.assign(text);
    } else {
      id = static_cast<uint32_t>(terms.size());
      terms.push_back(TermEntry{std::string(text), {}});
      term_counts.push_back(0);
    }
    term_id.insert(id, hash);
    return id;
  }

  void update_average() {
    avg_doc_length = total_documents == 0 ? 0.0
                                          : static_cast<double>(total_terms) /
                                                static_cast<double>(total_documents);
  }

  Status add(uint64_t id, std::string_view content) {
    if (slot_of.count(id) != 0) return Error{ErrorCode::InvalidData, kDocumentExists};

    doc_terms.clear();
    uint64_t length = 0;
    for_each_analyzed_term(content, config.min_term_length, config.use_stemming,
                           config.case_sensitive, analysis_buffer, [&](std::string_view term) {
                             const uint32_t t = intern(term);
                             if (term_counts[t]++ == 0) doc_terms.push_back(t);
                             ++length;
                           });
    if (length == 0) return Error{ErrorCode::InvalidData, kNoTermsInDocument};

    uint32_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = static_cast<uint32_t>(docs.size());
      docs.emplace_back();
      length_times_b.push_back(0.0f);
      slot_ids.push_back(0);
    }
    Document& doc = docs[slot];
    doc.id = id;
    doc.length = length;
    doc.content.assign(content);
    doc.live = true;
    std::sort(doc_terms.begin(), doc_terms.end());
    doc.terms.clear();
    doc.terms.reserve(doc_terms.size());
    for (uint32_t t : doc_terms) {
      doc.terms.push_back({t, term_counts[t]});
      terms[t].postings.push_back({slot, term_counts[t]});
      term_counts[t] = 0;
    }
    length_times_b[slot] = static_cast<float>(length) * config.b;
    slot_ids[slot] = id;
    slot_of.emplace(id, slot);

    ++total_documents;
    total_terms += length;
    update_average();
    return ok_status();
  }

  Status remove(uint64_t id) {
    auto it = slot_of.find(id);
    if (it == slot_of.end()) {
      return Error{ErrorCode::NotFound, kDocumentNotFound + std::to_string(id)};
    }
    const uint32_t slot = it->second;
    Document& doc = docs[slot];
    // Every stored document is counted with its length, so neither count can
    // fall short here; should one, the engine refuses rather than wrap it.
    if (total_documents == 0 || total_terms < doc.length) {
      return Error{ErrorCode::InvalidData, kCountsOutOfStep};
    }
    for (const TermFrequency& tf : doc.terms) {
      TermEntry& entry = terms[tf.term];
      auto& postings = entry.postings;
      postings.erase(std::remove_if(postings.begin(), postings.end(),
                                    [slot](const Posting& p) { return p.slot == slot; }),
                     postings.end());
      if (postings.empty()) {
        term_id.erase(tf.term);
        entry.text.clear();
        entry.text.shrink_to_fit();
        postings.shrink_to_fit();
        free_terms.push_back(tf.term);
      }
    }
    total_terms -= doc.length;
    --total_documents;
    update_average();

    doc = Document();
    slot_of.erase(it);
    free_slots.push_back(slot);
    return ok_status();
  }

  Result<std::vector<BM25Result>> search(std::string_view query, uint64_t k,
                                         float min_score) const {
    if (total_documents == 0) return std::vector<BM25Result>();

    const std::vector<std::string> query_terms =
        analyze(query, config.min_term_length, config.use_stemming, config.case_sensitive);
    if (query_terms.empty()) return Error{ErrorCode::InvalidArgument, kNoTermsInQuery};
    if (k == 0) return std::vector<BM25Result>();

    std::vector<uint32_t> query_ids(query_terms.size());
    for (size_t i = 0; i < query_terms.size(); ++i) query_ids[i] = find_term(query_terms[i]);

    Scratch& scratch = thread_scratch();
    if (scratch.score.size() < docs.size()) {
      scratch.score.resize(docs.size(), 0.0f);
      scratch.seen.resize(docs.size(), 0);
    }
    // Leaves the scratch clean even when an allocation below throws.
    struct Reset {
      Scratch& s;
      ~Reset() {
        for (uint32_t slot : s.touched) {
          s.score[slot] = 0.0f;
          s.seen[slot] = 0;
        }
        s.touched.clear();
      }
    } reset{scratch};

    score_documents(query_ids, scratch);
    const std::vector<Candidate> best = top_k(scratch, k, min_score);
    return build_results(best, query_ids, query_terms);
  }

  // Adds each query term's Okapi BM25 weight (idf with the + 1 inside the
  // logarithm, so that it stays positive) to the score of every document in
  // its postings, and lists each scored slot once in scratch.touched. Each
  // addition runs in double and is stored back as float, in query order.
  void score_documents(const std::vector<uint32_t>& query_ids, Scratch& scratch) const {
    float* score = scratch.score.data();
    uint8_t* seen = scratch.seen.data();
    const float* ltb = length_times_b.data();
    const double k1 = config.k1;
    const double k1_plus_1 = k1 + 1.0;
    const double one_minus_b = 1.0 - static_cast<double>(config.b);
    const double avgdl = avg_doc_length;

    for (uint32_t t : query_ids) {
      if (t == kNoTerm) continue;
      const std::vector<Posting>& postings = terms[t].postings;
      const uint64_t df = postings.size();
      const double idf = std::log(
          (static_cast<double>(total_documents - df) + 0.5) / (static_cast<double>(df) + 0.5) +
          1.0);
      for (const Posting& p : postings) {
        const double tf = p.tf;
        const double contribution =
            idf * tf * k1_plus_1 /
            (tf + k1 * (one_minus_b + static_cast<double>(ltb[p.slot]) / avgdl));
        score[p.slot] = static_cast<float>(static_cast<double>(score[p.slot]) + contribution);
        if (!seen[p.slot]) {
          seen[p.slot] = 1;
          scratch.touched.push_back(p.slot);
        }
      }
    }
  }

  // The best k scored documents at or above min_score, best first (ties:
  // lower id).
  std::vector<Candidate> top_k(const Scratch& scratch, uint64_t k, float min_score) const {
    // A heap whose front is the worst kept candidate.
    std::vector<Candidate> best;
    best.reserve(static_cast<size_t>(std::min<uint64_t>(k, scratch.touched.size())));
    const float* score = scratch.score.data();
    const uint64_t* ids = slot_ids.data();
    for (uint32_t slot : scratch.touched) {
      const float s = score[slot];
      if (!(s >= min_score)) continue;
      if (best.size() < k) {
        best.push_back({s, ids[slot], slot});
        std::push_heap(best.begin(), best.end(), better);
      } else if (s > best.front().score || (s == best.front().score && ids[slot] < best.front().id)) {
        std::pop_heap(best.begin(), best.end(), better);
        best.back() = {s, ids[slot], slot};
        std::push_heap(best.begin(), best.end(), better);
      }
    }
    std::sort_heap(best.begin(), best.end(), better);
    return best;
  }

  // One result per candidate, with the query terms (as analysed, in query
  // order) that its document holds.
  std::vector<BM25Result> build_results(const std::vector<Candidate>& best,
                                        const std::vector<uint32_t>& query_ids,
                                        const std::vector<std::string>& query_terms) const {
    std::vector<BM25Result> results;
    results.reserve(best.size());
    for (const Candidate& c : best) {
      BM25Result r;
      r.id = c.id;
      r.score = c.score;
      const std::vector<TermFrequency>& held = docs[c.slot].terms;
      for (size_t q = 0; q < query_ids.size(); ++q) {
        const uint32_t t = query_ids[q];
        if (t == kNoTerm) continue;
        auto it = std::lower_bound(held.begin(), held.end(), t,
                                   [](const TermFrequency& e, uint32_t v) { return e.term < v; });
        if (it != held.end() && it->term == t) r.matched_terms.push_back(query_terms[q]);
      }
      results.push_back(std::move(r));
    }
    return results;
  }
};

BM25Engine::BM25Engine(BM25Config config) : impl_(std::make_unique<Impl>(config)) {}
BM25Engine::~BM25Engine() = default;
BM25Engine::BM25Engine(BM25Engine&&) noexcept = default;
BM25Engine& BM25Engine::operator=(BM25Engine&&) noexcept = default;

Status BM25Engine::add_document(uint64_t id, std::string_view content) {
  return impl_->add(id, content);
}

Status BM25Engine::remove_document(uint64_t id) { return impl_->remove(id); }

Status BM25Engine::update_document(uint64_t id, std::string_view content) {
  (void)impl_->remove(id);
  return impl_->add(id, content);
}

Result<std::vector<BM25Result>> BM25Engine::search(std::string_view query, uint64_t k,
                                                   float min_score) const {
  return impl_->search(query, k, min_score);
}

Result<std::vector<std::vector<BM25Result>>> BM25Engine::search_batch(
    const std::vector<std::string>& queries, uint64_t k, float min_score,
    unsigned threads) const {
  std::vector<Result<std::vector<BM25Result>>> found(queries.size(), std::vector<BM25Result>{});
  // search only reads the engine (its scratch memory is per thread).
  parallel_for(queries.size(), threads,
               [&](uint64_t i) { found[i] = impl_->search(queries[i], k, min_score); });
  std::vector<std::vector<BM25Result>> out;
  out.reserve(queries.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i].ok()) {
      return failed_at(i, found[i].error());
    }
    out.push_back(std::move(found[i]).value());
  }
  return out;
}

uint64_t BM25Engine::document_count() const { return impl_->total_documents; }

std::vector<uint64_t> BM25Engine::document_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(impl_->slot_of.size());
  for (const auto& entry : impl_->slot_of) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

uint64_t BM25Engine::document_frequency(std::string_view term) const {
  const uint32_t t = impl_->find_term(term);
  return t == kNoTerm ? 0 : impl_->terms[t].postings.size();
}

uint64_t BM25Engine::term_count() const { return impl_->term_id.size(); }

float BM25Engine::average_document_length() const {
  return static_cast<float>(impl_->avg_doc_length);
}

const BM25Config& BM25Engine::config() const { return impl_->config; }

Status BM25Engine::save(const std::string& path) const {
  // The file is built in memory and replaces the old one whole.
  std::ostringstream out;
  write(out);
  // A short write (a full disk, say) would otherwise leave a file that loads
  // as a smaller engine without complaint.
  switch (file_io::replace_file(path, out.view())) {
    case file_io::ReplaceStatus::Ok:
      break;
    case file_io::ReplaceStatus::OpenFailed:
      return Error{ErrorCode::IoError, kOpenForWriting + path};
    case file_io::ReplaceStatus::WriteFailed:
      return Error{ErrorCode::IoError, kWriteFailed + path};
  }
  VDB_LOG(INFO, kSaved + path);
  return ok_status();
}

void BM25Engine::write(std::ostream& out) const {
  const Impl& s = *impl_;
  const auto line = [&out](std::string_view key, const std::string& value) {
    out << key << '=' << value << '\n';
  };
  out << bm25_file::kMagic << '\n';
  // k1 and b are read back; the 6-digit form is used whenever it keeps them.
  line(bm25_file::kKeyK1, format_setting(s.config.k1));
  line(bm25_file::kKeyB, format_setting(s.config.b));
  line(bm25_file::kKeyMinTermLength, std::to_string(s.config.min_term_length));
  line(bm25_file::kKeyUseStemming, s.config.use_stemming ? "1" : "0");
  line(bm25_file::kKeyCaseSensitive, s.config.case_sensitive ? "1" : "0");
  line(bm25_file::kKeyTotalDocuments, std::to_string(s.total_documents));
  line(bm25_file::kKeyTotalTerms, std::to_string(s.total_terms));
  line(bm25_file::kKeyAvgDocLength, bm25_file::format_float(s.avg_doc_length));
  out << bm25_file::kDocumentsStart << '\n';
  for (const Document& doc : s.docs) {
    if (!doc.live) continue;
    out << bm25_file::format_document_line(doc.id, doc.length, doc.content) << '\n';
  }
  out << bm25_file::kDocumentsEnd << '\n';
}

Result<BM25Engine> BM25Engine::load(const std::string& path) {
  Result<file_io::SequentialFile> file = file_io::SequentialFile::open(path);
  if (!file.ok()) return Error{ErrorCode::IoError, kOpenForReading + path};
  file_io::FileStreamBuffer buffer(std::move(file).value());
  std::istream in(&buffer);
  Result<BM25Engine> engine = read(in);
  // A file that fails halfway is one that cannot be read, not a short engine.
  if (buffer.failed()) return Error{ErrorCode::IoError, kOpenForReading + path};
  if (!engine.ok()) return engine;

  VDB_LOG(INFO, kLoaded + path);
  return engine;
}

Result<BM25Engine> BM25Engine::read(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) || line != bm25_file::kMagic) {
    return Error{ErrorCode::InvalidData, kInvalidFormat};
  }

  std::map<std::string, std::string, std::less<>> header;
  while (std::getline(in, line)) {
    if (line == bm25_file::kDocumentsStart) break;
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    header[line.substr(0, eq)] = line.substr(eq + 1);
  }

  BM25Config config;
  if (auto it = header.find(bm25_file::kKeyK1); it != header.end()) {
    config.k1 = std::stof(it->second);
  }
  if (auto it = header.find(bm25_file::kKeyB); it != header.end()) {
    config.b = std::stof(it->second);
  }
  if (auto it = header.find(bm25_file::kKeyMinTermLength); it != header.end()) {
    config.min_term_length = std::stoull(it->second);
  }
  if (auto it = header.find(bm25_file::kKeyUseStemming); it != header.end()) {
    config.use_stemming = it->second == "1";
  }
  if (auto it = header.find(bm25_file::kKeyCaseSensitive); it != header.end()) {
    config.case_sensitive = it->second == "1";
  }

  BM25Engine engine(config);
  while (std::getline(in, line)) {
    if (line == bm25_file::kDocumentsEnd) break;
    std::optional<bm25_file::DocumentLine> doc = bm25_file::parse_document_line(line);
    if (!doc) continue;
    Status added = engine.add_document(doc->id, doc->content);
    if (!added.ok()) {
      return Error{ErrorCode::InvalidData, kLoadDocumentFailed + std::to_string(doc->id) + ": " +
                                               added.error().message};
    }
  }
  return engine;
}

}  // namespace vdb::hybrid
