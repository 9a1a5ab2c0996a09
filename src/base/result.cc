/*
 * Builds errors from errno values and links them into chains, where each wrapper holds its cause
 * through a shared pointer to const. Text and code queries walk that chain from the outermost
 * error inwards.
 */
#include "base/result.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace tarnwick {

Error Error::Canceled() { return Error("context canceled", ErrorCode::kCanceled); }

Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
}

Error Error::FromErrno(int err, std::string_view what) {
  ErrorCode code = ErrorCode::kUnknown;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      code = ErrorCode::kNotFound;
      break;
    case EEXIST:
    case ENOTEMPTY:
      code = ErrorCode::kAlreadyExists;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = ErrorCode::kPermissionDenied;
      break;
    case EINVAL:
      code = ErrorCode::kInvalidArgument;
      break;
    case ETIMEDOUT:
      code = ErrorCode::kDeadlineExceeded;
      break;
  }
  std::string text = std::strerror(err);
  // Lower case lets the text read on after a prefix; the cast is needed because tolower is
  // undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (what.empty()) return Error(std::move(text), code);
  return Error(std::string(what) + ": " + text, code);
}

// Copies this error but shares its deeper causes. The wrapper's own code stays kUnknown, so the
// original code is found through Is, not code().
Error Error::Wrap(std::string message) const& {
  Error wrapped(std::move(message));
  wrapped.cause_ = std::make_shared<const Error>(*this);
  return wrapped;
}

Error Error::Wrap(std::string message) && {
  Error wrapped(std::move(message));
  wrapped.cause_ = std::make_shared<const Error>(std::move(*this));
  return wrapped;
}

std::string Error::ToString() const {
  std::string text = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // Skipping empty messages avoids a doubled ": " in the text.
    if (c->message_.empty()) continue;
    if (!text.empty()) text += ": ";
    text += c->message_;
  }
  return text;
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace tarnwick
