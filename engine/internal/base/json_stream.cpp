#include "base/json_stream.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fdio.h"
#include "base/utf8.h"

namespace trawld::base {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof(buf), "'\\x%02x'", static_cast<unsigned char>(c));
  return buf;
}

// A JSON syntax checker fed one byte at a time, which finds where one value
// ends. It keeps its state between calls, so a value split across reads is
// checked once, byte by byte, however large it is.
class syntaxScanner {
 public:
  enum class Step {
    More,         // the byte belongs to the value; send the next one
    Done,         // the byte completed the value
    DoneBefore,   // the value (a number) ended just before this byte
    Error,        // the byte cannot appear here; see error()
  };

  Step step(char c) {
    switch (mode_) {
      case Mode::Value:
      case Mode::ValueOrArrayEnd:
        if (isSpace(c)) return Step::More;
        if (c == ']' && mode_ == Mode::ValueOrArrayEnd) {
          stack_.pop_back();
          return valueDone();
        }
        return beginValue(c);
      case Mode::KeyOrObjectEnd:
      case Mode::Key:
        if (isSpace(c)) return Step::More;
        if (c == '}' && mode_ == Mode::KeyOrObjectEnd) {
          stack_.pop_back();
          return valueDone();
        }
        if (c == '"') {
          mode_ = Mode::String;
          key_ = true;
          return Step::More;
        }
        return fail(c, "looking for beginning of object key string");
      case Mode::Colon:
        if (isSpace(c)) return Step::More;
        if (c == ':') {
          mode_ = Mode::Value;
          return Step::More;
        }
        return fail(c, "after object key");
      case Mode::CommaOrEnd: {
        if (isSpace(c)) return Step::More;
        const bool object = stack_.back() == '{';
        if (c == ',') {
          mode_ = object ? Mode::Key : Mode::Value;
          return Step::More;
        }
        if (c == (object ? '}' : ']')) {
          stack_.pop_back();
          return valueDone();
        }
        return fail(c, object ? "after object key:value pair" : "after array element");
      }
      case Mode::String:
        if (c == '"') {
          if (key_) {
            key_ = false;
            mode_ = Mode::Colon;
            return Step::More;
          }
          return valueDone();
        }
        if (c == '\\') {
          mode_ = Mode::StringEscape;
          return Step::More;
        }
        if (static_cast<unsigned char>(c) < 0x20) return fail(c, "in string literal");
        return Step::More;
      case Mode::StringEscape:
        if (c == 'u') {
          mode_ = Mode::StringHex;
          hex_ = 0;
          return Step::More;
        }
        if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') {
          mode_ = Mode::String;
          return Step::More;
        }
        return fail(c, "in string escape code");
      case Mode::StringHex:
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (++hex_ == 4) mode_ = Mode::String;
        return Step::More;
      case Mode::Number:
        return numberStep(c);
      case Mode::Literal:
        if (c != literal_[litPos_]) {
          return fail(c, std::string("in literal ") + literal_ + " (expecting " + quoteChar(literal_[litPos_]) + ")");
        }
        if (literal_[++litPos_] == '\0') return valueDone();
        return Step::More;
    }
    return Step::More;
  }

  // Whether the input may end here: only inside a top-level number that
  // is complete.
  bool canEnd() const {
    return mode_ == Mode::Number && stack_.empty() &&
           (num_ == Num::Zero || num_ == Num::Int || num_ == Num::Frac || num_ == Num::Exp);
  }
  const std::string& error() const { return err_; }

 private:
  enum class Mode { Value, ValueOrArrayEnd, KeyOrObjectEnd, Key, Colon, CommaOrEnd, String, StringEscape, StringHex,
                    Number, Literal };
  enum class Num { Minus, Zero, Int, Dot, Frac, E, ESign, Exp };

  Step beginValue(char c) {
    switch (c) {
      case '{':
        stack_.push_back('{');
        mode_ = Mode::KeyOrObjectEnd;
        return Step::More;
      case '[':
        stack_.push_back('[');
        mode_ = Mode::ValueOrArrayEnd;
        return Step::More;
      case '"':
        mode_ = Mode::String;
        key_ = false;
        return Step::More;
      case 't':
      case 'f':
      case 'n':
        mode_ = Mode::Literal;
        literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        litPos_ = 1;
        return Step::More;
      default:
        break;
    }
    if (c == '-' || isDigit(c)) {
      mode_ = Mode::Number;
      num_ = c == '-' ? Num::Minus : c == '0' ? Num::Zero : Num::Int;
      return Step::More;
    }
    return fail(c, "looking for beginning of value");
  }

  Step numberStep(char c) {
    switch (num_) {
      case Num::Minus:
        if (c == '0') {
          num_ = Num::Zero;
        } else if (isDigit(c)) {
          num_ = Num::Int;
        } else {
          return fail(c, "in numeric literal");
        }
        return Step::More;
      case Num::Zero:
      case Num::Int:
        if (num_ == Num::Int && isDigit(c)) return Step::More;
        if (c == '.') {
          num_ = Num::Dot;
          return Step::More;
        }
        if (c == 'e' || c == 'E') {
          num_ = Num::E;
          return Step::More;
        }
        return numberEnded(c);
      case Num::Dot:
        if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
        num_ = Num::Frac;
        return Step::More;
      case Num::Frac:
        if (isDigit(c)) return Step::More;
        if (c == 'e' || c == 'E') {
          num_ = Num::E;
          return Step::More;
        }
        return numberEnded(c);
      case Num::E:
        if (c == '+' || c == '-') {
          num_ = Num::ESign;
          return Step::More;
        }
        [[fallthrough]];
      case Num::ESign:
        if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
        num_ = Num::Exp;
        return Step::More;
      case Num::Exp:
        if (isDigit(c)) return Step::More;
        return numberEnded(c);
    }
    return Step::More;
  }

  // The number ended before `c`, which the enclosing value now judges.
  Step numberEnded(char c) {
    if (stack_.empty()) return Step::DoneBefore;
    mode_ = Mode::CommaOrEnd;
    return step(c);
  }

  Step valueDone() {
    if (stack_.empty()) return Step::Done;
    mode_ = Mode::CommaOrEnd;
    return Step::More;
  }

  Step fail(char c, const std::string& where) {
    err_ = "invalid character " + quoteChar(c) + " " + where;
    return Step::Error;
  }

  Mode mode_ = Mode::Value;
  Num num_ = Num::Zero;
  std::vector<char> stack_;
  bool key_ = false;
  int hex_ = 0;
  const char* literal_ = "";
  size_t litPos_ = 0;
  std::string err_;
};

