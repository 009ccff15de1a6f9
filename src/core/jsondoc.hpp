// A JSON text read into a compact document, for hot paths that only pick a
// few members out of large messages.
//
// It accepts exactly what the interpreter's json.loads accepts on the common
// road (including NaN, Infinity and -Infinity) and refuses everything it is
// not sure to read the same way: integers beyond 64 bits, numbers whose
// conversion over- or underflows, lone surrogate escapes, control characters
// in strings, nesting deeper than kMaxDepth. A refused text is then read by
// json.loads, which also words the errors; so parse() answering false never
// means the text is invalid, only that this reader does not take it.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace talvex::core::jsondoc {

enum class Kind : uint8_t { Null, False, True, Int, Float, String, Array, Object };

struct Str {
    uint32_t offset = 0, length = 0;
    bool ascii = true;
    bool in_text = false;  // bytes of the text itself (no escapes), else of the decoded store
};

struct Node {
    Kind kind = Kind::Null;
    int64_t i = 0;
    double d = 0.0;
    Str s;                              // String
    uint32_t begin = 0, count = 0;      // Array: items[begin..]; Object: members[begin..]
};

struct Member {
    Str key;
    uint32_t value;
};

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr int kMaxDepth = 200;

class Doc {
  public:
    // Read `text`; false when this reader does not take it (see above).
    bool parse(std::string_view text) {
        nodes_.clear();
        items_.clear();
        members_.clear();
        strings_.clear();
        text_ = text;
        pos_ = 0;
        skip_ws();
        if (!value(0, root_)) return false;
        skip_ws();
        return pos_ == text_.size();
    }

    uint32_t root() const { return root_; }
    const Node &node(uint32_t i) const { return nodes_[i]; }
    std::string_view str(const Str &s) const {
        return s.in_text ? text_.substr(s.offset, s.length) : std::string_view(strings_).substr(s.offset, s.length);
    }
    const Member &member_at(const Node &object, uint32_t k) const { return members_[object.begin + k]; }

