// Durability costs and checks of the database.
//
// 1. add cost of the write-ahead log: VectorDatabase::add_vector (512
//    dimensions, default settings) against the same adds minus the log's own
//    share, measured as WriteAheadLog::append_add of the same records, in
//    interleaved rounds on process CPU time (the machine is shared).
// 2. kill rounds: a child adds, removes and updates without syncing and is
//    SIGKILLed after a random delay; every call it reported as returned must
//    be found after reopening, with its exact vector and record.
// 3. replay: opening a directory after 10 000 adds made since it was
//    created, with no sync called (the open replays the log and checkpoints:
//    writes the files, empties the log), against opening the same state once
//    synced; with the whole log kept (checkpoints off) on 1 and 2 threads,
//    and with the default settings, whose checkpoints keep the log short.
// 4. worst replay: a synced database of WORST_BASE 512-d vectors (default
//    settings) to which a child adds one vector at a time, without a sync,
//    until the next add would pass a checkpoint (the log's size or its
//    floats, DatabaseConfig::wal_checkpoint_floats), and then ends as a
//    crash does; the CPU time of the open that replays that log, beyond the
//    open of the same state synced.
// 5. checkpoint cost: WORST_BASE / 4 adds, one at a time, to copies of that
//    synced database, with the default settings and with
//    wal_checkpoint_floats = 0 (the size rules alone): CPU time, and bytes
//    written per byte of vector added.
//
// Usage: durability_bench DIR ADDS ROUNDS KILL_ROUNDS REPLAY_ADDS [WORST_BASE]
//        durability_bench worst DIR WORST_BASE       (section 4 alone)
// Prints its figures and, last, the summary line
//   durability: add_cost_ratio=<x> kill_rounds=<n> lost=<n> reopen_ms_per_10k=<ms>
//     worst_replay_cpu_ms=<ms> checkpoint_cpu_ratio=<default / size rules alone>
//     written_per_added_byte=<default>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/cpp/database/crash_harness.h"
#include "database/vector_database.h"
#include "database/write_ahead_log.h"
#include "storage/metadata_store.h"

namespace {

namespace fs = std::filesystem;
using vdb::DatabaseConfig;
using vdb::Metadata;
using vdb::Vector;
using vdb::VectorDatabase;
namespace crash = vdb::crash;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Vector seeded_vector(uint64_t seed, uint32_t dim) {
  Vector v(dim);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (uint32_t j = 0; j < dim; ++j) v[j] = g(rng);
  return v;
}

Metadata record_of(uint64_t seed) {
  Metadata m;
  m.type = static_cast<vdb::DocumentType>(seed % 11);
  m.date = "2025-01-" + std::to_string(10 + seed % 20);
  m.source_file = "journal_" + std::to_string(seed) + ".md";
  m.asset = "GOLD";
  m.gold_price = static_cast<float>(seed) * 0.5f;
  m.created_at = static_cast<int64_t>(seed);
  m.updated_at = static_cast<int64_t>(seed);
  return m;
}

DatabaseConfig config_at(const fs::path& dir, uint32_t dim) {
  DatabaseConfig c;
  c.path = dir;
  c.dimension = dim;
  return c;
}

// ---- 1. add cost --------------------------------------------------------------

double add_cost_ratio(const fs::path& work, uint64_t adds, int rounds) {
  constexpr uint32_t kDim = 512;
  std::vector<Vector> vectors;
  for (uint64_t i = 0; i < adds; ++i) vectors.push_back(seeded_vector(i, kDim));
  double db_s = 0, log_s = 0;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(work / "add");
    {
      VectorDatabase db(config_at(work / "add", kDim));
      if (!db.init().ok()) std::abort();
      const double t = cpu_seconds();
      for (uint64_t i = 0; i < adds; ++i) {
        if (!db.add_vector(vectors[i], record_of(i)).ok()) std::abort();
      }
      db_s += cpu_seconds() - t;
      // The destructor's sync is not part of the adds.
    }
    fs::remove_all(work / "log");
    fs::create_directories(work / "log");
    {
      vdb::WriteAheadLog log(work / "log" / "wal.log", false);
      const double t = cpu_seconds();
      for (uint64_t i = 0; i < adds; ++i) {
        Metadata m = record_of(i);
        m.id = i + 1;
        if (!log.append_add(i + 1, vectors[i], m).ok()) std::abort();
      }
      log_s += cpu_seconds() - t;
    }
  }
  std::printf("add_vector_us=%.1f log_append_us=%.2f (cpu, %d rounds of %llu adds)\n",
              db_s / rounds / adds * 1e6, log_s / rounds / adds * 1e6, rounds,
              static_cast<unsigned long long>(adds));
  return db_s / (db_s - log_s);
}

