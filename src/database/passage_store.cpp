#include "database/passage_store.h"

#include <sqlite3.h>

#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace vdb {
namespace fs = std::filesystem;

namespace {

namespace msg {
constexpr const char* kOpen = "Failed to open passage store: ";
constexpr const char* kFailed = "Passage store failed: ";
constexpr const char* kVersion = "Passage store has an unknown version";
constexpr const char* kOtherDocument = "Passage belongs to another document";
constexpr const char* kIdTooLarge = "Passage id is too large for the passage store";
}  // namespace msg

// The schema this code writes (PRAGMA user_version).
constexpr int kVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents(
  source_file TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL,
  date TEXT NOT NULL,
  type INTEGER NOT NULL,
  content_hash TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS passages(
  id INTEGER PRIMARY KEY NOT NULL,
  source_file TEXT NOT NULL,
  number INTEGER NOT NULL,
  begin_byte INTEGER NOT NULL,
  end_byte INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS passages_by_document ON passages(source_file, number);
CREATE TABLE IF NOT EXISTS unfinished(source_file TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS retired(id INTEGER PRIMARY KEY NOT NULL);
)sql";

constexpr uint64_t kMaxId = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// One prepared statement, finalized with the object.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK; }
  void bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes == nullptr ? std::string() : std::string(bytes, static_cast<size_t>(size));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace

struct PassageStore::Impl {
  sqlite3* db = nullptr;
  mutable std::mutex mu;  // serialises every use of db

  ~Impl() { sqlite3_close_v2(db); }

  Error failure() const { return Error{ErrorCode::IoError, msg::kFailed + std::string(sqlite3_errmsg(db))}; }

  Status exec(const char* sql) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure();
    return ok_status();
  }

  // Runs `body` inside one transaction, committed when it succeeds and
  // rolled back otherwise. Called with mu held.
  template <typename Body>
  auto transaction(Body body, const char* begin = "BEGIN IMMEDIATE") const -> decltype(body()) {
    VDB_RETURN_IF_ERROR(exec(begin));
    auto result = body();
    if (!result.ok()) {
      (void)exec("ROLLBACK");
      return result;
    }
    if (Status committed = exec("COMMIT"); !committed.ok()) {
      (void)exec("ROLLBACK");
      return std::move(committed).error();
    }
    return result;
  }

  // The ids of a document's passages, by number. Called with mu held.
  Result<std::vector<uint64_t>> ids_of(const std::string& source_file) const {
    Statement q(db, "SELECT id FROM passages WHERE source_file = ?1 ORDER BY number");
    if (!q.prepared()) return failure();
    q.bind(1, source_file);
    std::vector<uint64_t> ids;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) ids.push_back(static_cast<uint64_t>(q.integer(0)));
    if (rc != SQLITE_DONE) return failure();
    return ids;
  }

  // Deletes a document's entry, passages and mark, and retires the passage
  // ids, returned. Called inside a transaction.
  Result<std::vector<uint64_t>> drop(const std::string& source_file) const {
    Result<std::vector<uint64_t>> ids = ids_of(source_file);
    if (!ids.ok()) return ids;
    Statement retire(db, "INSERT OR IGNORE INTO retired(id) VALUES (?1)");
    if (!retire.prepared()) return failure();
    for (uint64_t id : *ids) {
      retire.bind(1, static_cast<int64_t>(id));
      if (retire.step() != SQLITE_DONE) return failure();
      retire.reset();
    }
    for (const char* sql : {"DELETE FROM passages WHERE source_file = ?1",
                            "DELETE FROM documents WHERE source_file = ?1",
                            "DELETE FROM unfinished WHERE source_file = ?1"}) {
      Statement del(db, sql);
      if (!del.prepared()) return failure();
      del.bind(1, source_file);
      if (del.step() != SQLITE_DONE) return failure();
    }
    return ids;
  }

  // Runs a statement with one text parameter. Called with mu held.
  Status run(const char* sql, const std::string& text) const {
    Statement s(db, sql);
    if (!s.prepared()) return failure();
    s.bind(1, text);
    if (s.step() != SQLITE_DONE) return failure();
    return ok_status();
  }
};

PassageStore::PassageStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PassageStore::~PassageStore() = default;

Result<std::unique_ptr<PassageStore>> PassageStore::open(const fs::path& dir, bool create,
                                                         bool full_sync) {
  const fs::path file = dir / kFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (!create) return std::unique_ptr<PassageStore>();
  }
  auto impl = std::make_unique<Impl>();
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &impl->db, flags, nullptr) != SQLITE_OK) {
    const std::string reason = impl->db ? sqlite3_errmsg(impl->db) : "out of memory";
    return Error{ErrorCode::IoError, msg::kOpen + reason};
  }
  sqlite3_busy_timeout(impl->db, 5000);
  auto opened = [&]() -> Status {
    int64_t found = 0;
    {
      Statement version(impl->db, "PRAGMA user_version");
      if (!version.prepared() || version.step() != SQLITE_ROW) return impl->failure();
      found = version.integer(0);
    }
    if (found > kVersion) return Error{ErrorCode::InvalidFormat, msg::kVersion};
    VDB_RETURN_IF_ERROR(impl->exec("PRAGMA journal_mode=WAL"));
    VDB_RETURN_IF_ERROR(
        impl->exec(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
    if (found < kVersion) {
      VDB_RETURN_IF_ERROR(impl->transaction([&]() -> Status {
        VDB_RETURN_IF_ERROR(impl->exec(kSchema));
        return impl->exec("PRAGMA user_version = 1");
      }));
    }
    return ok_status();
  }();
  if (!opened.ok()) {
    Error error = std::move(opened).error();
    if (error.code == ErrorCode::IoError) {
      error.message = msg::kOpen + error.message.substr(std::string_view(msg::kFailed).size());
    }
    return error;
  }
  return std::unique_ptr<PassageStore>(new PassageStore(std::move(impl)));
}

Status PassageStore::begin_document(const std::string& source_file) {
  std::lock_guard lock(impl_->mu);
  return impl_->run("INSERT OR IGNORE INTO unfinished(source_file) VALUES (?1)", source_file);
}

Result<std::vector<uint64_t>> PassageStore::commit_document(const PassageDocument& document,
                                                            const std::vector<Passage>& passages) {
  for (const Passage& p : passages) {
    if (p.source_file != document.source_file) {
      return Error{ErrorCode::InvalidArgument, msg::kOtherDocument};
    }
    if (p.id > kMaxId) return Error{ErrorCode::InvalidArgument, msg::kIdTooLarge};
  }
  std::lock_guard lock(impl_->mu);
  return impl_->transaction([&]() -> Result<std::vector<uint64_t>> {
    Result<std::vector<uint64_t>> replaced = impl_->drop(document.source_file);
    if (!replaced.ok()) return replaced;
    Statement doc(impl_->db,
                  "INSERT INTO documents(source_file, title, date, type, content_hash) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!doc.prepared()) return impl_->failure();
    doc.bind(1, document.source_file);
    doc.bind(2, document.title);
    doc.bind(3, document.date);
    doc.bind(4, static_cast<int64_t>(document.type));
    doc.bind(5, document.content_hash);
    if (doc.step() != SQLITE_DONE) return impl_->failure();
    Statement row(impl_->db,
                  "INSERT OR REPLACE INTO passages(id, source_file, number, begin_byte, end_byte, "
                  "text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    Statement unretire(impl_->db, "DELETE FROM retired WHERE id = ?1");
    if (!row.prepared() || !unretire.prepared()) return impl_->failure();
    for (const Passage& p : passages) {
      row.bind(1, static_cast<int64_t>(p.id));
      row.bind(2, p.source_file);
      row.bind(3, static_cast<int64_t>(p.number));
      row.bind(4, static_cast<int64_t>(p.begin));
      row.bind(5, static_cast<int64_t>(p.end));
      row.bind(6, p.text);
      if (row.step() != SQLITE_DONE) return impl_->failure();
      row.reset();
      // An id stored again is no longer to be removed.
      unretire.bind(1, static_cast<int64_t>(p.id));
      if (unretire.step() != SQLITE_DONE) return impl_->failure();
      unretire.reset();
    }
    std::erase_if(*replaced, [&](uint64_t id) {
      for (const Passage& p : passages) {
        if (p.id == id) return true;
      }
      return false;
    });
    return replaced;
  });
}

Result<std::vector<uint64_t>> PassageStore::remove_document(const std::string& source_file) {
  std::lock_guard lock(impl_->mu);
  return impl_->transaction([&] { return impl_->drop(source_file); });
}

Status PassageStore::forget_retired(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(impl_->mu);
  return impl_->transaction([&]() -> Status {
    Statement del(impl_->db, "DELETE FROM retired WHERE id = ?1");
    if (!del.prepared()) return impl_->failure();
    for (uint64_t id : ids) {
      if (id > kMaxId) continue;
      del.bind(1, static_cast<int64_t>(id));
      if (del.step() != SQLITE_DONE) return impl_->failure();
      del.reset();
    }
    return ok_status();
  });
}

Result<PassageStore::Leftovers> PassageStore::leftovers() const {
  std::lock_guard lock(impl_->mu);
  Leftovers out;
  Statement retired(impl_->db, "SELECT id FROM retired ORDER BY id");
  Statement unfinished(impl_->db, "SELECT source_file FROM unfinished ORDER BY source_file");
  if (!retired.prepared() || !unfinished.prepared()) return impl_->failure();
  int rc;
  while ((rc = retired.step()) == SQLITE_ROW) out.retired.push_back(uint64_t(retired.integer(0)));
  if (rc != SQLITE_DONE) return impl_->failure();
  while ((rc = unfinished.step()) == SQLITE_ROW) out.unfinished.push_back(unfinished.text(0));
  if (rc != SQLITE_DONE) return impl_->failure();
  return out;
}

Result<uint64_t> PassageStore::largest_id() const {
  std::lock_guard lock(impl_->mu);
  Statement q(impl_->db,
              "SELECT max(ifnull((SELECT max(id) FROM passages), 0), "
              "ifnull((SELECT max(id) FROM retired), 0))");
  if (!q.prepared() || q.step() != SQLITE_ROW) return impl_->failure();
  return static_cast<uint64_t>(q.integer(0));
}

Status PassageStore::clear_marks(const std::vector<std::string>& source_files) {
  std::lock_guard lock(impl_->mu);
  return impl_->transaction([&]() -> Status {
    for (const std::string& file : source_files) {
      VDB_RETURN_IF_ERROR(impl_->run("DELETE FROM unfinished WHERE source_file = ?1", file));
    }
    return ok_status();
  });
}

Result<std::vector<std::optional<Passage>>> PassageStore::passages(
    const std::vector<uint64_t>& ids) const {
  std::lock_guard lock(impl_->mu);
  return impl_->transaction([&]() -> Result<std::vector<std::optional<Passage>>> {
    std::vector<std::optional<Passage>> out(ids.size());
    Statement q(impl_->db,
                "SELECT source_file, number, begin_byte, end_byte, text FROM passages WHERE id = ?1");
    if (!q.prepared()) return impl_->failure();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] > kMaxId) continue;
      q.bind(1, static_cast<int64_t>(ids[i]));
      const int rc = q.step();
      if (rc == SQLITE_ROW) {
        Passage p;
        p.id = ids[i];
        p.source_file = q.text(0);
        p.number = static_cast<uint32_t>(q.integer(1));
        p.begin = static_cast<uint64_t>(q.integer(2));
        p.end = static_cast<uint64_t>(q.integer(3));
        p.text = q.text(4);
        out[i] = std::move(p);
      } else if (rc != SQLITE_DONE) {
        return impl_->failure();
      }
      q.reset();
    }
    return out;
  }, "BEGIN");
}

