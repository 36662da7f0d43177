#include "storage/metadata_codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "storage/metadata_format.h"

namespace vdb {
namespace {

using namespace metadata_file;  // Key and its enumerators

// ---------------------------------------------------------------------------
// Writing one line.

// Printable ASCII other than the quote and the backslash is written as it is;
// everything else goes through the JSON library's escaping, which replaces
// each invalid UTF-8 sequence by U+FFFD.
void append_string(std::string& out, const std::string& s) {
  bool plain = true;
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.append(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The shortest decimal form that reads back as `value`, laid out the way the
// JSON library lays out doubles (fixed notation for decimal exponents -4..15
// with a ".0" on whole numbers, otherwise d.ddde+XX with at least two
// exponent digits).
void append_double(std::string& out, double value) {
  char buf[64];
  char* p = buf;
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (value == 0.0) {
    out.append(p == buf ? "0.0" : "-0.0");
    return;
  }
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific);
  // sci holds d[.ddd]e(+|-)XX
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', res.ptr - sci));
  char digits[24];
  int len = 0;
  for (const char* q = sci; q < e; ++q) {
    if (*q != '.') digits[len++] = *q;
  }
  int exp10 = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exp10);
  const int k = len;
  const int n = exp10 + 1;  // position of the decimal point within the digits
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;

  if (k <= n && n <= kMaxExp) {
    std::memcpy(p, digits, k);
    p += k;
    std::memset(p, '0', n - k);
    p += n - k;
    *p++ = '.';
    *p++ = '0';
  } else if (0 < n && n <= kMaxExp) {
    std::memcpy(p, digits, n);
    p += n;
    *p++ = '.';
    std::memcpy(p, digits + n, k - n);
    p += k - n;
  } else if (kMinExp < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', -n);
    p += -n;
    std::memcpy(p, digits, k);
    p += k;
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, k - 1);
      p += k - 1;
    }
    *p++ = 'e';
    int x = n - 1;
    *p++ = x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    if (x >= 100) *p++ = static_cast<char>('0' + x / 100);
    *p++ = static_cast<char>('0' + x / 10 % 10);
    *p++ = static_cast<char>('0' + x % 10);
  }
  out.append(buf, p);
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

// `"key":`
void append_key(std::string& out, Key key) {
  out.push_back('"');
  out.append(kKeyNames[key]);
  out.append("\":");
}

// Each field is written as `"key":value,`; the line's last comma becomes its
// closing brace.
void append_text(std::string& out, Key key, const std::string& text) {
  append_key(out, key);
  append_string(out, text);
  out.push_back(',');
}

template <typename Int>
void append_number(std::string& out, Key key, Int value) {
  append_key(out, key);
  append_integer(out, value);
  out.push_back(',');
}

// A figure that JSON cannot hold (NaN, infinity) is left out, so the line
// stays readable and the rest of the record survives a reload.
void append_figure(std::string& out, Key key, const std::optional<float>& figure) {
  if (!figure.has_value() || !std::isfinite(*figure)) return;
  append_key(out, key);
  append_double(out, static_cast<double>(*figure));
  out.push_back(',');
}

void append_line(std::string& out, const Metadata& r) {
  out.push_back('{');
  append_text(out, kAsset, r.asset);
  append_text(out, kBias, r.bias);
  append_text(out, kContentHash, r.content_hash);
  append_number(out, kCreatedAt, r.created_at);
  append_text(out, kDate, r.date);
  append_figure(out, kDxy, r.dxy);
  append_figure(out, kGoldPrice, r.gold_price);
  append_figure(out, kGsr, r.gsr);
  append_number(out, kId, r.id);
  append_figure(out, kSilverPrice, r.silver_price);
  append_text(out, kSourceFile, r.source_file);
  append_number(out, kType, static_cast<unsigned>(r.type));
  append_number(out, kUpdatedAt, r.updated_at);
  append_figure(out, kVix, r.vix);
  append_figure(out, kYield10y, r.yield_10y);
  out.back() = '}';  // the fields above always leave a comma here
}

// ---------------------------------------------------------------------------
// Reading one line.

int key_index(std::string_view key) {
  for (int i = 0; i < kKeyCount; ++i) {
    if (kKeyNames[i] == key) return i;
  }
  return kUnknownKey;
}

// One JSON value of a known key, as the JSON reader types it.
struct Value {
  enum class Kind : uint8_t { Absent, Bool, Int, Uint, Float, String, Other };
  Kind kind = Kind::Absent;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0.0;
  std::string_view s;
};
using Values = std::array<Value, kKeyCount>;

// Truncation toward zero, saturating at the ends of the range.
int64_t double_to_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}
// Negative values wrap as negative integers do; large ones saturate.
uint64_t double_to_u64(double d) {
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  if (d >= 9223372036854775808.0) return static_cast<uint64_t>(d);
  return static_cast<uint64_t>(double_to_i64(d));
}

