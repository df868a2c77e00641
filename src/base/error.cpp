#include "base/error.hpp"

namespace tandaru {

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->m_cause.get()) {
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

}  // namespace tandaru
