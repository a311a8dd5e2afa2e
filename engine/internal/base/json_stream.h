// Reading a stream of JSON values from a file descriptor, as the service
// reads its requests: values may share a line or span several, a value may
// be of any size, and a syntax error is found as soon as the offending byte
// arrives (not at the end of input). After an error the caller may drop the
// rest of the line and go on reading.
//
// Also the two small operations the service needs on a value's raw text:
// listing the members of an object with their raw values, and writing raw
// JSON back in compact form.
//
// A JsonStreamReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace trawld::base {

class JsonStreamReader {
 public:
  // Reads from `fd` (not owned) through a buffer of `bufferBytes`; larger
  // values grow the buffer as needed.
  JsonStreamReader(int fd, size_t bufferBytes);

  enum class Status {
    Value,  // *raw holds the next value's text
    End,    // the input ended cleanly (nothing but white space remained)
    Error,  // *raw holds the syntax or read error's message
  };
  Status Next(std::string* raw);

  // After an error: drops input up to and including the next line feed
  // (or to the end of input), so that reading resumes on a fresh line. When
  // the error was a value left open on an earlier line running into an
  // object that opens a new line, that line is kept: the earlier one was the
  // broken one.
  void SkipLine();

 private:
  bool fill();  // reads more input; false at the end of input or on error

  int fd_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // bytes of buf_ that hold input
  bool eof_ = false;
  bool keepLine_ = false;  // the last error started a line worth keeping
  std::string readErr_;
};

// Calls fn(name, rawValue) for each member of the JSON object `raw` in
// order, with the member name decoded. `raw` must be valid JSON; returns
// false (calling nothing) when it is not an object.
bool ForEachMember(std::string_view raw, const std::function<void(const std::string&, std::string_view)>& fn);

// The text of a valid JSON string literal, escapes resolved (a lone
// surrogate becomes U+FFFD).
std::string UnquoteJSON(std::string_view raw);

// The kind of a valid JSON value's text: "object", "array", "string",
// "number", "bool" or "null".
std::string_view RawKind(std::string_view raw);

// `raw` (valid JSON) without insignificant white space, with '<', '>', '&',
// U+2028 and U+2029 inside strings escaped and invalid UTF-8 in strings
// written as U+FFFD; everything else as written.
std::string CompactJSON(std::string_view raw);

}  // namespace trawld::base