bool to_u64(const Value& v, uint64_t* out) {
  switch (v.kind) {
    case Value::Kind::Bool: *out = v.b ? 1 : 0; return true;
    case Value::Kind::Int: *out = static_cast<uint64_t>(v.i); return true;
    case Value::Kind::Uint: *out = v.u; return true;
    case Value::Kind::Float: *out = double_to_u64(v.d); return true;
    default: return false;
  }
}
bool to_i64(const Value& v, int64_t* out) {
  switch (v.kind) {
    case Value::Kind::Bool: *out = v.b ? 1 : 0; return true;
    case Value::Kind::Int: *out = v.i; return true;
    case Value::Kind::Uint: *out = static_cast<int64_t>(v.u); return true;
    case Value::Kind::Float: *out = double_to_i64(v.d); return true;
    default: return false;
  }
}
bool to_float(const Value& v, float* out) {
  switch (v.kind) {
    case Value::Kind::Bool: *out = v.b ? 1.0f : 0.0f; return true;
    case Value::Kind::Int: *out = static_cast<float>(v.i); return true;
    case Value::Kind::Uint: *out = static_cast<float>(v.u); return true;
    case Value::Kind::Float: *out = static_cast<float>(v.d); return true;
    default: return false;
  }
}

// Builds a record from the values of the known keys; false when a present
// value has the wrong type.
bool build_record(const Values& v, Metadata* r) {
  *r = Metadata{};
  r->type = DocumentType::Journal;
  if (v[kId].kind != Value::Kind::Absent && !to_u64(v[kId], &r->id)) return false;
  if (const Value& t = v[kType]; t.kind != Value::Kind::Absent) {
    int64_t n = 0;
    if (!to_i64(t, &n)) return false;
    r->type = static_cast<DocumentType>(static_cast<uint8_t>(static_cast<uint64_t>(n) & 0xFF));
  }
  const std::pair<Key, std::string*> texts[] = {{kDate, &r->date},
                                                {kSourceFile, &r->source_file},
                                                {kAsset, &r->asset},
                                                {kBias, &r->bias},
                                                {kContentHash, &r->content_hash}};
  for (const auto& [key, field] : texts) {
    const Value& s = v[key];
    if (s.kind == Value::Kind::Absent) continue;
    if (s.kind != Value::Kind::String) return false;
    field->assign(s.s);
  }
  // The keys of the figures, in the order market_figures gives them.
  constexpr Key kFigureKeys[] = {kGoldPrice, kSilverPrice, kGsr, kDxy, kVix, kYield10y};
  const auto figures = market_figures(*r);
  for (size_t i = 0; i < figures.size(); ++i) {
    const Value& value = v[kFigureKeys[i]];
    if (value.kind == Value::Kind::Absent) continue;
    float f = 0.0f;
    if (!to_float(value, &f)) return false;
    *figures[i] = f;
  }
  if (v[kCreatedAt].kind != Value::Kind::Absent && !to_i64(v[kCreatedAt], &r->created_at)) {
    return false;
  }
  if (v[kUpdatedAt].kind != Value::Kind::Absent && !to_i64(v[kUpdatedAt], &r->updated_at)) {
    return false;
  }
  return true;
}

// A reader for the lines this store writes: flat objects of strings without
// escapes, numbers and literals. It accepts only text that is valid JSON and
// types every value as the JSON library does; on anything else it gives up
// and the line goes to the full parser, so both readers agree on every line.
class FastLineReader {
 public:
  enum class Outcome { Parsed, NotAnObject, GiveUp };

  FastLineReader(std::string_view line, Values* values)
      : p_(line.data()), end_(line.data() + line.size()), values_(values) {}

