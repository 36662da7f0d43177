#pragma once
// A crash harness for a database directory, shared by the crash tests and the
// durability benchmark: a child process adds, removes and updates at random
// without syncing and reports each call before and after it; the parent kills
// it with SIGKILL once it has reported a number of messages (or, for the
// benchmark, after a delay), and a model built from the reports says what
// the reopened directory must hold. POSIX only; one harness per thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "database/vector_database.h"

namespace vdb::crash {

enum class Op : uint32_t { Add = 1, Remove = 2, Update = 3 };

// What the child reports about each call: once before it (done = 0) and once
// after it returned successfully (done = 1).
struct Report {
  uint32_t done = 0;
  Op op = Op::Add;
  uint64_t id = 0;
  uint64_t seed = 0;  // of the vector (Add) or of the record (Add, Update)
};

// Runs in the child: opens dir, then adds (six calls in ten, or when nothing
// is live), removes or updates one of `live` at random, never syncing, until
// killed. Seeds count up from first_seed; vector_of(seed) and record_of(seed)
// give what an add or update writes. Exit status 2 to 6 marks a failed call.
template <typename VectorOf, typename RecordOf>
[[noreturn]] void mutate_forever(const std::filesystem::path& dir, std::vector<uint64_t> live,
                                 uint64_t rng_seed, uint64_t first_seed, int report_fd,
                                 const VectorOf& vector_of, const RecordOf& record_of) {
  Result<VectorDatabase> opened = open_database(dir);
  if (!opened.ok()) _exit(2);
  VectorDatabase& db = *opened;
  std::mt19937_64 rng(rng_seed);
  auto report = [&](const Report& r) {
    if (write(report_fd, &r, sizeof r) != sizeof r) _exit(5);
  };
  for (uint64_t seed = first_seed;; ++seed) {
    const uint64_t dice = rng() % 10;
    if (dice < 6 || live.empty()) {
      report({0, Op::Add, 0, seed});
      Result<uint64_t> id = db.add_vector(vector_of(seed), record_of(seed));
      if (!id.ok()) _exit(3);
      report({1, Op::Add, *id, seed});
      live.push_back(*id);
    } else {
      const size_t at = rng() % live.size();
      const uint64_t id = live[at];
      if (dice < 8) {
        report({0, Op::Remove, id, 0});
        if (!db.remove(id).ok()) _exit(4);
        report({1, Op::Remove, id, 0});
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        report({0, Op::Update, id, seed});
        if (!db.update_metadata(id, record_of(seed)).ok()) _exit(6);
        report({1, Op::Update, id, seed});
      }
    }
  }
}

template <typename Message>
struct Killed {
  std::vector<Message> reports;  // as the child wrote them, whole messages only
  int status = 0;                // as waitpid gives it
};

// Forks a child that runs child(report_fd) (which must not return) and writes
// fixed-size messages to the pipe, collects them until `done(messages so far)`
// says so (or the child dies), kills the child with SIGKILL and collects the
// rest. Nothing when the pipe or the fork fails.
template <typename Message, typename Child, typename Done>
std::optional<Killed<Message>> run_and_kill_when(const Child& child, const Done& done) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(7);
  }
  close(fds[1]);
  Killed<Message> out;
  auto drain = [&] {
    Message r;
    while (read(fds[0], &r, sizeof r) == sizeof r) out.reports.push_back(r);
  };
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (!done(out.reports.size())) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 1);
    if (ready > 0 && (p.revents & POLLIN) != 0) drain();
    // A child that died (the pipe's far end closed) sends nothing more.
    if (ready > 0 && (p.revents & POLLIN) == 0) break;
    if (waitpid(pid, &out.status, WNOHANG) == pid) {
      drain();
      close(fds[0]);
      return out;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, &out.status, 0);
  drain();
  close(fds[0]);
  return out;
}

// Kills the child once it has sent `messages` messages: progress by what the
// child reports, so a slow or loaded machine sees the same amount of work
// before each kill.
template <typename Message = Report, typename Child>
std::optional<Killed<Message>> run_and_kill(const Child& child, uint64_t messages) {
  return run_and_kill_when<Message>(child, [messages](size_t n) { return n >= messages; });
}

// Kills the child after `delay` of wall time (for the benchmark, which
// measures what kills at random moments leave).
template <typename Message = Report, typename Child>
std::optional<Killed<Message>> run_and_kill(const Child& child, std::chrono::microseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  return run_and_kill_when<Message>(
      child, [deadline](size_t) { return std::chrono::steady_clock::now() >= deadline; });
}

// What the acknowledged calls say the directory holds.
struct Model {
  struct Expected {
    uint64_t vector_seed = 0;
    uint64_t record_seed = 0;
  };
  std::map<uint64_t, Expected> live;
  std::set<uint64_t> removed;
  uint64_t acknowledged = 0;
  // The largest id an acknowledged add got, and the adds whose id was not
  // above it: a database never hands out an id twice, so this stays 0.
  uint64_t largest_id = 0;
  uint64_t reused_ids = 0;

  // Whether the removed `id` now holds the vector of the add in flight,
  // which would have taken the id again and may or may not have happened
  // (the durability benchmark counts such rounds).
  template <typename VectorOf>
  static bool taken_by_add_in_flight(const std::optional<Report>& in_flight,
                                     const std::optional<Vector>& held, const VectorOf& vector_of) {
    return in_flight && in_flight->op == Op::Add && held &&
           held->data == vector_of(in_flight->seed).data;
  }

  std::vector<uint64_t> live_ids() const {
    std::vector<uint64_t> ids;
    for (const auto& entry : live) ids.push_back(entry.first);
    return ids;
  }

  // Applies every call that returned; gives the call that was in flight when
  // the child died, if any (it may or may not have happened).
  std::optional<Report> apply(const std::vector<Report>& reports) {
    std::optional<Report> in_flight;
    for (const Report& r : reports) {
      if (r.done == 0) {
        in_flight = r;
        continue;
      }
      in_flight.reset();
      ++acknowledged;
      if (r.op == Op::Add) {
        if (r.id <= largest_id) ++reused_ids;
        largest_id = std::max(largest_id, r.id);
        live[r.id] = {r.seed, r.seed};
        removed.erase(r.id);
      } else if (r.op == Op::Remove) {
        live.erase(r.id);
        removed.insert(r.id);
      } else {
        live[r.id].record_seed = r.seed;
      }
    }
    return in_flight;
  }
};

}  // namespace vdb::crash
