/*
 * Checks and orders package version texts. The check is one pattern match with a length limit and
 * shares nothing with the ordering, which turns each text into a Key and then compares two keys
 * field by field. Differences of spelling (letter case, "alpha" for "a", trailing zeros in the
 * release) are removed while the key is built, so the comparison sees normal forms. A text that
 * does not match, or a number too large for 64 bits, ends in nullopt.
 */
#include "housekeeping/versions.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/pytext.h"
#include "platform/regex.h"

namespace priceloom::housekeeping {

namespace {

const Regex& published_pattern() {
  static const Regex re(R"([0-9]+(?:\.[0-9]+)*(?:(?:a|b|rc)[0-9]+)?(?:\.post[0-9]+)?(?:\.dev[0-9]+)?)");
  return re;
}

// The grammar of package versions (epoch, release, pre, post, dev, local), case-insensitive.
const Regex& version_pattern() {
  // A post release has two spellings, each with a digit group of its own: 1.0-1 fills post_n1 and
  // 1.0.post1 fills post_n2.
  static const Regex re(
      R"(\s*v?(?:(?:(?<epoch>[0-9]+)!)?(?<release>[0-9]+(?:\.[0-9]+)*))"
      R"((?<pre>[-_\.]?(?<pre_l>alpha|a|beta|b|preview|pre|c|rc)[-_\.]?(?<pre_n>[0-9]+)?)?)"
      R"((?<post>(?:-(?<post_n1>[0-9]+))|(?:[-_\.]?(?<post_l>post|rev|r)[-_\.]?(?<post_n2>[0-9]+)?))?)"
      R"((?<dev>[-_\.]?(?<dev_l>dev)[-_\.]?(?<dev_n>[0-9]+)?)?)"
      R"()(?:\+(?<local>[a-z0-9]+(?:[-_\.][a-z0-9]+)*))?\s*)",
      Regex::kIgnoreCase);
  return re;
}

// Reads the text whole or not at all: 18446744073709551615 still fits, one more gives nullopt, and
// so does an empty text or one with a character left over.
std::optional<std::uint64_t> to_number(std::string_view digits) {
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// A part of the ordering key that may stand below or above every value.
struct Bound {
  int rank = 0;  // -1 below everything, 0 a value, 1 above everything
  std::string label;
  std::uint64_t number = 0;
  // Label and number count only when both ranks are 0. Plain text order is enough for pre-release
  // labels because parse reduces them to a, b and rc, which already sort that way.
  int compare(const Bound& o) const {
    if (rank != o.rank) return rank < o.rank ? -1 : 1;
    if (rank != 0) return 0;
    if (label != o.label) return label < o.label ? -1 : 1;
    if (number != o.number) return number < o.number ? -1 : 1;
    return 0;
  }
};

struct LocalPart {
  bool numeric = false;
  std::uint64_t number = 0;
  std::string text;
  int compare(const LocalPart& o) const {
    // numbers sort above words
    if (numeric != o.numeric) return numeric ? 1 : -1;
    if (numeric) return number == o.number ? 0 : (number < o.number ? -1 : 1);
    return text == o.text ? 0 : (text < o.text ? -1 : 1);
  }
};

struct Key {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> release;
  Bound pre, post, dev;
  std::optional<std::vector<LocalPart>> local;
};

std::optional<Key> parse(std::string_view text) {
  auto m = version_pattern().fullmatch(text);
  if (!m) return std::nullopt;
  Key key;
  if (auto e = m->group("epoch")) {
    auto n = to_number(*e);
    if (!n) return std::nullopt;
    key.epoch = *n;
  }
  // Trailing zeros are cut off after the loop, so 1.0.0 and 1 both give {1}, and 0.0 gives an
  // empty list.
  for (const auto& part : pytext::split(*m->group("release"), ".")) {
    auto n = to_number(part);
    if (!n) return std::nullopt;
    key.release.push_back(*n);
  }
  while (!key.release.empty() && key.release.back() == 0) key.release.pop_back();

  const bool has_pre = m->group("pre").has_value();
  const bool has_post = m->group("post").has_value();
  const bool has_dev = m->group("dev").has_value();
  if (has_pre) {
    std::string l = pytext::lower(*m->group("pre_l"));
    if (l == "alpha") l = "a";
    else if (l == "beta") l = "b";
    else if (l == "c" || l == "pre" || l == "preview") l = "rc";
    // A tag without a number counts as 0, so 1.0a equals 1.0a0.
    auto n = to_number(m->group("pre_n").value_or("0"));
    if (!n) return std::nullopt;
    key.pre = {0, l, *n};
  } else if (!has_post && has_dev) {
    key.pre.rank = -1;  // 1.0.dev0 sorts before 1.0a0
  } else {
    // Without a pre-release tag the version ranks above every tag: 1.0rc1 is older than 1.0 and
    // also older than 1.0.post1.dev0.
    key.pre.rank = 1;
  }
  if (has_post) {
    auto digits = m->group("post_n1") ? m->group("post_n1") : m->group("post_n2");
    auto n = to_number(digits.value_or("0"));
    if (!n) return std::nullopt;
    key.post = {0, "", *n};
  } else {
    // No post release ranks lowest, so 1.0 is older than 1.0.post0.
    key.post.rank = -1;
  }
  if (has_dev) {
    auto n = to_number(m->group("dev_n").value_or("0"));
    if (!n) return std::nullopt;
    key.dev = {0, "", *n};
  } else {
    // No dev tag ranks highest, so 1.0a1.dev3 is older than 1.0a1.
    key.dev.rank = 1;
  }
  if (auto local = m->group("local")) {
    std::vector<LocalPart> parts;
    std::string piece;
    // Ends one piece of the label. Digits alone become a number, so +9 is older than +10; other
    // pieces are kept as lower-case text.
    auto flush = [&]() -> bool {
      LocalPart p;
      if (!piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos) {
        auto n = to_number(piece);
        if (!n) return false;
        p.numeric = true;
        p.number = *n;
      } else {
        p.text = pytext::lower(piece);
      }
      parts.push_back(std::move(p));
      piece.clear();
      return true;
    };
    for (char c : *local) {
      if (c == '.' || c == '-' || c == '_') {
        if (!flush()) return std::nullopt;
      } else {
        piece += c;
      }
    }
    // The last piece has no separator after it, so it is ended here.
    if (!flush()) return std::nullopt;
    key.local = std::move(parts);
  }
  return key;
}

int compare_keys(const Key& a, const Key& b) {
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  const std::size_t n = std::min(a.release.size(), b.release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.release[i] != b.release[i]) return a.release[i] < b.release[i] ? -1 : 1;
  }
  // With the shared parts equal, the longer release is newer: 1.2.1 over 1.2. This relies on parse
  // cutting trailing zeros, so the extra parts end in a nonzero one.
  if (a.release.size() != b.release.size()) return a.release.size() < b.release.size() ? -1 : 1;
  if (int c = a.pre.compare(b.pre)) return c;
  if (int c = a.post.compare(b.post)) return c;
  if (int c = a.dev.compare(b.dev)) return c;
  // no local label sorts below any local label
  if (!a.local || !b.local) return a.local.has_value() == b.local.has_value() ? 0 : (a.local ? 1 : -1);
  const std::size_t m = std::min(a.local->size(), b.local->size());
  for (std::size_t i = 0; i < m; ++i) {
    if (int c = (*a.local)[i].compare((*b.local)[i])) return c;
  }
  if (a.local->size() != b.local->size()) return a.local->size() < b.local->size() ? -1 : 1;
  return 0;
}

}  // namespace

bool looks_like_published_version(std::string_view text) {
  return text.size() <= 40 && published_pattern().fullmatch(text).has_value();
}

std::optional<int> compare_package_versions(std::string_view a, std::string_view b) {
  auto ka = parse(a);
  auto kb = parse(b);
  if (!ka || !kb) return std::nullopt;
  return compare_keys(*ka, *kb);
}

}  // namespace priceloom::housekeeping
