/*
 * Builds chains of errors and searches them: wrap and context put a new message in front, is
 * follows the causes back.
 */
#include "base/error.hpp"

#include <cstring>

namespace tandaru {

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->m_cause.get()) {
    // Kinds match by address, so two ErrorKind objects with equal text stay distinct.
    if (e->m_kind == &kind) return true;
  }
  return false;
}

Error Error::wrap(std::string text) const {
  Error out(std::move(text));
  out.m_cause = std::make_shared<const Error>(*this);
  return out;
}

Error Error::context(const std::string& prefix) const { return wrap(prefix + ": " + m_message); }

Error errno_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

}  // namespace tandaru