namespace {

PassageDocument document_row(const Statement& q) {
  PassageDocument d;
  d.source_file = q.text(0);
  d.title = q.text(1);
  d.date = q.text(2);
  d.type = static_cast<DocumentType>(static_cast<uint8_t>(q.integer(3)));
  d.content_hash = q.text(4);
  return d;
}

}  // namespace

Result<std::optional<PassageDocument>> PassageStore::document(const std::string& source_file) const {
  std::lock_guard lock(impl_->mu);
  Statement q(impl_->db,
              "SELECT source_file, title, date, type, content_hash FROM documents "
              "WHERE source_file = ?1");
  if (!q.prepared()) return impl_->failure();
  q.bind(1, source_file);
  const int rc = q.step();
  if (rc == SQLITE_ROW) return std::optional<PassageDocument>(document_row(q));
  if (rc != SQLITE_DONE) return impl_->failure();
  return std::optional<PassageDocument>();
}

Result<std::vector<PassageDocument>> PassageStore::documents() const {
  std::lock_guard lock(impl_->mu);
  Statement q(impl_->db,
              "SELECT source_file, title, date, type, content_hash FROM documents "
              "ORDER BY source_file");
  if (!q.prepared()) return impl_->failure();
  std::vector<PassageDocument> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(document_row(q));
  if (rc != SQLITE_DONE) return impl_->failure();
  return out;
}

Result<std::vector<uint64_t>> PassageStore::passage_ids(const std::string& source_file) const {
  std::lock_guard lock(impl_->mu);
  return impl_->ids_of(source_file);
}

Result<bool> PassageStore::knows(const std::string& source_file) const {
  std::lock_guard lock(impl_->mu);
  Statement q(impl_->db,
              "SELECT 1 FROM documents WHERE source_file = ?1 "
              "UNION ALL SELECT 1 FROM unfinished WHERE source_file = ?1 LIMIT 1");
  if (!q.prepared()) return impl_->failure();
  q.bind(1, source_file);
  const int rc = q.step();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return impl_->failure();
  return false;
}

}  // namespace vdb
