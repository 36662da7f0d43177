#pragma once
// The BM25 engine as Python holds it. The engine takes no locks of its own,
// so the binding pairs it with a reader-writer lock: search_batch and
// search_documents read the engine without the interpreter lock and hold
// `mu` shared while they do (taken after the interpreter lock is released);
// add, remove and update hold `mu` exclusively, waiting for it without the
// interpreter lock and running with it. Every other call reads the engine
// with the interpreter lock held, which no change releases while it runs.

#include <utility>

#include "core/rw_lock.h"
#include "hybrid/bm25_engine/bm25_engine.h"

namespace zuziz {

struct SharedEngine {
  SharedEngine() = default;
  explicit SharedEngine(vdb::hybrid::BM25Engine e) : engine(std::move(e)) {}

  vdb::hybrid::BM25Engine engine;
  vdb::RwLock mu;
};

}  // namespace zuziz
