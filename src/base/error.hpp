#pragma once
// Errors are values. An Error carries its full message text, an optional
// distinguished kind, and the error it wraps. Kinds are identities defined
// once (ErrorKind objects); err.is(kind) walks the whole cause chain, so
// callers never branch on message text.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tandaru {

struct ErrorKind {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : m_message(std::move(message)) {}
  // An error that is the distinguished kind itself, with the kind's text.
  explicit Error(const ErrorKind& kind) : m_message(kind.text), m_kind(&kind) {}

  const std::string& message() const { return m_message; }
  const ErrorKind* kind() const { return m_kind; }
  const std::shared_ptr<const Error>& cause() const { return m_cause; }

  // True when this error or any error it wraps is of the given kind.
  bool is(const ErrorKind& kind) const;

  // A new error whose message is `text` and which keeps this one as its
  // cause ("%w"): the caller builds the full text.
  Error wrap(std::string text) const;
  // "prefix: <message>", keeping this error as the cause.
  Error context(const std::string& prefix) const;

 private:
  std::string m_message;
  const ErrorKind* m_kind = nullptr;
  std::shared_ptr<const Error> m_cause;
};

// "<op> <path>: <the system's text for err>": a failed system call on a
// file, with the errno value it left.
Error errno_error(std::string_view op, std::string_view path, int err);

// Minimal stand-in for std::unexpected, so that moving to std::expected later
// is a rename.
class Unexpected {
 public:
  explicit Unexpected(Error e) : m_error(std::move(e)) {}
  Error& error() & { return m_error; }
  Error&& error() && { return std::move(m_error); }

 private:
  Error m_error;
};

inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }
inline Unexpected fail(std::string message) { return Unexpected(Error(std::move(message))); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}           // NOLINT(google-explicit-constructor)
  Result(Unexpected u) : m_v(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT
  Result(Error e) : m_v(std::in_place_index<1>, std::move(e)) {}               // NOLINT

  bool has_value() const { return m_v.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(m_v); }
  const T& value() const& { return std::get<0>(m_v); }
  T&& value() && { return std::get<0>(std::move(m_v)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(m_v); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : m_error(std::move(u).error()), m_failed(true) {}  // NOLINT
  Result(Error e) : m_error(std::move(e)), m_failed(true) {}               // NOLINT

  bool has_value() const { return !m_failed; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return m_error; }

 private:
  Error m_error;
  bool m_failed = false;
};

using Status = Result<void>;

}  // namespace tandaru
