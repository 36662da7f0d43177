#include "ingest/chunker.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include <openssl/evp.h>

#include "core/file_io.h"

namespace vdb {
namespace {

constexpr const char* kFailedToOpen = "Failed to open file";
constexpr const char* kFailedToRead = "Failed to read file";

void push_trimmed(std::vector<std::string>& out, std::string_view piece) {
  piece = trim_markdown_space(piece);
  if (!piece.empty()) out.emplace_back(piece);
}

// Paragraphs: the pieces between runs of two or more "\n", trimmed, empty
// ones dropped.
std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  size_t piece_start = 0;
  size_t i = 0;
  while ((i = text.find("\n\n", i)) != std::string_view::npos) {
    size_t run_end = i + 2;
    while (run_end < text.size() && text[run_end] == '\n') ++run_end;
    push_trimmed(out, text.substr(piece_start, i - piece_start));
    piece_start = i = run_end;
  }
  push_trimmed(out, text.substr(piece_start));
  return out;
}

std::vector<std::string> split_fixed(std::string_view text, uint64_t size, uint64_t overlap) {
  std::vector<std::string> out;
  const uint64_t length = text.size();
  if (length == 0) return out;
  // A zero size would never advance: the whole text is one chunk.
  if (size == 0) {
    out.emplace_back(text);
    return out;
  }
  uint64_t pos = 0;
  while (pos < length) {
    uint64_t end;
    if (size >= length - pos) {
      end = length;
    } else {
      // The last "." in (pos + size/2, pos + size]; the byte just past a
      // full-length chunk counts, so a chunk may be size + 1 bytes.
      end = pos + size;
      const uint64_t low = pos + size / 2;
      for (uint64_t j = pos + size; j > low; --j) {
        if (text[j] == '.') {
          end = j + 1;
          break;
        }
      }
    }
    out.emplace_back(text.substr(pos, end - pos));
    if (end == length) break;
    const uint64_t next = overlap < end ? end - overlap : end;
    pos = next > pos ? next : end;
  }
  return out;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, const ChunkConfig& config) {
  switch (config.strategy) {
    case ChunkStrategy::ByParagraph:
      return split_paragraphs(text);
    case ChunkStrategy::FixedSize:
      return split_fixed(text, config.chunk_size, config.overlap);
    default:
      return {std::string(text)};
  }
}

std::vector<std::string> chunk_document(const ParsedDocument& doc, const ChunkConfig& config) {
  switch (config.strategy) {
    case ChunkStrategy::WholeDocument:
      return {doc.content};
    case ChunkStrategy::BySection: {
      if (doc.sections.empty()) return {doc.content};
      std::vector<std::string> out;
      for (const std::string& section : doc.sections) {
        if (!section.empty()) out.push_back(section);
      }
      return out;
    }
    case ChunkStrategy::ByParagraph:
    case ChunkStrategy::FixedSize:
    case ChunkStrategy::Unsplit:
      return chunk_text(doc.content, config);
  }
  return {};
}

std::string content_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) {
    // Only an allocation failure inside libcrypto can get here.
    throw std::bad_alloc();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest_len);
  for (unsigned int i = 0; i < digest_len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

Result<std::string> file_hash(const std::filesystem::path& path) {
  std::string bytes;
  switch (file_io::read_whole_file(path, bytes)) {
    case file_io::ReadStatus::OpenFailed:
      return Error{ErrorCode::IoError, kFailedToOpen};
    case file_io::ReadStatus::ReadFailed:
      return Error{ErrorCode::IoError, kFailedToRead};
    case file_io::ReadStatus::Ok:
      break;
  }
  return content_hash(bytes);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A run of non-blank bytes, and whether it is the first word of a line that
// starts with "#".
struct Word {
  uint64_t begin;
  uint64_t end;
  bool opens_section;
};

std::vector<Word> words_of(std::string_view text) {
  std::vector<Word> words;
  bool line_start = true;
  uint64_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c)) {
      if (c == '\n') line_start = true;
      ++i;
      continue;
    }
    const uint64_t begin = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    words.push_back({begin, i, line_start && text[begin] == '#'});
    line_start = false;
  }
  return words;
}

}  // namespace

std::vector<PassageSpan> passage_spans(std::string_view text, const PassageConfig& config,
                                       const std::vector<uint64_t>* word_pieces) {
  const uint64_t max_words = std::max<uint64_t>(config.max_words, 1);
  const uint64_t overlap = std::min<uint64_t>(config.overlap_words, max_words - 1);
  const std::vector<Word> words = words_of(text);
  const bool by_pieces = word_pieces != nullptr && word_pieces->size() == words.size() &&
                         config.max_pieces > 0;
  // pieces_before[i]: the pieces of words [0, i).
  std::vector<uint64_t> pieces_before(words.size() + 1, 0);
  if (by_pieces) {
    for (size_t i = 0; i < words.size(); ++i) {
      pieces_before[i + 1] = pieces_before[i] + (*word_pieces)[i];
    }
  }
  auto fits = [&](size_t first, size_t last) {  // words [first, last) make one passage
    return last - first <= max_words &&
           (!by_pieces || pieces_before[last] - pieces_before[first] <= config.max_pieces);
  };
  // Sections as ranges of word indices.
  std::vector<std::pair<size_t, size_t>> sections;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == 0 || (config.by_section && words[i].opens_section)) sections.emplace_back(i, i);
    sections.back().second = i + 1;
  }
  std::vector<PassageSpan> spans;
  auto emit = [&](size_t first, size_t last) {  // words [first, last)
    spans.push_back({words[first].begin, words[last - 1].end});
  };
  size_t open_first = 0, open_last = 0;  // joined short sections not yet emitted
  bool open = false;
  for (const auto& [first, last] : sections) {
    if (open && fits(open_first, last)) {
      open_last = last;
      continue;
    }
    if (open) emit(open_first, open_last);
    open = false;
    if (fits(first, last)) {
      open_first = first;
      open_last = last;
      open = true;
      continue;
    }
    for (size_t start = first;;) {
      size_t end = std::min(last, start + max_words);
      while (end > start + 1 && !fits(start, end)) --end;
      emit(start, end);
      if (end == last) break;
      // The next window shares up to `overlap` words, and starts after this one did.
      start = std::max(start + 1, end - std::min<size_t>(overlap, end - start - 1));
      if (by_pieces) {
        while (start < end && !fits(start, std::min(last, end + 1))) ++start;
      }
    }
  }
  if (open) emit(open_first, open_last);
  return spans;
}

std::vector<std::string> passage_words(std::string_view text) {
  std::vector<std::string> out;
  for (const Word& w : words_of(text)) out.emplace_back(text.substr(w.begin, w.end - w.begin));
  return out;
}

}  // namespace vdb
