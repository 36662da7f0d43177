#pragma once
// Helpers shared by the database tests: small configurations, deterministic
// vectors, a brute-force nearest-neighbour oracle and a child that crashes.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/types.h"
#include "database/encoder.h"
#include "database/vector_database.h"

namespace vdb::testing {

inline DatabaseConfig small_config(const std::filesystem::path& path, uint32_t dimension = 8,
                                   DistanceMetric metric = DistanceMetric::L2) {
  DatabaseConfig config;
  config.path = path;
  config.dimension = dimension;
  config.metric = metric;
  return config;
}

// Opens a database with `config` in a child process, runs body(db) and ends
// the child without destroying the database (so without a sync), as a crash
// would; true when the open and the body succeeded.
template <typename Body>
bool in_crashing_child(const DatabaseConfig& config, const Body& body) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    auto* db = new VectorDatabase(config);  // never destroyed
    _exit(db->init().ok() && body(*db) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A vector that depends only on the seed.
inline Vector seeded_vector(uint64_t seed, uint32_t dimension = 8) {
  Vector v(dimension);
  for (uint32_t j = 0; j < dimension; ++j) {
    v[j] = static_cast<float>(std::sin(static_cast<double>(seed) * 0.7311 + j * 1.37));
  }
  return v;
}

// A point on a line: its L2 distance from the origin grows with x.
inline Vector line_vector(float x, uint32_t dimension = 8) {
  Vector v(dimension);
  v[0] = x;
  return v;
}

inline Metadata record(DocumentType type, std::string date, std::string asset = "",
                       std::string bias = "") {
  Metadata m;
  m.type = type;
  m.date = std::move(date);
  m.asset = std::move(asset);
  m.bias = std::move(bias);
  return m;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A deterministic stand-in for an embedding model: the vector of a text
// depends only on its bytes (FNV-1a, then seeded_vector).
inline Vector fake_embedding(const std::string& text, uint32_t dimension) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return seeded_vector(h % 1000003, dimension);
}

// A text encoder of `dimension` built on fake_embedding.
inline TextEncoder fake_text_encoder(uint32_t dimension) {
  TextEncoder encoder;
  encoder.dimension = dimension;
  encoder.encode = [dimension](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    std::vector<Vector> out;
    for (const std::string& t : texts) out.push_back(fake_embedding(t, dimension));
    return out;
  };
  return encoder;
}

// An image encoder that embeds the path's text (it never opens the file).
inline ImageEncoder fake_image_encoder(uint32_t dimension) {
  ImageEncoder encoder;
  encoder.dimension = dimension;
  encoder.encode = [dimension](const std::vector<std::filesystem::path>& paths)
      -> Result<std::vector<Vector>> {
    std::vector<Vector> out;
    for (const auto& p : paths) out.push_back(fake_embedding(p.string(), dimension));
    return out;
  };
  return encoder;
}

}  // namespace vdb::testing
