// A lock that one process at a time holds: a file locked with flock() for as
// long as the holder keeps it, holding the holder's process id so that a
// refused process can name it. The operating system drops the lock when the
// holder ends, however it ends (kill -9 included), so no lock outlives its
// process; the file stays, with the last holder's id in it.
// Python-free; no call waits for the lock.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "core/fileio.hpp"

namespace talvex::core {

class PidLock {
public:
    enum class Outcome { Taken, Held, Failed };

    PidLock() = default;
    ~PidLock() { release(); }
    PidLock(const PidLock &) = delete;
    PidLock &operator=(const PidLock &) = delete;

    // Take the lock at `path` (created when missing) for this object.
    // Taken: the file now holds `pid`. Held: another holder has it, and
    // `holder` gets the id its file holds (empty when it has not written one
    // yet). Failed: `error` is the errno of the failing step.
    Outcome try_take(const std::string &path, long long pid, std::string &holder, int &error) {
        release();
        int fd;
        do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            error = errno;
            return Outcome::Failed;
        }
        int r;
        do r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) holder = read_id(fd);
            ::close(fd);
            error = err;
            return err == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
        }
        int err = ::ftruncate(fd, 0) == 0 ? fileio::write_all(fd, std::to_string(pid) + "\n") : errno;
        if (err != 0) {
            ::close(fd);
            error = err;
            return Outcome::Failed;
        }
        fd_ = fd;
        return Outcome::Taken;
    }

    void release() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
    }

private:
    // The digits at the start of the file: the holder's process id.
    static std::string read_id(int fd) {
        char buf[32];
        ssize_t n;
        do n = ::pread(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        std::string id;
        for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) id.push_back(buf[i]);
        return id;
    }

    int fd_ = -1;
};

}  // namespace talvex::core
