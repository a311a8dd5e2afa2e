// The query language: ParseQuery turns one line of query text into a Query
// of name terms, filters (ext:, size:, dm:/date:/modified:, path:/in:,
// file:, folder:/dir:, case:, ww:/wholeword:) and switches. Pure functions;
// thread-safe. Times are read from the local zone (TZ is honoured).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trawld::index {

// One name term.
struct Term {
  std::string Value;      // the term text, outer double quotes removed
  bool Neg = false;       // written with a leading "!": a record must not match it
  bool Wildcard = false;  // Value contains "*" or "?"

  bool operator==(const Term&) const = default;
};

// A parsed query. A bound of -1 (or 0) means no bound; time bounds are
// half-open: MinMtime <= mtime < MaxMtime, in nanoseconds since the epoch.
struct Query {
  std::string Text;                    // the query text, surrounding white space removed
  std::vector<Term> Terms;             // name terms in text order
  std::vector<std::string> PathTerms;  // path fragments, normalized and lower-cased
  std::vector<std::string> Exts;       // wanted extensions, lower case, no dot
  std::vector<std::string> NotExts;    // excluded extensions
  int64_t MinSize = -1;                // bytes, inclusive
  int64_t MaxSize = -1;                // bytes, inclusive
  int64_t MinMtime = -1;               // inclusive
  int64_t MaxMtime = -1;               // exclusive
  bool DirsOnly = false;
  bool FilesOnly = false;
  bool Regex = false;      // Text is a regular expression; Terms are not used
  bool Case = false;       // case-sensitive matching and ordering
  bool WholeWord = false;  // terms must match whole words
  std::string Sort;        // "name", "path", "size", "mtime", "ext", or empty (name order)
  bool Desc = false;
  int64_t Offset = 0;
  int64_t Limit = 100;

  // Sets Sort and Desc when `key` is exactly one of the five sort keys;
  // otherwise changes nothing.
  void SetSort(std::string_view key, bool desc);

  bool operator==(const Query&) const = default;
};

// Parses query text, reading the current time for relative dates.
base::Result<Query> ParseQuery(std::string_view text);
// The same with `nowNanos` as the current time (for tests).
base::Result<Query> parseQueryAt(std::string_view text, int64_t nowNanos);

// A regular-expression query: Text is the expression unchanged, Regex is
// set, the bounds are -1, Offset and Limit 0, everything else empty.
Query RegexQuery(std::string_view expr);

// The query a search runs: one that carries nothing but its text is parsed,
// keeping the caller's order and paging; any other is taken as it is.
// Errors: those of ParseQuery.
base::Result<Query> ResolveQuery(const Query& q);

// What a caller asks of a search besides its text: the `query` command's
// flags and the "search" method's params.
struct SearchRequest {
  std::string text;
  bool regex = false;  // the text is a regular expression, not parsed
  int64_t limit = 0;
  int64_t offset = 0;
  std::string sort;    // replaces the parsed order only when it is a sort key
  bool desc = false;
  // Switches that can turn an option on, never off.
  bool caseSensitive = false;
  bool wholeWord = false;
  bool filesOnly = false;
  bool dirsOnly = false;
};

// The query of a request: the regular-expression query or the parsed text
// (whose parse error is returned), then the page, the order and the
// switches.
base::Result<Query> MakeQuery(const SearchRequest& req);

// A filter switch value: false for exactly "0", "no", "off" and "false"
// after trimming and lower-casing; true otherwise (the empty text too).
bool truthy(std::string_view value);

// Splits query text into tokens at blanks and tabs outside double quotes;
// quotes stay in the tokens.
std::vector<std::string> tokenize(std::string_view text);

// Unicode white space removed from both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace trawld::index
