#pragma once
// Chunking of texts and parsed documents for embedding, and SHA-256
// fingerprints of texts and files. Pure functions apart from file_hash
// reading its file; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ingest/markdown_parser.h"

namespace vdb {

enum class ChunkStrategy : uint32_t {
  WholeDocument = 0,  // the document's content is one chunk
  BySection = 1,      // one chunk per non-empty level-2 section
  ByParagraph = 2,    // paragraphs split at runs of two or more "\n"
  FixedSize = 3,      // about chunk_size bytes, ending after a "." when one is near
  Unsplit = 4,        // chunk_text returns the text as one chunk
};

struct ChunkConfig {
  ChunkStrategy strategy = ChunkStrategy::WholeDocument;
  uint64_t chunk_size = 1000;  // target length in bytes, FixedSize only
  uint64_t overlap = 100;      // bytes a FixedSize chunk shares with its predecessor
};

// Cuts `text` by `config.strategy`. ByParagraph pieces are trimmed and never
// empty; FixedSize chunks are untrimmed, never empty, and the empty text gives
// none (a chunk_size of 0 gives the whole text as one chunk). Every other
// strategy value gives [text].
std::vector<std::string> chunk_text(std::string_view text, const ChunkConfig& config);

// WholeDocument: [content]; BySection: the non-empty sections, or [content]
// when there are none; ByParagraph, FixedSize, Unsplit: chunk_text of the
// content; any other value: nothing.
std::vector<std::string> chunk_document(const ParsedDocument& doc, const ChunkConfig& config);

// How a document is cut into passages for one vector each.
struct PassageConfig {
  uint64_t max_words = 120;    // words per passage at most
  uint64_t overlap_words = 0;  // words a window shares with the one before
  bool by_section = false;     // true: windows stay inside sections, short ones joined
  // With word_pieces: the encoder's word pieces per passage at most, so that
  // no passage is cut by the encoder (0: no limit).
  uint64_t max_pieces = 0;
};

// A passage as a byte span [begin, end) of the text it was cut from.
struct PassageSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Cuts a text into passages: windows of max_words words (words are runs of
// bytes other than space, tab, "\r" and "\n"), each starting overlap_words
// words before the end of the one before it. With by_section, markdown
// sections (a line starting with "#" opens one) are windowed one by one and
// consecutive short ones are joined while the joined passage stays within
// max_words words. Spans start at a word and end after one, in text order,
// and cover every word; a text without words gives none. A max_words of 0 is
// taken as 1, an overlap of max_words or more as max_words - 1.
//
// `word_pieces`, when given, holds the encoder's word pieces of each word of
// passage_words(text), in order (a tokenizer that splits at spaces first
// counts a passage as the sum of its words); windows and joined sections
// then also stay within config.max_pieces pieces, the overlap shrinking as
// needed. A word of more pieces than that is a passage of its own.
std::vector<PassageSpan> passage_spans(std::string_view text, const PassageConfig& config,
                                       const std::vector<uint64_t>* word_pieces = nullptr);

// The words passage_spans counts, in text order.
std::vector<std::string> passage_words(std::string_view text);

// SHA-256 of the bytes of `text` as 64 lower-case hexadecimal digits.
std::string content_hash(std::string_view text);

// content_hash of the file's bytes. IoError "Failed to open file" when it
// cannot be opened or is not a regular file, IoError "Failed to read file"
// when a read fails.
Result<std::string> file_hash(const std::filesystem::path& path);

}  // namespace vdb
