// Opens a database through the installed package, adds two vectors and finds
// the nearer one. Prints "ok" and exits 0 on success.
#include <cstdio>
#include <vector>

#include <vdb/database/vector_database.h>

// Returns 2 for a wrong argument count and 1 for any failed init, add or query, printing the
// reason to stderr. Both vectors share one Metadata and are passed as 4-float views matching the
// configured dimension. The query (0.1, 0.9, 0, 0) has squared distance 1.62 to a but 0.02 to b,
// so the single hit requested with k = 1 must carry b's id, ids[1].
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DIR\n");
    return 2;
  }
  vdb::DatabaseConfig config;
  config.path = argv[1];
  config.dimension = 4;
  vdb::VectorDatabase db(config);
  if (vdb::Status s = db.init(); !s.ok()) {
    std::fprintf(stderr, "init: %s\n", s.error().message.c_str());
    return 1;
  }
  const std::vector<float> a = {1, 0, 0, 0};
  const std::vector<float> b = {0, 1, 0, 0};
  vdb::Metadata meta;
  meta.date = "2024-01-02";
  std::vector<uint64_t> ids;
  for (const auto* v : {&a, &b}) {
    auto id = db.add_vector(vdb::VectorView(v->data(), 4), meta);
    if (!id.ok()) {
      std::fprintf(stderr, "add: %s\n", id.error().message.c_str());
      return 1;
    }
    ids.push_back(*id);
  }
  const std::vector<float> q = {0.1f, 0.9f, 0, 0};
  vdb::QueryOptions options;
  options.k = 1;
  auto hits = db.query_vector(vdb::VectorView(q.data(), 4), options);
  if (!hits.ok() || hits->size() != 1 || hits->front().id != ids[1]) {
    std::fprintf(stderr, "query: wrong answer\n");
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
