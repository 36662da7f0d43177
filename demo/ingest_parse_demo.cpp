// Prints, for every file the ingest pipeline would collect under a workflow
// output tree, what the markdown parser reads from it: title, date, kind,
// bias, market figures, summary, sections and image links.
//
//   ingest_parse_demo <output-tree>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "database/vector_database.h"
#include "ingest/chunker.h"
#include "ingest/ingest_pipeline.h"
#include "ingest/markdown_parser.h"

namespace {

std::string figure(const std::optional<float>& value) {
  if (!value) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *value);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-tree>\n", argv[0]);
    return 2;
  }
  // File discovery touches no database: an unopened one is enough.
  vdb::VectorDatabase db{vdb::DatabaseConfig{}};
  vdb::RodadoZezeda pipeline(db);
  vdb::IngestConfig config;
  config.vovedu_output = argv[1];

  for (const auto& path : pipeline.discover_files(config)) {
    const std::string name = path.filename().string();
    std::printf("%s\n", path.lexically_relative(argv[1]).c_str());
    if (path.extension() == ".png") {
      std::printf("  kind %s (chart image, not parsed)\n",
                  vdb::document_type_name(vdb::detect_document_type(name, "")));
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    // Figures are read as an ingest run reads them: one that does not
    // convert ("Gold, silver" captures only ",") is left out with a warning.
    std::vector<vdb::FigureWarning> warnings;
    try {
      const auto parsed =
          vdb::parse_markdown(content, name, vdb::FigureConversion::Lenient, &warnings);
      const vdb::ParsedDocument& doc = parsed.value();
      std::printf("  title '%s'  date '%s'  kind %s  bias '%s'\n", doc.title.c_str(),
                  doc.date.c_str(), vdb::document_type_name(doc.type), doc.bias.c_str());
      std::printf("  gold %s  silver %s  gsr %s  dxy %s  vix %s  10y %s\n",
                  figure(doc.gold_price).c_str(), figure(doc.silver_price).c_str(),
                  figure(doc.gsr).c_str(), figure(doc.dxy).c_str(), figure(doc.vix).c_str(),
                  figure(doc.yield_10y).c_str());
      std::printf("  summary '%s'  sections %zu  images %zu  sha256 %.16s...\n",
                  doc.summary.c_str(), doc.sections.size(), doc.images.size(),
                  vdb::content_hash(doc.content).c_str());
      for (const vdb::FigureWarning& w : warnings) {
        std::printf("  %s figure \"%s\" did not convert; %s\n", w.figure.c_str(), w.text.c_str(),
                    w.replacement ? ("used \"" + *w.replacement + "\"").c_str() : "left out");
      }
    } catch (const std::exception& e) {
      std::printf("  parse failed: %s\n", e.what());
    }
  }
  return 0;
}
