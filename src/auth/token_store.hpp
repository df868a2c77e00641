#pragma once
// The token file of a profile (~/.tandaru/tokens/<profile>.json): the token
// set, its file format, and the session states read from the tokens' own exp
// claims. AuthManager's save, load, state and renewal operations over this
// file are in token_store.cpp.
#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tandaru::auth {

// "session expired": neither the access token nor the refresh token can be
// used. Recognisable through any amount of wrapping with err.is().
extern const ErrorKind kSessionExpired;

// The token set as the identity provider returns it, and as stored.
struct Token {
  std::string access_token;
  std::string refresh_token;  // stored only when not empty
  std::string token_type;
  long long expires_in = 0;  // stored only when not zero; never consulted
  std::string scope;         // stored only when not empty

  // The access token is missing or expired.
  bool access_expired() const;
  // A refresh token is present and not expired.
  bool refresh_usable() const;
};

enum class SessionState {
  kNone = 0,       // no token could be loaded
  kValid = 1,      // the access token is present and not expired
  kRenewable = 2,  // the access token is unusable, the refresh token usable
  kExpired = 3,    // neither token is usable
};

// Expiry instant of a JWT (its integer "exp" claim; payload base64url without
// padding). nullopt when the text is no such JWT or carries no exp.
std::optional<std::chrono::system_clock::time_point> jwt_expiry(const std::string& token);
// True from 30 seconds before the token's exp on; a token without a readable
// exp never expires.
bool expired(const std::string& token);
bool expired(const std::string& token, std::chrono::system_clock::time_point now);

// Token file content: two-space indentation, no trailing line feed, empty
// optional members left out.
std::string encode_token(const Token& token);
// Parses a token endpoint answer or token file; unknown members are dropped.
Result<Token> decode_token(const std::string& text);

}  // namespace tandaru::auth