    // The value of `key` in an object (the last one when a key repeats, as a
    // dict built from the text keeps it); kNone when absent.
    uint32_t find(const Node &object, std::string_view key) const {
        for (uint32_t k = object.count; k-- > 0;) {
            const Member &m = members_[object.begin + k];
            if (str(m.key) == key) return m.value;
        }
        return kNone;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    uint32_t root_ = kNone;
    std::vector<Node> nodes_;
    std::vector<uint32_t> items_;
    std::vector<Member> members_;
    std::string strings_;
    std::vector<uint32_t> item_stack_;
    std::vector<Member> member_stack_;

    void skip_ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    uint32_t add(Node n) {
        nodes_.push_back(n);
        return (uint32_t)(nodes_.size() - 1);
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool u4(uint32_t &out) {
        if (pos_ + 4 > text_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex(text_[pos_ + k]);
            if (h < 0) return false;
            out = out * 16 + (uint32_t)h;
        }
        pos_ += 4;
        return true;
    }

    void put_utf8(uint32_t cp) {
        if (cp < 0x80) {
            strings_.push_back((char)cp);
        } else if (cp < 0x800) {
            strings_.push_back((char)(0xC0 | (cp >> 6)));
            strings_.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            strings_.push_back((char)(0xE0 | (cp >> 12)));
            strings_.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            strings_.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            strings_.push_back((char)(0xF0 | (cp >> 18)));
            strings_.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            strings_.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            strings_.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }

    // The end of a run of plain characters (no quote, backslash or control
    // character) starting at `from`; clears `ascii` when it meets a non-ASCII byte.
    size_t plain_run(size_t from, bool &ascii) const {
        size_t run = from;
        while (run < text_.size()) {
            unsigned char c = (unsigned char)text_[run];
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c >= 0x80) ascii = false;
            ++run;
        }
        return run;
    }

    // A string after its opening quote.
    bool string(Str &out) {
        out.ascii = true;
        // The common case: no escapes, the bytes are used where they are.
        size_t first = plain_run(pos_, out.ascii);
        if (first < text_.size() && text_[first] == '"' && first <= std::numeric_limits<uint32_t>::max()) {
            out.in_text = true;
            out.offset = (uint32_t)pos_;
            out.length = (uint32_t)(first - pos_);
            pos_ = first + 1;
            return true;
        }
        out.in_text = false;
        out.offset = (uint32_t)strings_.size();
        while (true) {
            size_t run = plain_run(pos_, out.ascii);
            strings_.append(text_.substr(pos_, run - pos_));
            pos_ = run;
            if (pos_ >= text_.size()) return false;
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c != '\\') return false;  // a control character
            if (++pos_ >= text_.size()) return false;
            char e = text_[pos_++];
            switch (e) {
                case '"': strings_.push_back('"'); break;
                case '\\': strings_.push_back('\\'); break;
                case '/': strings_.push_back('/'); break;
                case 'b': strings_.push_back('\b'); break;
                case 'f': strings_.push_back('\f'); break;
                case 'n': strings_.push_back('\n'); break;
                case 'r': strings_.push_back('\r'); break;
                case 't': strings_.push_back('\t'); break;
                case 'u': {
                    uint32_t cp;
                    if (!u4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low;
                        if (!literal("\\u") || !u4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;  // a lone surrogate: left to the interpreter
                    }
                    if (cp >= 0x80) out.ascii = false;
                    put_utf8(cp);
                    break;
                }
                default: return false;
            }
        }
        size_t length = strings_.size() - out.offset;
        if (length > std::numeric_limits<uint32_t>::max()) return false;
        out.length = (uint32_t)length;
        return true;
    }

    bool number(uint32_t &out) {
        size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (literal("Infinity")) {
            Node n;
            n.kind = Kind::Float;
            n.d = text_[start] == '-' ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity();
            out = add(n);
            return true;
        }
        auto digit = [&](size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
        if (!digit(pos_)) return false;
        if (text_[pos_] == '0')
            ++pos_;
        else
            while (digit(pos_)) ++pos_;
        bool is_float = false;
        if (pos_ < text_.size() && text_[pos_] == '.' && digit(pos_ + 1)) {
            is_float = true;
            ++pos_;
            while (digit(pos_)) ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            size_t p = pos_ + 1;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
            if (digit(p)) {
                is_float = true;
                pos_ = p;
                while (digit(pos_)) ++pos_;
            }
        }
        const char *first = text_.data() + start, *last = text_.data() + pos_;
        Node n;
        if (is_float) {
            n.kind = Kind::Float;
            auto r = std::from_chars(first, last, n.d);
            if (r.ec != std::errc() || r.ptr != last) return false;
            if (n.d == 0.0 || !std::isfinite(n.d)) {
                // Underflow and overflow are read by the interpreter; only a written zero is taken.
                for (const char *p = first; p < last && *p != 'e' && *p != 'E'; ++p)
                    if (*p >= '1' && *p <= '9') return false;
            }
        } else {
            n.kind = Kind::Int;
            auto r = std::from_chars(first, last, n.i);
            if (r.ec != std::errc() || r.ptr != last) return false;  // beyond 64 bits
        }
        out = add(n);
        return true;
    }

    // The elements of an object or array after its opening bracket, separated
    // by commas, up to `close`; they are gathered on `stack` and moved to
    // `store` in one block, so that a node's elements are contiguous.
    template <typename T, typename Element>
    bool container(Kind kind, char close, std::vector<T> &stack, std::vector<T> &store, Element element,
                   uint32_t &out) {
        size_t mark = stack.size();
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == close) {
            ++pos_;
        } else {
            while (true) {
                skip_ws();
                if (!element()) return false;
                skip_ws();
                if (pos_ >= text_.size()) return false;
                if (text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (text_[pos_] != close) return false;
                ++pos_;
                break;
            }
        }
        Node n;
        n.kind = kind;
        n.begin = (uint32_t)store.size();
        n.count = (uint32_t)(stack.size() - mark);
        store.insert(store.end(), stack.begin() + (ptrdiff_t)mark, stack.end());
        stack.resize(mark);
        out = add(n);
        return true;
    }

    bool value(int depth, uint32_t &out) {
        if (depth > kMaxDepth || pos_ >= text_.size()) return false;
        char c = text_[pos_];
        Node n;
        switch (c) {
            case '{': {
                ++pos_;
                auto member = [&] {
                    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
                    ++pos_;
                    Member m;
                    if (!string(m.key)) return false;
                    skip_ws();
                    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
                    ++pos_;
                    skip_ws();
                    if (!value(depth + 1, m.value)) return false;
                    member_stack_.push_back(m);
                    return true;
                };
                return container(Kind::Object, '}', member_stack_, members_, member, out);
            }
            case '[': {
                ++pos_;
                auto item = [&] {
                    uint32_t v;
                    if (!value(depth + 1, v)) return false;
                    item_stack_.push_back(v);
                    return true;
                };
                return container(Kind::Array, ']', item_stack_, items_, item, out);
            }
            case '"':
                ++pos_;
                n.kind = Kind::String;
                if (!string(n.s)) return false;
                out = add(n);
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = add(n);
                return true;
            case 't':
                if (!literal("true")) return false;
                n.kind = Kind::True;
                out = add(n);
                return true;
            case 'f':
                if (!literal("false")) return false;
                n.kind = Kind::False;
                out = add(n);
                return true;
            case 'N':
                if (!literal("NaN")) return false;
                n.kind = Kind::Float;
                n.d = std::numeric_limits<double>::quiet_NaN();
                out = add(n);
                return true;
            default:
                return number(out);
        }
    }

  public:
    // Array items, for converting a whole value.
    uint32_t item_at(const Node &array, uint32_t k) const { return items_[array.begin + k]; }
};

}  // namespace talvex::core::jsondoc
