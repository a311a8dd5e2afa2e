/*
 * Represents an error as a chain of shared states, each with a message and optionally a kind, a
 * system code and a cause. No state at all means success. Wrapping puts a new state in front of
 * the old chain, and lookups by kind or code follow the causes, so wrapping hides neither.
 */
#include "base/error.h"

namespace trawld::base {

namespace {
// Lets message() return a reference even when there is no state to refer to.
const std::string kEmpty;
}  // namespace

Error Error::New(std::string message) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  return Error(std::move(s));
}

Error Error::Of(const ErrorKind& kind) {
  auto s = std::make_shared<State>();
  s->message = kind.text;
  // Stores the address, which Is compares. The kind must outlive the error, and two kinds with
  // equal text remain distinct.
  s->kind = &kind;
  return Error(std::move(s));
}

Error Error::System(std::string message, int code) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  s->code = code;
  return Error(std::move(s));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Wrapping a success still yields an error, with the context as its whole message.
  if (cause.ok()) return New(std::string(context));
  auto s = std::make_shared<State>();
  // The 2 is for ": ", as in "load index: not found".
  s->message.reserve(context.size() + 2 + cause.message().size());
  s->message.append(context).append(": ").append(cause.message());
  s->cause = cause.state_;
  return Error(std::move(s));
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  // The cause's text is not added to the message; it is reachable only through cause().
  s->cause = cause.state_;
  return Error(std::move(s));
}

const std::string& Error::message() const { return state_ ? state_->message : kEmpty; }

Error Error::cause() const { return state_ ? Error(state_->cause) : Error(); }

int Error::code() const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    // The outermost non-zero code wins.
    if (s->code != 0) return s->code;
  }
  return 0;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    if (s->kind == &kind) return true;
  }
  return false;
}

bool Error::HasCode(int code) const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    if (s->code == code) return true;
  }
  return false;
}

}  // namespace trawld::base
