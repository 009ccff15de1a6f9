// Secrets kept out of log lines and error texts.
//
// A URL that carries the API token as a query parameter ("...?token=abc&x=1")
// is shown as "...?token=***&x=1". Every "token=" (any case) is followed by
// its value up to the next character that ends a query value or a word in a
// text (&, #, white space, quotes, brackets, separators); that value is replaced.
#pragma once

#include <string>
#include <string_view>

namespace talvex::core::redact {

inline constexpr std::string_view kMask = "***";

inline bool ends_value(char c) {
    switch (c) {
        case '&': case '#': case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
        case '\'': case '"': case '<': case '>': case '(': case ')': case '[': case ']':
        case '{': case '}': case ',': case ';':
            return true;
        default:
            return false;
    }
}

// Whether `text` holds "token=" in any case (the cheap test before copying).
inline size_t find_token_key(std::string_view text, size_t from) {
    static constexpr std::string_view key = "token=";
    for (size_t i = from; i + key.size() <= text.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < key.size(); ++k) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
            if (c != key[k]) {
                match = false;
                break;
            }
        }
        if (match) return i;
    }
    return std::string_view::npos;
}

inline bool has_token(std::string_view text) { return find_token_key(text, 0) != std::string_view::npos; }

// `text` with every token value masked (unchanged when it holds none).
inline std::string token_values(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t at = find_token_key(text, pos);
        if (at == std::string_view::npos) break;
        size_t value = at + 6;
        size_t end = value;
        while (end < text.size() && !ends_value(text[end])) ++end;
        out.append(text.substr(pos, value - pos));
        if (end > value) out.append(kMask);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

// The value of every "token=" query parameter replaced (a URL that can be
// logged or shown).
inline std::string token_params(std::string s) { return has_token(s) ? token_values(s) : s; }

// Text with every occurrence of `secret` taken out, and token parameters too.
inline std::string without(std::string text, const std::string &secret) {
    if (!secret.empty()) {
        size_t at = 0;
        while ((at = text.find(secret, at)) != std::string::npos) {
            text.replace(at, secret.size(), kMask);
            at += kMask.size();
        }
    }
    return token_params(std::move(text));
}

}  // namespace talvex::core::redact