// The end of the valid JSON value starting at or after raw[i].
size_t skipValue(std::string_view raw, size_t i) {
  while (i < raw.size() && isSpace(raw[i])) ++i;
  if (i >= raw.size()) return i;
  const char c = raw[i];
  if (c == '"') {
    for (++i; i < raw.size(); ++i) {
      if (raw[i] == '\\') {
        ++i;
      } else if (raw[i] == '"') {
        return i + 1;
      }
    }
    return i;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < raw.size(); ++i) {
      const char d = raw[i];
      if (d == '"') {
        i = skipValue(raw, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return i;
  }
  while (i < raw.size() && !isSpace(raw[i]) && raw[i] != ',' && raw[i] != '}' && raw[i] != ']') ++i;
  return i;
}

uint32_t hexValue(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s) {
    v = v * 16 + static_cast<uint32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The text of the valid JSON string literal starting at raw[i] (a quote);
// *end is set past its closing quote.
std::string decodeString(std::string_view raw, size_t i, size_t* end) {
  std::string out;
  for (++i; i < raw.size() && raw[i] != '"'; ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r = hexValue(raw.substr(i + 1, 4));
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
          const char32_t lo = hexValue(raw.substr(i + 3, 4));
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (r >= 0xD800 && r < 0xE000) r = kRuneError;
        AppendRune(out, r);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
  *end = i + 1;
  return out;
}

}  // namespace

JsonStreamReader::JsonStreamReader(int fd, size_t bufferBytes) : fd_(fd), buf_(bufferBytes > 0 ? bufferBytes : 1, '\0') {}

bool JsonStreamReader::fill() {
  if (eof_) return false;
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  const long long n = ReadFD(fd_, buf_.data() + end_, buf_.size() - end_, &readErr_);
  if (n > 0) {
    end_ += static_cast<size_t>(n);
    return true;
  }
  eof_ = true;
  return false;
}

JsonStreamReader::Status JsonStreamReader::Next(std::string* raw) {
  // Skip white space before the value.
  for (;;) {
    while (start_ < end_ && isSpace(buf_[start_])) ++start_;
    if (start_ < end_) break;
    if (!fill()) {
      if (!readErr_.empty()) {
        *raw = readErr_;
        readErr_.clear();
        return Status::Error;
      }
      return Status::End;
    }
  }
  keepLine_ = false;
  syntaxScanner scan;
  size_t pos = start_;  // next byte to scan; an offset that survives compaction below
  for (;;) {
    for (; pos < end_; ++pos) {
      switch (scan.step(buf_[pos])) {
        case syntaxScanner::Step::More:
          continue;
        case syntaxScanner::Step::Done:
          raw->assign(buf_, start_, pos + 1 - start_);
          start_ = pos + 1;
          return Status::Value;
        case syntaxScanner::Step::DoneBefore:
          raw->assign(buf_, start_, pos - start_);
          start_ = pos;
          return Status::Value;
        case syntaxScanner::Step::Error: {
          *raw = scan.error();
          // A value left open on an earlier line, met by an object opening
          // a new line: the earlier line was cut short, and this line is
          // likely the next request, worth reading as it is.
          size_t lineStart = pos;
          while (lineStart > start_ && (buf_[lineStart - 1] == ' ' || buf_[lineStart - 1] == '\t')) --lineStart;
          keepLine_ = buf_[pos] == '{' && lineStart > start_ && buf_[lineStart - 1] == '\n';
          start_ = pos;  // SkipLine starts at the offending byte
          return Status::Error;
        }
      }
    }
    const size_t scanned = pos - start_;
    if (!fill()) {
      if (scan.canEnd()) {
        raw->assign(buf_, start_, end_ - start_);
        start_ = end_;
        return Status::Value;
      }
      *raw = readErr_.empty() ? "unexpected end of JSON input" : readErr_;
      readErr_.clear();
      start_ = end_;
      return Status::Error;
    }
    pos = start_ + scanned;  // fill may have moved the unread bytes to the front
  }
}

void JsonStreamReader::SkipLine() {
  if (keepLine_) {
    keepLine_ = false;
    return;
  }
  for (;;) {
    const void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_);
    if (nl != nullptr) {
      start_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      return;
    }
    start_ = end_;
    if (!fill()) return;
  }
}

bool ForEachMember(std::string_view raw, const std::function<void(const std::string&, std::string_view)>& fn) {
  size_t i = 0;
  while (i < raw.size() && isSpace(raw[i])) ++i;
  if (i >= raw.size() || raw[i] != '{') return false;
  ++i;
  for (;;) {
    while (i < raw.size() && (isSpace(raw[i]) || raw[i] == ',')) ++i;
    if (i >= raw.size() || raw[i] != '"') return true;  // '}'
    size_t after;
    const std::string name = decodeString(raw, i, &after);
    i = after;
    while (i < raw.size() && (isSpace(raw[i]) || raw[i] == ':')) ++i;
    const size_t end = skipValue(raw, i);
    fn(name, raw.substr(i, end - i));
    i = end;
  }
}

std::string UnquoteJSON(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && isSpace(raw[i])) ++i;
  if (i >= raw.size() || raw[i] != '"') return "";
  size_t end;
  return decodeString(raw, i, &end);
}

std::string_view RawKind(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && isSpace(raw[i])) ++i;
  if (i >= raw.size()) return "";
  switch (raw[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::string CompactJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (!inString) {
      if (!isSpace(c)) out.push_back(c);
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      out.append(raw.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out.append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(raw, i);
    if (r.rune == kRuneError && r.width == 1) {
      out.append("\\ufffd");
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(raw.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace trawld::base
