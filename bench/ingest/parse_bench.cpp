// Times the markdown parse and the SHA-256 of every markdown file of an
// output tree (files read into memory first), or the parse of one large
// generated text, in processor seconds. Prints plain figures for run.sh to
// combine.
//
//   parse_bench tree ROOT REPEATS [OUTLINE]
//       -> "<parse+hash> <parse> <hash> <bytes> <files>"; OUTLINE gets one
//          line of parsed fields per document
//   parse_bench big MEGABYTES       -> "<seconds>" for a text of sections
//   parse_bench line MEGABYTES      -> "<seconds>" for one line of link tokens

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/chunker.h"
#include "core/file_io.h"
#include "ingest/markdown_parser.h"

namespace fs = std::filesystem;

namespace {

// Processor time of this process: the machine may be shared, and waiting for
// a core is no part of the parse.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::vector<fs::path> markdown_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".md") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One line per document with what both parses must agree on.
std::string outline(const vdb::ParsedDocument& doc) {
  auto figure = [](const std::optional<float>& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v ? static_cast<double>(*v) : -1.0);
    return std::string(buf);
  };
  std::string line;
  for (const std::string& field :
       {doc.title, doc.date, std::string(vdb::document_type_name(doc.type)), doc.bias,
        std::to_string(doc.sections.size()), std::to_string(doc.images.size()),
        std::to_string(doc.summary.size())}) {
    line += field;
    line += '\t';
  }
  for (const auto* v : {&doc.gold_price, &doc.silver_price, &doc.gsr, &doc.dxy, &doc.vix,
                        &doc.yield_10y}) {
    line += figure(*v);
    line += '\t';
  }
  line += vdb::content_hash(doc.content);
  line += '\n';
  return line;
}

int run_tree(const fs::path& root, int repeats, const char* outline_path) {
  std::vector<fs::path> files = markdown_files(root);
  for (const fs::path& p : markdown_files(root / "reports")) files.push_back(p);
  std::vector<std::pair<std::string, std::string>> texts;
  size_t bytes = 0;
  for (const fs::path& p : files) {
    std::string content;
    if (vdb::file_io::read_whole_file(p, content) != vdb::file_io::ReadStatus::Ok) return 1;
    bytes += content.size();
    texts.emplace_back(p.filename().string(), std::move(content));
  }
  // Three loops: the parse with the hash (what the pipeline does per file),
  // the parse alone and the hash alone.
  double best[3] = {1e300, 1e300, 1e300};
  size_t checks = 0;
  for (int r = 0; r < repeats; ++r) {
    double start = cpu_seconds();
    for (const auto& [name, content] : texts) {
      auto doc = vdb::parse_markdown(content, name);
      const std::string hash = vdb::content_hash(doc->content);
      checks += !doc->title.empty() && !doc->summary.empty() && hash.size() == 64;
    }
    best[0] = std::min(best[0], cpu_seconds() - start);
    start = cpu_seconds();
    for (const auto& [name, content] : texts) {
      auto doc = vdb::parse_markdown(content, name);
      checks += doc->sections.empty();
    }
    best[1] = std::min(best[1], cpu_seconds() - start);
    start = cpu_seconds();
    for (const auto& [name, content] : texts) checks += vdb::content_hash(content).empty();
    best[2] = std::min(best[2], cpu_seconds() - start);
  }
  if (checks != texts.size() * static_cast<size_t>(repeats)) {
    std::fprintf(stderr, "parse_bench: a document lost its title, summary or sections\n");
    return 1;
  }
  if (outline_path != nullptr) {
    FILE* out = std::fopen(outline_path, "w");
    if (out == nullptr) return 1;
    for (const auto& [name, content] : texts) {
      std::fputs(outline(*vdb::parse_markdown(content, name)).c_str(), out);
    }
    std::fclose(out);
  }
  std::printf("%.6f %.6f %.6f %zu %zu\n", best[0], best[1], best[2], bytes, texts.size());
  return 0;
}

int run_big(size_t megabytes) {
  std::string text = "# Big\n\nGold: $2,650.50 DXY 104.2\n\n## Summary\nLong.\n\n";
  size_t i = 0;
  while (text.size() < megabytes << 20) {
    text += "## Section " + std::to_string(i++) +
            "\n\nSupport holds near the lows while volume fades into the close.\n"
            "![GOLD](charts/GOLD.png)\n### Levels\n- 2600\n\n";
  }
  const double start = cpu_seconds();
  auto doc = vdb::parse_markdown(text, "big_Journal.md");
  const double took = cpu_seconds() - start;
  if (doc->sections.size() < i) return 1;
  std::printf("%.6f\n", took);
  return 0;
}

int run_line(size_t megabytes) {
  std::string text = "## Summary\n";
  while (text.size() < megabytes << 20) text += "![a](b ## gold 1,2 ";
  const double start = cpu_seconds();
  auto doc = vdb::parse_markdown(text, "line_Journal.md");
  const double took = cpu_seconds() - start;
  if (doc->summary.empty()) return 1;
  std::printf("%.6f\n", took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "tree") {
    return run_tree(argv[2], std::atoi(argv[3]), argc >= 5 ? argv[4] : nullptr);
  }
  if (argc >= 3 && std::string(argv[1]) == "big") return run_big(std::strtoul(argv[2], nullptr, 10));
  if (argc >= 3 && std::string(argv[1]) == "line") {
    return run_line(std::strtoul(argv[2], nullptr, 10));
  }
  std::fprintf(stderr, "usage: parse_bench tree ROOT REPEATS [OUTLINE] | big MB | line MB\n");
  return 2;
}
