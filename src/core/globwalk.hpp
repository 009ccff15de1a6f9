// Recursive glob expansion and guarded file removal on POSIX paths (bytes).
//
// The expansion follows the rules of the interpreter's own glob with
// recursion switched on: `*`, `?` and `[...]` within one component (fnmatch
// rules, case-sensitive), a `**` component for zero or more directory levels,
// names beginning with a dot passed over unless the pattern component begins
// with one, paths in directory-listing order and in the pattern's own form.
//
// Two things differ on purpose, both about symbolic links:
//   * a `**` walk lists each directory at most once (by device and inode),
//     so a link loop cannot make it run away;
//   * with a containment root (the real working directory, for relative
//     patterns) a `**` walk does not descend into directories whose real path
//     lies outside it, and `remove_file` refuses any file whose real parent
//     directory lies outside it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvex::core::globwalk {

// ------------------------------------------------------------ fnmatch

namespace detail {

// UTF-8 to code points; bytes that are not valid UTF-8 map to U+DC80..U+DCFF
// (the interpreter's surrogateescape), so every file name can be matched.
inline std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char cc = (unsigned char)s[i + k];
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (ok) {
            out.push_back(cp);
            i += n;
        } else {
            out.push_back(0xDC00 + c);
            ++i;
        }
    }
    return out;
}

struct Token {
    enum Kind { Literal, AnyChar, Star, Set, Never } kind;
    char32_t ch = 0;
    Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive

    bool matches(char32_t c) const {
        switch (kind) {
            case Literal: return c == ch;
            case AnyChar: return true;
            case Set: {
                bool in = false;
                for (auto &[lo, hi] : ranges)
                    if (lo <= c && c <= hi) {
                        in = true;
                        break;
                    }
                return in != negated;
            }
            default: return false;
        }
    }
};

// A bracket expression pat[i:j] (without the brackets), read the way fnmatch
// reads it: hyphens between two characters make ranges, reversed ranges are
// dropped, other hyphens and every other character stand for themselves.
inline Token make_set(const std::u32string &pat, size_t i, size_t j) {
    Token t{Token::Set};
    std::vector<std::u32string> chunks;
    bool has_hyphen = false;
    for (size_t k = i; k < j; ++k) has_hyphen |= pat[k] == U'-';
    if (!has_hyphen) {
        chunks.push_back(pat.substr(i, j - i));
    } else {
        size_t k = pat[i] == U'!' ? i + 2 : i + 1;
        while (true) {
            size_t found = std::u32string::npos;
            for (size_t q = k; q < j; ++q)
                if (pat[q] == U'-') {
                    found = q;
                    break;
                }
            if (found == std::u32string::npos) break;
            chunks.push_back(pat.substr(i, found - i));
            i = found + 1;
            k = found + 3;
        }
        std::u32string last = pat.substr(i, j > i ? j - i : 0);
        if (!last.empty()) chunks.push_back(last);
        else chunks.back() += U'-';
        for (size_t k2 = chunks.size() - 1; k2 > 0; --k2) {
            if (chunks[k2 - 1].back() > chunks[k2].front()) {
                chunks[k2 - 1] = chunks[k2 - 1].substr(0, chunks[k2 - 1].size() - 1) + chunks[k2].substr(1);
                chunks.erase(chunks.begin() + (long)k2);
            }
        }
    }
    std::u32string flat;
    for (auto &c : chunks) flat += c;
    if (flat.empty()) return Token{Token::Never};
    if (flat == U"!") return Token{Token::AnyChar};
    bool negated = chunks.front().front() == U'!';
    for (size_t c = 0; c < chunks.size(); ++c) {
        const auto &chunk = chunks[c];
        for (size_t p = (c == 0 && negated) ? 1 : 0; p < chunk.size(); ++p) t.ranges.push_back({chunk[p], chunk[p]});
        if (c > 0) t.ranges.push_back({chunks[c - 1].back(), chunk.front()});
    }
    t.negated = negated;
    return t;
}

inline std::vector<Token> compile(const std::u32string &pat) {
    std::vector<Token> out;
    size_t i = 0, n = pat.size();
    while (i < n) {
        char32_t c = pat[i++];
        if (c == U'*') {
            if (out.empty() || out.back().kind != Token::Star) out.push_back(Token{Token::Star});
        } else if (c == U'?') {
            out.push_back(Token{Token::AnyChar});
        } else if (c == U'[') {
            size_t j = i;
            if (j < n && pat[j] == U'!') ++j;
            if (j < n && pat[j] == U']') ++j;
            while (j < n && pat[j] != U']') ++j;
            if (j >= n) {
                out.push_back(Token{Token::Literal, U'['});
            } else {
                out.push_back(make_set(pat, i, j));
                i = j + 1;
            }
        } else {
            out.push_back(Token{Token::Literal, c});
        }
    }
    return out;
}