// ---- 2. kill rounds -------------------------------------------------------------

std::string line_of(uint64_t id, uint64_t seed) {
  Metadata m = record_of(seed);
  m.id = id;
  return vdb::MetadataStore::format_line(m);
}

// Returns the number of acknowledged changes not found after reopening.
uint64_t kill_rounds(const fs::path& work, int rounds, uint64_t* acknowledged, int* failed_opens) {
  crash::Model model;
  std::map<uint64_t, crash::Model::Expected>& live = model.live;
  std::mt19937 rng(7);
  uint64_t lost = 0;
  const fs::path dir = work / "kill";
  for (int round = 0; round < rounds; ++round) {
    if (round % 100 == 0) {
      // A fresh directory now and then keeps every round quick.
      fs::remove_all(dir);
      *acknowledged += model.acknowledged;
      model = crash::Model();
      VectorDatabase db(config_at(dir, 8));
      if (!db.init().ok()) std::abort();
    }
    const uint64_t seed = static_cast<uint64_t>(round) + 1;
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(200, 6000)(rng));
    std::optional<crash::Killed<crash::Report>> killed = crash::run_and_kill(
        [&](int fd) {
          crash::mutate_forever(
              dir, model.live_ids(), seed, seed * 100000, fd,
              [](uint64_t s) { return seeded_vector(s, 8); }, record_of);
        },
        delay);
    if (!killed) std::abort();
    const std::optional<crash::Report> in_flight = model.apply(killed->reports);
    vdb::Result<VectorDatabase> reopened = vdb::open_database(dir);
    if (!reopened.ok()) {
      ++*failed_opens;
      std::printf("round %d: reopen failed: %s\n", round, reopened.error().message.c_str());
      continue;
    }
    VectorDatabase& db = *reopened;
    for (auto it = live.begin(); it != live.end();) {
      const uint64_t id = it->first;
      auto v = db.get_vector(id);
      auto m = db.get_metadata(id);
      if (in_flight && in_flight->op == crash::Op::Remove && in_flight->id == id && !v && !m) {
        it = live.erase(it);  // the unacknowledged removal happened
        continue;
      }
      bool ok = v && m && v->data == seeded_vector(it->second.vector_seed, 8).data;
      if (ok) {
        const std::string line = vdb::MetadataStore::format_line(*m);
        if (in_flight && in_flight->op == crash::Op::Update && in_flight->id == id &&
            line == line_of(id, in_flight->seed)) {
          it->second.record_seed = in_flight->seed;
        }
        ok = line == line_of(id, it->second.record_seed);
      }
      if (!ok) ++lost;
      ++it;
    }
    for (auto it = model.removed.begin(); it != model.removed.end();) {
      const std::optional<Vector> v = db.get_vector(*it);
      if (crash::Model::taken_by_add_in_flight(in_flight, v,
                                               [](uint64_t s) { return seeded_vector(s, 8); })) {
        it = model.removed.erase(it);  // a new vector nobody checks
        continue;
      }
      if (v || db.get_metadata(*it)) ++lost;
      ++it;
    }
  }
  *acknowledged += model.acknowledged;
  return lost;
}

// ---- 3. replay ------------------------------------------------------------------

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Reopen {
  double cpu_ms = 0;
  double wall_ms = 0;
};

Reopen reopen(const DatabaseConfig& config) {
  const double c = cpu_seconds();
  const double w = wall_seconds();
  VectorDatabase db(config);
  if (!db.init().ok()) std::abort();
  // The open checkpointed a replayed log: the next open finds it empty.
  return {(cpu_seconds() - c) * 1e3, (wall_seconds() - w) * 1e3};
}

