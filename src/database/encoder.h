#pragma once
// Encoders: the values a caller hands to a VectorDatabase so that its text
// and image operations can turn their inputs into vectors. The library ships
// no embedding model; an encoder is any function that maps a batch of inputs
// to one vector per input, or reports an Error.
//
// Contract of `encode`:
// - It returns exactly one vector per input, in input order, each of
//   `dimension` floats with no NaN or infinite component. The database checks
//   this and fails the operation with InvalidArgument otherwise.
// - A failure is returned as an Error; the database passes it on unchanged
//   and stores nothing.
// - It is called without any database lock held, possibly from several
//   threads at once (concurrent adds and queries), so it must be safe to call
//   concurrently or serialise itself.
//
// When `dimension` differs from the database's dimension, the database maps
// each encoder vector through ProjectionMatrix(dimension, database dimension)
// drawn from kEncoderProjectionSeed, so a reopened database with the same
// encoder projects identically.
//
// `name` names the model behind `encode` ("all-MiniLM-L6-v2"). A database
// records the name and dimension of the first named encoder of each kind set
// on it in its encoders.json, and refuses an encoder of another name or
// dimension from then on, so that one database never mixes two vector spaces.
// An encoder without a name is checked by its dimension alone and recorded
// nowhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace vdb {

// The seed of the projection between an encoder's dimension and the
// database's (the ProjectionMatrix constructor's own seed).
inline constexpr uint64_t kEncoderProjectionSeed = 42;

// Turns a batch of texts into vectors of `dimension` floats.
struct TextEncoder {
  uint32_t dimension = 0;
  std::function<Result<std::vector<Vector>>(const std::vector<std::string>& texts)> encode;
  // The model's name, recorded by the database; empty for an unnamed encoder.
  // Last, so that TextEncoder{dimension, encode} names none.
  std::string name;
};

// Turns a batch of image files into vectors of `dimension` floats. The
// encoder reads the files; the database does not open them.
struct ImageEncoder {
  uint32_t dimension = 0;
  std::function<Result<std::vector<Vector>>(const std::vector<std::filesystem::path>& paths)>
      encode;
  std::string name;  // as TextEncoder::name
};

}  // namespace vdb