  Outcome read() {
    skip_ws();
    if (p_ == end_) return Outcome::GiveUp;
    if (*p_ != '{') {
      // A byte-order mark may precede an object; any other start is not one.
      return static_cast<unsigned char>(*p_) == 0xEF ? Outcome::GiveUp : Outcome::NotAnObject;
    }
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return finish();
    }
    while (true) {
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !read_string(&key)) return Outcome::GiveUp;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return Outcome::GiveUp;
      ++p_;
      skip_ws();
      Value value;
      if (!read_value(&value)) return Outcome::GiveUp;
      const int index = key_index(key);
      if (index != kUnknownKey) (*values_)[index] = value;  // the last duplicate wins
      skip_ws();
      if (p_ == end_) return Outcome::GiveUp;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ != '}') return Outcome::GiveUp;
      ++p_;
      return finish();
    }
  }

 private:
  Outcome finish() {
    skip_ws();
    return p_ == end_ ? Outcome::Parsed : Outcome::GiveUp;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }

  static bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

  // p_ at the opening quote. No escapes; control bytes and ill-formed UTF-8
  // give up.
  bool read_string(std::string_view* out) {
    const char* start = ++p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *out = std::string_view(start, p_ - start);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!skip_utf8(c)) return false;
    }
    return false;
  }

  // One well-formed multi-byte UTF-8 sequence starting with lead byte c.
  bool skip_utf8(unsigned char c) {
    auto byte = [&](ptrdiff_t i) {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : static_cast<unsigned char>(0);
    };
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(c, 0xC2, 0xDF)) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (in(c, 0xF1, 0xF3)) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return false;
    }
    if (!in(byte(1), lo, hi)) return false;
    for (int i = 2; i < len; ++i) {
      if (!in(byte(i), 0x80, 0xBF)) return false;
    }
    p_ += len;
    return true;
  }

  bool read_literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool read_value(Value* v) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        v->kind = Value::Kind::String;
        return read_string(&v->s);
      case 't':
        v->kind = Value::Kind::Bool, v->b = true;
        return read_literal("true");
      case 'f':
        v->kind = Value::Kind::Bool, v->b = false;
        return read_literal("false");
      case 'n':
        v->kind = Value::Kind::Other;
        return read_literal("null");
      default:
        return read_number(v);
    }
  }

  // JSON number grammar; integers become Int (negative) or Uint as the JSON
  // library types them, everything with a fraction or exponent a double.
  bool read_number(Value* v) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == exp) return false;
      integral = false;
    }
    if (integral) {
      const char* digits = start + (negative ? 1 : 0);
      uint64_t magnitude = 0;
      const auto res = std::from_chars(digits, int_end, magnitude);
      if (res.ec != std::errc() || res.ptr != int_end) return false;  // too large: full parser
      if (!negative) {
        v->kind = Value::Kind::Uint, v->u = magnitude;
        return true;
      }
      if (magnitude > 9223372036854775808ull) return false;
      v->kind = Value::Kind::Int;
      v->i = static_cast<int64_t>(0 - magnitude);
      return true;
    }
    double d = 0.0;
    const auto res = std::from_chars(start, p_, d);
    if (res.ec != std::errc() || res.ptr != p_) return false;  // out of range: full parser
    v->kind = Value::Kind::Float, v->d = d;
    return true;
  }

  const char* p_;
  const char* end_;
  Values* values_;
};

// The full JSON parser, for every line the fast reader gives up on.
bool read_line_slow(std::string_view line, Metadata* record) {
  const nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  Values values;
  for (int i = 0; i < kKeyCount; ++i) {
    const auto it = j.find(kKeyNames[i]);
    if (it == j.end()) continue;
    Value& v = values[i];
    switch (it->type()) {
      case nlohmann::json::value_t::boolean:
        v.kind = Value::Kind::Bool, v.b = it->get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
        v.kind = Value::Kind::Int, v.i = it->get<int64_t>();
        break;
      case nlohmann::json::value_t::number_unsigned:
        v.kind = Value::Kind::Uint, v.u = it->get<uint64_t>();
        break;
      case nlohmann::json::value_t::number_float:
        v.kind = Value::Kind::Float, v.d = it->get<double>();
        break;
      case nlohmann::json::value_t::string:
        v.kind = Value::Kind::String, v.s = it->get_ref<const std::string&>();
        break;
      default:
        v.kind = Value::Kind::Other;
        break;
    }
  }
  return build_record(values, record);
}

// False for a line that is skipped.
bool read_line(std::string_view line, Metadata* record) {
  Values values;
  switch (FastLineReader(line, &values).read()) {
    case FastLineReader::Outcome::Parsed:
      return build_record(values, record);
    case FastLineReader::Outcome::NotAnObject:
      return false;
    case FastLineReader::Outcome::GiveUp:
      break;
  }
  return read_line_slow(line, record);
}


}  // namespace

void append_metadata_line(std::string& out, const Metadata& record) { append_line(out, record); }

bool parse_metadata_line(std::string_view line, Metadata* record) { return read_line(line, record); }

}  // namespace vdb
