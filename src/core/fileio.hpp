// Small POSIX file helpers that report failures as errno values, so that the
// calling module can raise the interpreter's matching OSError subclass.
// Python-free; callers release the GIL around them.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace talvex::core::fileio {

// Whether anything exists at `path` (os.path.exists: stat follows links and
// any failure counts as "does not exist").
inline bool exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

inline bool is_directory(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Write all of `data` to an open descriptor; 0 or errno.
inline int write_all(int fd, std::string_view data) {
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= (size_t)n;
    }
    return 0;
}

enum class Mode { Truncate, Append };

// Open (creating with 0666 & umask, like Python's open with "w" or "a"),
// write `data`, close. Returns 0 or the errno of the failing step.
inline int write_file(const char *path, std::string_view data, Mode mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
    int fd;
    do fd = ::open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int err = write_all(fd, data);
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

// Read a whole regular file into `out`. Returns 0 or errno (EISDIR for a
// directory, as Python's open reports it).
inline int read_file(const char *path, std::string &out) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    out.clear();
    if (st.st_size > 0) out.reserve((size_t)st.st_size);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
    }
    ::close(fd);
    return 0;
}

}  // namespace talvex::core::fileio
