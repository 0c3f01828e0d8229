#pragma once
// Thin PCRE2 wrapper with Python re semantics for \s \d \w (UTF + UCP). Compiled once;
// matching is thread-safe (match data per call). Never std::regex.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace priceloom {

PRICELOOM_ERROR_CLASS(RegexError, InvalidValueError, "error");

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4, kVerbose = 8 };

  class Match {
   public:
    // group(0) is the whole match; an unmatched group is nullopt; a group the pattern does not
    // have throws std::out_of_range
    std::optional<std::string> group(std::size_t index) const;
    std::optional<std::string> group(std::string_view name) const;
    // group text or "" when unmatched
    std::string str(std::size_t index = 0) const;
    // byte offsets in the subject; std::string::npos for an unmatched group
    std::size_t start(std::size_t index = 0) const;
    std::size_t end(std::size_t index = 0) const;
    std::size_t size() const { return groups_.size(); }  // groups including group 0

   private:
    friend class Regex;
    std::vector<std::optional<std::string>> groups_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    std::vector<std::pair<std::string, std::size_t>> names_;
  };

  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // re.search from byte offset pos
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // re.match: anchored at pos
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // re.fullmatch
  std::optional<Match> fullmatch(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // re.finditer (empty matches advance by one character, as Python does)
  std::vector<Match> find_all(std::string_view subject) const;
  // re.finditer without keeping the matches: each goes to `fn` as it is found, and none is kept
  // (the matches of a long text, held at once, take many times the text); false from `fn` stops
  void for_each(std::string_view subject, const std::function<bool(const Match&)>& fn) const;
  // re.sub with a template: \1, \g<1>, \g<name>; count 0 = all
  std::string sub(std::string_view replacement, std::string_view subject, int count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& fn, std::string_view subject, int count = 0) const;
  // re.split (groups in the pattern are kept in the result, as Python does; an unmatched
  // group gives "" where Python gives None)
  std::vector<std::string> split(std::string_view subject, int maxsplit = 0) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
  std::optional<Match> run(std::string_view subject, std::size_t pos, unsigned options) const;
};

}  // namespace priceloom
