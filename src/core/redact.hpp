// Secrets kept out of log lines and error texts.
//
// A URL that carries the API token as a query parameter ("...?token=abc&x=1")
// is shown as "...?token=***&x=1". Every "token=" (any case) is followed by
// its value up to the next character that ends a query value or a word in a
// text (&, #, white space, quotes, brackets, separators); that value is replaced.
//
// A known secret is also taken out where no "token=" announces it (a server
// echoing it in an error, a library shortening a long line so that only the
// tail of the value is left): every run of kMinRun or more of its consecutive
// characters is masked.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// Shortest piece of a secret that is masked on its own (the whole secret
// when it is shorter).
inline constexpr size_t kMinRun = 8;
// A secret shorter than this is only masked after "token=": masking every
// occurrence of two or three letters would garble every line and hide nothing.
inline constexpr size_t kMinSecret = 4;

// Marks in `hide` every byte of `text` that lies in a run of at least
// min(kMinRun, secret length) consecutive bytes of `secret`.
inline void mark_runs(std::string_view text, std::string_view secret, std::vector<char> &hide) {
    if (secret.empty() || text.size() < std::min(kMinRun, secret.size())) return;
    size_t min_run = std::min(kMinRun, secret.size());
    // run[j]: length of the common run ending at the current text byte and secret[j]
    std::vector<size_t> run(secret.size() + 1, 0), next(secret.size() + 1, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        size_t best = 0;
        for (size_t j = 0; j < secret.size(); ++j) {
            next[j + 1] = text[i] == secret[j] ? run[j] + 1 : 0;
            best = std::max(best, next[j + 1]);
        }
        run.swap(next);
        if (best >= min_run)
            for (size_t k = i + 1 - best; k <= i; ++k) hide[k] = 1;
    }
}

// `text` with every run of each secret's characters (mark_runs) replaced by
// the mask, widened to whole UTF-8 characters, and every token parameter
// masked.
inline std::string mask(std::string_view text, const std::vector<std::string> &secrets) {
    std::vector<char> hide;
    bool any = false;
    for (const std::string &secret : secrets) {
        if (secret.size() < kMinSecret) continue;
        if (hide.empty()) hide.assign(text.size(), 0);
        mark_runs(text, secret, hide);
    }
    for (char h : hide) any = any || h;
    if (!any) return token_params(std::string(text));
    auto continuation = [&](size_t i) { return i < text.size() && (text[i] & 0xC0) == 0x80; };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (!hide[i]) {
            out.push_back(text[i++]);
            continue;
        }
        // a masked stretch begins inside a character: drop its lead bytes already copied
        while (!out.empty() && continuation(i) && (out.back() & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && continuation(i) && (out.back() & 0xC0) == 0xC0) out.pop_back();
        while (i < text.size() && (hide[i] || continuation(i))) ++i;
        out.append(kMask);
    }
    return token_params(std::move(out));
}

}  // namespace talvex::core::redact