// Whole-name match; `*` backtracks to the most recent star only, which is
// exact when stars are the only variable-length tokens.
inline bool match(const std::vector<Token> &toks, const std::u32string &s) {
    size_t ti = 0, si = 0, star = SIZE_MAX, star_si = 0;
    while (si < s.size()) {
        if (ti < toks.size() && toks[ti].kind == Token::Star) {
            star = ti++;
            star_si = si;
        } else if (ti < toks.size() && toks[ti].matches(s[si])) {
            ++ti;
            ++si;
        } else if (star != SIZE_MAX) {
            ti = star + 1;
            si = ++star_si;
        } else {
            return false;
        }
    }
    while (ti < toks.size() && toks[ti].kind == Token::Star) ++ti;
    return ti == toks.size();
}

}  // namespace detail

// fnmatch.fnmatchcase(name, pattern) on UTF-8 (or raw) bytes.
inline bool fnmatch(std::string_view name, std::string_view pattern) {
    return detail::match(detail::compile(detail::decode(pattern)), detail::decode(name));
}

// ------------------------------------------------------------ paths

inline bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }
inline bool is_hidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

// posixpath.split
inline std::pair<std::string, std::string> split(const std::string &p) {
    size_t i = p.rfind('/');
    i = i == std::string::npos ? 0 : i + 1;
    std::string head = p.substr(0, i), tail = p.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return {head, tail};
}