// A child adds `adds` vectors without syncing to a new database of
// `config` and ends without any destructor (the state a crash leaves); then
// the directory is opened with `config` (replaying the log and
// checkpointing), and once more (the same state synced). Returns the CPU
// time of the first open minus the second's, per 10 000 adds.
double replay_ms_per_10k(const fs::path& work, uint64_t adds, DatabaseConfig config,
                         const char* label) {
  constexpr uint32_t kDim = 512;
  const fs::path dir = work / "replay";
  fs::remove_all(dir);
  config.path = dir;
  config.dimension = kDim;
  {
    VectorDatabase db(config);
    if (!db.init().ok()) std::abort();
  }
  const pid_t child = fork();
  if (child == 0) {
    VectorDatabase* db = new VectorDatabase(config);  // never destroyed
    if (!db->init().ok()) _exit(2);
    for (uint64_t i = 0; i < adds; ++i) {
      if (!db->add_vector(seeded_vector(i, kDim), record_of(i)).ok()) _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  // The adds' CPU time, checkpoints included.
  const double adds_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  const uint64_t log_bytes = fs::file_size(dir / "wal.log");
  const Reopen with_log = reopen(config);  // replays, then checkpoints
  const Reopen synced = reopen(config);    // the same state, the log empty
  std::printf(
      "replay %s: %llu adds (cpu_s=%.2f), %.1f MB of log left: reopen cpu_ms=%.0f "
      "wall_ms=%.0f, same state synced cpu_ms=%.0f\n",
      label, static_cast<unsigned long long>(adds), adds_s, static_cast<double>(log_bytes) / 1e6,
      with_log.cpu_ms, with_log.wall_ms, synced.cpu_ms);
  return (with_log.cpu_ms - synced.cpu_ms) * 10000.0 / static_cast<double>(adds);
}

// ---- 4. worst replay ------------------------------------------------------------

// The adds a child makes after `base` synced vectors before the next one
// would pass the checkpoint; returns the CPU time of the reopen that replays
// them beyond the synced reopen, in milliseconds.
double worst_replay_ms(const fs::path& work, uint64_t base) {
  constexpr uint32_t kDim = 512;
  const fs::path dir = work / "worst";
  fs::remove_all(dir);
  DatabaseConfig config;
  config.path = dir;
  config.dimension = kDim;
  {
    VectorDatabase db(config);
    if (!db.init().ok()) std::abort();
    std::vector<float> rows;
    std::vector<Metadata> records;
    for (uint64_t i = 0; i < base; ++i) {
      const Vector v = seeded_vector(i, kDim);
      rows.insert(rows.end(), v.data.begin(), v.data.end());
      records.push_back(record_of(i));
    }
    if (!db.add_vectors(vdb::BatchView(rows.data(), base, kDim), records).ok()) std::abort();
    if (!db.sync().ok()) std::abort();
  }
  // Section 5 adds to copies of this synced state.
  fs::remove_all(work / "base");
  fs::copy(dir, work / "base", fs::copy_options::recursive);
  const pid_t child = fork();
  if (child == 0) {
    VectorDatabase* db = new VectorDatabase(config);  // never destroyed
    if (!db->init().ok()) _exit(2);
    const uint64_t limit = std::max<uint64_t>(config.wal_checkpoint_bytes,
                                              (base * kDim * sizeof(float)) / 8);
    // The adds whose floats the checkpoint by replay cost lets the log hold.
    const uint64_t max_adds = config.wal_checkpoint_floats == 0
                                  ? std::numeric_limits<uint64_t>::max()
                                  : config.wal_checkpoint_floats / kDim;
    uint64_t size = fs::file_size(dir / "wal.log");
    for (uint64_t i = base, added = 1;; ++i, ++added) {
      if (!db->add_vector(seeded_vector(i, kDim), record_of(i)).ok()) _exit(3);
      const uint64_t now = fs::file_size(dir / "wal.log");
      if (now < size) _exit(4);  // a checkpoint ran: the log must not pass it
      // Stop while one more record of this size still fits below the limits.
      if (now + 2 * (now - size) > limit || added + 1 > max_adds) break;
      size = now;
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  const uint64_t log_bytes = fs::file_size(dir / "wal.log");
  const uint64_t logged = log_bytes / (kDim * sizeof(float));
  const Reopen with_log = reopen(config);
  const Reopen synced = reopen(config);
  const double ms = with_log.cpu_ms - synced.cpu_ms;
  std::printf(
      "replay worst case: %llu synced vectors, about %llu adds in %.1f MB of log: reopen "
      "cpu_ms=%.0f wall_ms=%.0f, same state synced cpu_ms=%.0f\n",
      static_cast<unsigned long long>(base), static_cast<unsigned long long>(logged),
      static_cast<double>(log_bytes) / 1e6, with_log.cpu_ms, with_log.wall_ms, synced.cpu_ms);
  {
    VectorDatabase db(config);
    if (!db.init().ok()) std::abort();
    std::printf("replay worst case: %llu vectors after the reopen\n",
                static_cast<unsigned long long>(db.size()));
  }
  return ms;
}

// ---- 5. checkpoint cost ---------------------------------------------------------

// Bytes this process has passed to write(2) and its kin so far.
uint64_t bytes_written() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char key[64];
  unsigned long long value = 0, wchar = 0;
  while (std::fscanf(f, "%63s %llu", key, &value) == 2) {
    if (std::string(key) == "wchar:") wchar = value;
  }
  std::fclose(f);
  return wchar;
}

struct AddRun {
  double cpu_s = 0;
  uint64_t syncs = 0;
  double written_per_added_byte = 0;
};

// `adds` single adds to a copy of the synced state section 4 built, with
// `config`: CPU time, checkpoints, and bytes written per byte of vector
// added (log, index file, vector store and metadata). The final sync of the
// destructor is not counted.
AddRun add_run(const fs::path& work, uint64_t adds, DatabaseConfig config) {
  constexpr uint32_t kDim = 512;
  const fs::path dir = work / "adds";
  fs::remove_all(dir);
  fs::copy(work / "base", dir, fs::copy_options::recursive);
  config.path = dir;
  config.dimension = kDim;
  AddRun run;
  VectorDatabase db(config);
  if (!db.init().ok()) std::abort();
  std::vector<Vector> vectors;
  for (uint64_t i = 0; i < adds; ++i) vectors.push_back(seeded_vector(1000000 + i, kDim));
  uint64_t log = fs::file_size(dir / "wal.log");
  const uint64_t written = bytes_written();
  const double t = cpu_seconds();
  for (uint64_t i = 0; i < adds; ++i) {
    if (!db.add_vector(vectors[i], record_of(i)).ok()) std::abort();
    const uint64_t now = fs::file_size(dir / "wal.log");
    if (now < log) ++run.syncs;
    log = now;
  }
  run.cpu_s = cpu_seconds() - t;
  run.written_per_added_byte = static_cast<double>(bytes_written() - written) /
                               static_cast<double>(adds * kDim * sizeof(float));
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "worst") {
    const fs::path work = argv[2];
    fs::create_directories(work);
    worst_replay_ms(work, std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s DIR ADDS ROUNDS KILL_ROUNDS REPLAY_ADDS [WORST_BASE]\n",
                 argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const uint64_t adds = std::strtoull(argv[2], nullptr, 10);
  const int rounds = std::atoi(argv[3]);
  const int kills = std::atoi(argv[4]);
  const uint64_t replay_adds = std::strtoull(argv[5], nullptr, 10);
  fs::create_directories(work);

  const double ratio = add_cost_ratio(work, adds, rounds);
  uint64_t acknowledged = 0;
  int failed_opens = 0;
  const uint64_t lost = kill_rounds(work, kills, &acknowledged, &failed_opens);
  std::printf("kill rounds: %d, acknowledged changes %llu, failed reopens %d\n", kills,
              static_cast<unsigned long long>(acknowledged), failed_opens);
  // The whole log replayed (no checkpoint while adding) on one thread, which
  // builds the graph row by row as the adds did, and on two; then the
  // default settings, whose checkpoints keep the log short.
  DatabaseConfig no_checkpoint;
  no_checkpoint.wal_checkpoint_bytes = 0;
  no_checkpoint.num_threads = 1;
  replay_ms_per_10k(work, replay_adds, no_checkpoint, "whole log, 1 thread");
  no_checkpoint.num_threads = 2;
  replay_ms_per_10k(work, replay_adds, no_checkpoint, "whole log, 2 threads");
  const double replay = replay_ms_per_10k(work, replay_adds, DatabaseConfig{}, "default");
  const double worst = argc == 7 ? worst_replay_ms(work, std::strtoull(argv[6], nullptr, 10)) : 0;
  // What the checkpoint by replay cost costs the adds, against the size
  // rules alone, on the synced state of the worst replay.
  double cpu_ratio = 0, written = 0;
  if (argc == 7) {
    DatabaseConfig size_rules;
    size_rules.wal_checkpoint_floats = 0;
    const uint64_t more = std::strtoull(argv[6], nullptr, 10) / 4;
    const AddRun by_floats = add_run(work, more, DatabaseConfig{});
    const AddRun by_size = add_run(work, more, size_rules);
    std::printf(
        "checkpoint cost: %llu adds to %s synced vectors: default cpu_s=%.2f syncs=%llu "
        "written_per_added_byte=%.1f; wal_checkpoint_floats=0 cpu_s=%.2f syncs=%llu "
        "written_per_added_byte=%.1f\n",
        static_cast<unsigned long long>(more), argv[6], by_floats.cpu_s,
        static_cast<unsigned long long>(by_floats.syncs), by_floats.written_per_added_byte,
        by_size.cpu_s, static_cast<unsigned long long>(by_size.syncs),
        by_size.written_per_added_byte);
    cpu_ratio = by_floats.cpu_s / by_size.cpu_s;
    written = by_floats.written_per_added_byte;
  }
  std::printf(
      "durability: add_cost_ratio=%.3f kill_rounds=%d lost=%llu reopen_ms_per_10k=%.0f "
      "worst_replay_cpu_ms=%.0f checkpoint_cpu_ratio=%.3f written_per_added_byte=%.1f\n",
      ratio, kills, static_cast<unsigned long long>(lost + failed_opens), replay, worst,
      cpu_ratio, written);
  return 0;
}
