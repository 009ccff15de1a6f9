// One URL path segment from a caller's text: every byte outside the unreserved
// set (letters, digits, "-", ".", "_", "~") is percent-encoded, so a "/", "?"
// or "#" inside a symbol cannot move a request to another path or into the
// query. Real tickers pass unchanged. "." and ".." stay as they are (HTTP
// clients turn "%2E" back into "."), so callers refuse them with
// `is_dot_segment`. Python-free.
#pragma once

#include <string>
#include <string_view>

namespace talvex::core::urlpath {

inline bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

inline std::string encode_segment(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size());
    for (unsigned char c : utf8) {
        if (unreserved(c)) {
            out.push_back((char)c);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A segment that names the current or the parent path, not a resource.
inline bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

}  // namespace talvex::core::urlpath