// posixpath.join(a, b)
inline std::string join(const std::string &a, const std::string &b) {
    if (!b.empty() && b[0] == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

inline bool lexists(const std::string &p) {
    struct stat st;
    return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}
inline bool isdir(const std::string &p) {
    struct stat st;
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::optional<std::string> real_path(const std::string &p) {
    char *r = ::realpath(p.empty() ? "." : p.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}

// `path` (a real path) is `root` or lies below it.
inline bool within(const std::string &path, const std::string &root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// ------------------------------------------------------------ expansion

class Glob {
  public:
    // `root`: the real path outside of which a `**` walk does not go (none: anywhere).
    explicit Glob(std::optional<std::string> root = std::nullopt) : root_(std::move(root)) {}

    // The paths `pattern` reaches, in listing order and in the pattern's form.
    // Each directory is read once per call (the `**` walk and the component
    // after it share the listing), so the result reflects one consistent look.
    std::vector<std::string> expand(const std::string &pattern) {
        listings_.clear();
        std::vector<std::string> out = iglob(pattern, false);
        // A pattern starting with "**" would otherwise report its own start ("").
        if (pattern.compare(0, 2, "**") == 0 && !out.empty() && out.front().empty()) out.erase(out.begin());
        listings_.clear();
        return out;
    }

  private:
    using DirId = std::pair<dev_t, ino_t>;
    enum class Kind : unsigned char { Dir, Link, Other, Unknown };
    struct Entry {
        std::string name;
        Kind kind;
        signed char is_dir = -1;  // links followed; -1 until asked
    };
    struct Listing {
        bool ok = false;
        DirId id{};
        std::vector<Entry> entries;
    };

    std::optional<std::string> root_;
    std::unordered_map<std::string, Listing> listings_;

    // The directory's entries in listing order; not ok when it cannot be read.
    Listing &listing(const std::string &dirname) {
        auto it = listings_.find(dirname);
        if (it != listings_.end()) return it->second;
        Listing l;
        int fd = ::open(dirname.empty() ? "." : dirname.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            if (DIR *d = ::fdopendir(fd)) {
                fd = -1;  // owned by d now
                l.ok = true;
                l.id = {st.st_dev, st.st_ino};
                while (struct dirent *e = ::readdir(d)) {
                    std::string_view n(e->d_name);
                    if (n == "." || n == "..") continue;
                    Kind kind = e->d_type == DT_DIR   ? Kind::Dir
                                : e->d_type == DT_LNK ? Kind::Link
                                : e->d_type == DT_UNKNOWN ? Kind::Unknown
                                                          : Kind::Other;
                    l.entries.push_back({std::string(n), kind, (signed char)(kind == Kind::Dir     ? 1
                                                                             : kind == Kind::Other ? 0
                                                                                                   : -1)});
                }
                ::closedir(d);
            }
        }
        if (fd >= 0) ::close(fd);
        return listings_.emplace(dirname, std::move(l)).first->second;
    }

    static bool entry_is_dir(const std::string &dirname, Entry &e) {
        if (e.is_dir < 0) e.is_dir = isdir(join(dirname, e.name)) ? 1 : 0;
        return e.is_dir == 1;
    }

    std::vector<std::string> list_dir(const std::string &dirname, bool dironly) {
        std::vector<std::string> names;
        Listing &l = listing(dirname);
        for (auto &e : l.entries)
            if (!dironly || entry_is_dir(dirname, e)) names.push_back(e.name);
        return names;
    }

    static std::vector<std::string> glob0(const std::string &dirname, const std::string &basename, bool) {
        if (!basename.empty()) {
            if (lexists(join(dirname, basename))) return {basename};
        } else if (isdir(dirname)) {
            return {basename};
        }
        return {};
    }

    std::vector<std::string> glob1(const std::string &dirname, const std::string &pattern, bool dironly) {
        auto toks = detail::compile(detail::decode(pattern));
        bool hidden_ok = is_hidden(pattern);
        std::vector<std::string> out;
        for (auto &n : list_dir(dirname, dironly))
            if ((hidden_ok || !is_hidden(n)) && detail::match(toks, detail::decode(n))) out.push_back(std::move(n));
        return out;
    }

    std::vector<std::string> glob2(const std::string &dirname, bool dironly) {
        std::vector<std::string> out{""};
        std::set<DirId> seen;
        rlistdir(dirname, dironly, seen, out, "", true);
        return out;
    }

    // Lists `dirname` and everything below it (names relative to the start,
    // hidden names passed over). Each directory is walked once (a link loop
    // ends there); with a root, the start and every link are followed only
    // when their real path lies within it.
    void rlistdir(const std::string &dirname, bool dironly, std::set<DirId> &seen, std::vector<std::string> &out,
                  const std::string &prefix, bool check_root) {
        Listing &l = listing(dirname);
        if (!l.ok || !seen.insert(l.id).second) return;
        if (root_ && check_root) {
            auto rp = real_path(dirname);
            if (!rp || !within(*rp, *root_)) return;
        }
        // `l` stays valid while the map grows (node-based), but copy the
        // names we need before recursing, to be independent of that.
        std::vector<std::pair<std::string, Kind>> next;
        next.reserve(l.entries.size());
        for (auto &e : l.entries) {
            if (is_hidden(e.name)) continue;
            if (dironly && !entry_is_dir(dirname, e)) continue;
            next.emplace_back(e.name, e.kind);
        }
        for (const auto &[name, kind] : next) {
            std::string rel = prefix.empty() ? name : join(prefix, name);
            out.push_back(rel);
            if (kind == Kind::Other) continue;  // neither a directory nor a link to one
            std::string path = dirname.empty() ? name : join(dirname, name);
            bool link = kind == Kind::Link;
            if (kind == Kind::Unknown) {
                struct stat lst;
                if (::lstat(path.c_str(), &lst) != 0) continue;
                link = S_ISLNK(lst.st_mode);
            }
            rlistdir(path, dironly, seen, out, rel, link);
        }
    }

    std::vector<std::string> glob_in(int kind, const std::string &dirname, const std::string &basename,
                                     bool dironly) {
        if (kind == 0) return glob0(dirname, basename, dironly);
        if (kind == 1) return glob1(dirname, basename, dironly);
        return glob2(dirname, dironly);
    }

    std::vector<std::string> iglob(const std::string &pathname, bool dironly) {
        auto [dirname, basename] = split(pathname);
        if (!has_magic(pathname)) {
            if (!basename.empty()) {
                if (lexists(pathname)) return {pathname};
            } else if (isdir(dirname)) {
                return {pathname};
            }
            return {};
        }
        int kind = !has_magic(basename) ? 0 : basename == "**" ? 2 : 1;
        if (dirname.empty()) return glob_in(kind, "", basename, dironly);
        std::vector<std::string> dirs;
        if (dirname != pathname && has_magic(dirname)) dirs = iglob(dirname, true);
        else dirs = {dirname};
        std::vector<std::string> out;
        for (const auto &d : dirs)
            for (const auto &name : glob_in(kind, d, basename, dironly)) out.push_back(join(d, name));
        return out;
    }
};

// ------------------------------------------------------------ removal

// Deletes `path` when it is a regular file (a link to one: the link itself).
// With `root`, only when the real path of its parent directory lies within
// it. Every failure just answers false.
class Remover {
  public:
    explicit Remover(std::optional<std::string> root = std::nullopt) : root_(std::move(root)) {}
    Remover(const Remover &) = delete;
    Remover &operator=(const Remover &) = delete;
    ~Remover() { close_dir(); }

    bool remove_file(const std::string &path) {
        auto [head, tail] = split(path);
        if (tail.empty() || tail == "." || tail == "..") return false;
        int dfd = parent_fd(head.empty() ? std::string(".") : head);
        if (dfd < 0) return false;
        struct stat st;
        return ::fstatat(dfd, tail.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
               ::unlinkat(dfd, tail.c_str(), 0) == 0;
    }

  private:
    std::optional<std::string> root_;
    // The directory of the previous file stays open: matches come grouped by directory.
    std::string dir_;
    int fd_ = -1;

    void close_dir() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // An open descriptor of the real directory `dir`, or -1 (unreadable, or
    // outside the root). The descriptor pins the directory checked, so a
    // later swap of a path component cannot redirect the deletion.
    int parent_fd(const std::string &dir) {
        if (fd_ >= 0 && dir == dir_) return fd_;
        close_dir();
        dir_ = dir;
        auto real = real_path(dir);
        if (!real || (root_ && !within(*real, *root_))) return -1;
        fd_ = ::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd_;
    }
};

}  // namespace talvex::core::globwalk
