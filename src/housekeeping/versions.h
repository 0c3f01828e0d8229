#pragma once
// Package version texts: the published-version check applied before a version from the
// network reaches a tool result, and the ordering of package versions (release numbers,
// a/b/rc, post and dev releases, local labels).
#include <optional>
#include <string>
#include <string_view>

namespace priceloom::housekeeping {

// True for a plain published version: digits and dots, optionally followed by a pre-release
// tag (a, b, rc with a number), a ".postN" and a ".devN" ("0.8.3", "0.8.3rc1", "1.0.post2").
// Anything else (words, spaces, line breaks, a leading "v") is refused: such a text must not
// reach a message the assistant is told to copy word for word.
bool looks_like_published_version(std::string_view text);

// Orders two package versions. nullopt when either text is not a version this reads.
// Result < 0, 0 or > 0 as `a` is older than, equal to or newer than `b`.
std::optional<int> compare_package_versions(std::string_view a, std::string_view b);

}  // namespace priceloom::housekeeping
