// Text streams for a terminal that must not see a UTF-8 sequence cut in
// two: the Windows console shows each piece of a split character as
// U+FFFD when a stream is written in parts. WholeCharsBuf collects what a
// std::ostream writes and hands it on in pieces that end on a character
// boundary, at each line's end and at each flush. Portable text work, so
// that it is tested everywhere; InitProcess installs it on Windows when an
// output stream is a console. One thread at a time per buffer, as for any
// stream.
#pragma once

#include <cstddef>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace trawld::platform {

// How many bytes at the end of `s` start a UTF-8 sequence that `s` does not
// finish (0 to 3). Bytes that can never finish one count as finished.
size_t IncompleteUTF8Tail(std::string_view s);

class WholeCharsBuf : public std::streambuf {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit WholeCharsBuf(Sink sink) : sink_(std::move(sink)) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Hands on everything but an unfinished character at the end.
  void emit();

  static constexpr size_t kMaxPending = 1 << 16;
  Sink sink_;
  std::string pending_;
};

}  // namespace trawld::platform
