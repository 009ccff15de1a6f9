// Secrets kept out of texts that are logged or shown: the value of every
// "token=" query parameter and any given secret are replaced by "***".
#pragma once

#include <string>

namespace talvex::core::redact {

// The value of every "token=" query parameter replaced, so that a URL can be
// logged or shown.
inline std::string token_params(std::string s) {
    size_t at = 0;
    while ((at = s.find("token=", at)) != std::string::npos) {
        size_t start = at + 6, end = start;
        while (end < s.size() && s[end] != '&' && s[end] != ' ' && s[end] != '\'' && s[end] != '"' && s[end] != '#')
            ++end;
        s.replace(start, end - start, "***");
        at = start + 3;
    }
    return s;
}

// Text with every occurrence of `secret` taken out, and token parameters too.
inline std::string without(std::string text, const std::string &secret) {
    if (secret.empty()) return token_params(std::move(text));
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
    return token_params(std::move(text));
}

}  // namespace talvex::core::redact
