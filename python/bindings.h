#pragma once
// One registration function per binding area, called by module.cpp in the
// module's registration order.

#include <pybind11/pybind11.h>

namespace zuziz {

// Enumerations, records and VectorDatabase.
void bind_database(pybind11::module_& m);
// IngestStats, IngestConfig, RodadoZezeda.
void bind_ingest(pybind11::module_& m);
// rozaze_verudu_vo, open_database, has_llm_support.
void bind_database_functions(pybind11::module_& m);
// BM25 and fusion classes.
void bind_hybrid(pybind11::module_& m);
// Lexical index file and searches over a database and a BM25 engine.
void bind_database_search(pybind11::module_& m);
// Passages and searches whose results are documents.
void bind_document_search(pybind11::module_& m);
// discover_files, detect_document_type.
void bind_ingest_functions(pybind11::module_& m);
// BatchError, the RuntimeError of a batch refused at one of its rows.
void bind_errors(pybind11::module_& m);
// repair_database.
void bind_repair(pybind11::module_& m);

}  // namespace zuziz

namespace vdb {
class VectorDatabase;
}  // namespace vdb

namespace zuziz {

// Closes the passage store that document searches keep open for `db`, if
// any (bind_document_search.cpp); called when the database is closed. Called
// with the interpreter lock held.
void close_passage_store(const vdb::VectorDatabase& db);
// Raises RuntimeError "Database is closed" when `db` has been closed: every
// call that takes a database, but init, is_ready and config, starts here.
void check_open(const vdb::VectorDatabase& db);

}  // namespace zuziz
