#include "platform/console.h"

#include <cstring>

namespace trawld::platform {

size_t IncompleteUTF8Tail(std::string_view s) {
  // Look back over at most three continuation bytes for a lead byte.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    size_t need = 1;
    if ((b & 0xE0) == 0xC0) {
      need = 2;
    } else if ((b & 0xF0) == 0xE0) {
      need = 3;
    } else if ((b & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

WholeCharsBuf::int_type WholeCharsBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_.push_back(traits_type::to_char_type(c));
  if (pending_.back() == '\n' || pending_.size() >= kMaxPending) emit();
  return c;
}

std::streamsize WholeCharsBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  pending_.append(s, static_cast<size_t>(n));
  if (std::memchr(s, '\n', static_cast<size_t>(n)) != nullptr || pending_.size() >= kMaxPending) emit();
  return n;
}

int WholeCharsBuf::sync() {
  emit();
  return 0;
}

void WholeCharsBuf::emit() {
  const size_t n = pending_.size() - IncompleteUTF8Tail(pending_);
  if (n == 0) return;
  sink_(std::string_view(pending_.data(), n));
  pending_.erase(0, n);
}

}  // namespace trawld::platform
