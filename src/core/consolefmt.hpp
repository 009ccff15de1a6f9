// Number and column formats of the engine's console reports, free of the
// interpreter. Each matches the Python format spec named beside it, character
// for character: fixed-point rounding is correct rounding of the value as
// stored (ties to even), non-finite values print as Python prints them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvex::core::consolefmt {

namespace detail {

inline std::string fixed_unsigned(double magnitude, int digits) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::fixed, digits);
    return std::string(buf, r.ptr);
}

inline std::string group_thousands(const std::string &digits) {
    size_t dot = digits.find('.');
    std::string whole = digits.substr(0, dot);
    std::string out;
    int count = 0;
    for (size_t i = whole.size(); i-- > 0;) {
        out.insert(out.begin(), whole[i]);
        if (++count % 3 == 0 && i > 0) out.insert(out.begin(), ',');
    }
    return dot == std::string::npos ? out : out + digits.substr(dot);
}

// format(x, "[+][,].<digits>f")
inline std::string number(double x, int digits, bool grouped, bool plus) {
    bool negative = std::signbit(x) && !std::isnan(x);
    std::string body;
    if (std::isnan(x))
        body = "nan";
    else if (std::isinf(x))
        body = "inf";
    else {
        body = fixed_unsigned(std::fabs(x), digits);
        if (grouped) body = group_thousands(body);
    }
    if (negative) return "-" + body;
    return plus ? "+" + body : body;
}

}  // namespace detail

// "{:,.0f}": 1,234,568
inline std::string grouped_whole(double x) { return detail::number(x, 0, true, false); }
// "{:+,.0f}": +2,500, +0, -1,200
inline std::string signed_grouped_whole(double x) { return detail::number(x, 0, true, true); }
// "{:,.2f}"
inline std::string grouped_fixed(double x, int digits) { return detail::number(x, digits, true, false); }
// "{:.2f}", "{:.1f}"
inline std::string fixed(double x, int digits) { return detail::number(x, digits, false, false); }
// "{:+.2f}"
inline std::string signed_fixed(double x, int digits) { return detail::number(x, digits, false, true); }

// Characters (code points) of UTF-8 text, as Python's len counts them.
inline size_t width_of(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// "{:<N}" and "{:>N}": padded with spaces to at least N characters, never cut.
inline std::string left(std::string_view s, size_t n) {
    size_t w = width_of(s);
    return std::string(s) + std::string(w < n ? n - w : 0, ' ');
}
inline std::string right(std::string_view s, size_t n) {
    size_t w = width_of(s);
    return std::string(w < n ? n - w : 0, ' ') + std::string(s);
}

// ANSI colour codes of the console reports; an unknown name has no code.
inline std::string_view colour_code(std::string_view name) {
    if (name == "green") return "\x1b[32m";
    if (name == "red") return "\x1b[31m";
    if (name == "yellow") return "\x1b[33m";
    if (name == "blue") return "\x1b[34m";
    if (name == "cyan") return "\x1b[36m";
    if (name == "reset") return "\x1b[0m";
    if (name == "bold") return "\x1b[1m";
    return "";
}

inline std::string colourise(std::string_view text, std::string_view colour, bool enabled) {
    if (!enabled) return std::string(text);
    return std::string(colour_code(colour)) + std::string(text) + std::string(colour_code("reset"));
}

// Rule lines of the reports.
inline std::string rule(char c = '-', size_t n = 70) { return std::string(n, c); }

}  // namespace talvex::core::consolefmt
