#include "hybrid/snippet.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "hybrid/text_analysis.h"

namespace vdb::hybrid {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Words that end in "." without ending a sentence, lower-cased, without it.
bool is_abbreviation(std::string_view word) {
  static const std::array<std::string_view, 24> kWords = {
      "mr", "mrs", "ms", "dr", "st", "vs", "etc", "inc", "ltd", "co", "jr", "sr",
      "no", "approx", "fig", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "oct"};
  if (word.size() == 1) return true;  // an initial: "J. Powell"
  const bool letters_and_stops = std::all_of(word.begin(), word.end(), [](char c) {
    return c == '.' || (is_alnum(c) && !is_digit(c));
  });
  if (letters_and_stops && word.find('.') != std::string_view::npos) return true;  // "U.S"
  const std::string lower = to_lower(word);
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end() || lower == "nov" ||
         lower == "dec";
}

// The offset of the first non-space byte of the line that starts at `at`,
// and whether that line opens a markdown block: a heading, list item, quote,
// table row or code fence.
bool opens_block(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at >= text.size()) return false;
  const char c = text[at];
  if (c == '#' || c == '|' || c == '>' || text.substr(at, 3) == "```") return true;
  if ((c == '-' || c == '*' || c == '+') && at + 1 < text.size() && text[at + 1] == ' ') {
    return true;
  }
  size_t i = at;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i > at && i + 1 < text.size() && (text[i] == '.' || text[i] == ')') &&
         text[i + 1] == ' ';
}

// Whether the line that starts at `at` holds only spaces.
bool blank_line(std::string_view text, size_t at) {
  while (at < text.size() && text[at] != '\n') {
    if (!is_space(text[at])) return false;
    ++at;
  }
  return true;
}

// The span trimmed of spaces and of a list item's or quote's marker.
TextSpan trimmed(std::string_view text, TextSpan s) {
  while (s.begin < s.end && is_space(text[s.begin])) ++s.begin;
  size_t marker = s.begin;
  while (marker < s.end && is_digit(text[marker])) ++marker;
  if (marker > s.begin && marker < s.end && (text[marker] == '.' || text[marker] == ')')) {
    ++marker;  // "1." or "1)"
  } else if (marker == s.begin && marker < s.end &&
             std::string_view("-*+>").find(text[marker]) != std::string_view::npos) {
    ++marker;
  } else {
    marker = s.begin;
  }
  if (marker > s.begin && marker < s.end && text[marker] == ' ') s.begin = marker + 1;
  while (s.begin < s.end && is_space(text[s.begin])) ++s.begin;
  while (s.end > s.begin && is_space(text[s.end - 1])) --s.end;
  return s;
}

size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    if (is_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

}  // namespace

std::vector<TextSpan> sentence_spans(std::string_view text) {
  std::vector<TextSpan> out;
  auto emit = [&](size_t begin, size_t end) {
    const TextSpan s = trimmed(text, {begin, end});
    const std::string_view body = text.substr(s.begin, s.end - s.begin);
    if (std::any_of(body.begin(), body.end(), is_alnum)) out.push_back(s);
  };
  size_t start = 0;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      size_t first = line_start;
      while (first < i && (text[first] == ' ' || text[first] == '\t')) ++first;
      const bool line_ends_block = first < i && (text[first] == '#' || text[first] == '|');
      if (line_ends_block || blank_line(text, i + 1) || opens_block(text, i + 1)) {
        emit(start, i);
        start = i + 1;
      }
      line_start = i + 1;
      continue;
    }
    if (c != '.' && c != '!' && c != '?') continue;
    size_t after = i + 1;
    while (after < text.size() && std::string_view("\"')]*_").find(text[after]) !=
                                      std::string_view::npos) {
      ++after;
    }
    if (after < text.size() && !is_space(text[after])) continue;  // "2,650.50", "a.b"
    size_t next = after;
    while (next < text.size() && is_space(text[next]) && text[next] != '\n') ++next;
    if (next < text.size() && is_lower(text[next])) continue;  // "p.m. the"
    if (c == '.') {
      size_t word = i;
      while (word > start && !is_space(text[word - 1])) --word;
      std::string_view before = text.substr(word, i - word);
      while (!before.empty() && !is_alnum(before.front())) before.remove_prefix(1);
      if (!before.empty() && is_abbreviation(before)) continue;
    }
    emit(start, after);
    start = after;
    i = after - 1;
  }
  emit(start, text.size());
  return out;
}

SnippetChoice choose_snippet(std::string_view text, const std::vector<TextSpan>& sentences,
                             const std::vector<float>& similarity,
                             const std::vector<std::string>& terms, const BM25Config& analysis) {
  if (sentences.empty()) return {{0, text.size()}, {0, text.size()}};
  const std::unordered_set<std::string> wanted(terms.begin(), terms.end());
  const size_t n = sentences.size();
  std::vector<float> score(n, 0.0f);
  std::vector<bool> heading(n, false);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view body = text.substr(sentences[i].begin, sentences[i].end -
                                                                      sentences[i].begin);
    heading[i] = body.front() == '#';
    if (!wanted.empty()) {
      std::unordered_set<std::string> held;
      for (std::string& t : analyze(body, analysis.min_term_length, analysis.use_stemming,
                                    analysis.case_sensitive)) {
        if (wanted.count(t) != 0) held.insert(std::move(t));
      }
      score[i] = kSnippetTermWeight * float(held.size()) / float(wanted.size());
    }
    if (i < similarity.size()) score[i] += similarity[i];
  }
  const bool all_headings = std::all_of(heading.begin(), heading.end(), [](bool h) { return h; });
  size_t best = n;
  for (size_t i = 0; i < n; ++i) {
    if (heading[i] && !all_headings) continue;
    if (best == n || score[i] > score[best]) best = i;
  }
  size_t first = best, last = best;
  auto words = [&] {
    return word_count(text.substr(sentences[first].begin,
                                  sentences[last].end - sentences[first].begin));
  };
  while (words() < kSnippetMinWords && (first > 0 || last + 1 < n)) {
    const bool take_before =
        last + 1 >= n ||
        (first > 0 && !heading[first - 1] && score[first - 1] > score[last + 1]);
    if (take_before) {
      --first;
    } else {
      ++last;
    }
  }
  SnippetChoice choice;
  choice.answer = {sentences[first].begin, sentences[last].end};
  const size_t before = first > 0 && !heading[first - 1] ? first - 1 : first;
  const size_t after = last + 1 < n ? last + 1 : last;
  choice.context = {sentences[before].begin, sentences[after].end};
  return choice;
}

}  // namespace vdb::hybrid
