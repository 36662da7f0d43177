#include "ingest/chunker.h"

#include <memory>
#include <new>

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

}  // namespace vdb
