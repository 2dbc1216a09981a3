// A stand-in for the kernel's lock manager, preloaded (LD_PRELOAD) into each velkard of the
// cluster tests: it defines the seven libdlm calls the daemon makes, so that they take the place
// of the system library's. A lock is an flock on a file in a folder all hosts share, so
// daemons in different namespaces exclude each other as the cluster-wide lock must; which
// lockspaces a host has joined is a marker file in a folder of that host.
//
//   VELKARD_DLM_STANDIN_SHARED  the shared folder (lock files, one per lockspace and resource)
//   VELKARD_DLM_STANDIN_HOST    this host's folder (joined-lockspace markers)
//
// Without both settings every call fails with ENOSYS, as libdlm does without a kernel DLM.
// Modes: NL holds no flock; CR and PR a shared one; CW, PW and EX an exclusive one. A request
// that cannot be granted under LKF_NOQUEUE completes with status -EAGAIN; with LKF_TIMEOUT it
// completes with -ETIMEDOUT once the time has passed.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// The threaded library's declarations, so that the definitions below are checked against them.
#ifndef _REENTRANT
#define _REENTRANT 1
#endif
extern "C" {
#include <libdlm.h>
}

namespace {

struct Lockspace {
    std::string name;
};

struct Lock {
    int fd = -1;
};

// The locks of this process by lock id; calls come from any worker thread.
struct Lock_table {
    std::mutex mutex;
    std::map<uint32_t, Lock> locks;
    uint32_t next_id = 1;
};

Lock_table& table() {
    static Lock_table t;
    return t;
}

std::string hex(const void* data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// A folder from the environment, or null (errno ENOSYS) when the stand-in is not configured.
const char* folder(const char* key) {
    const char* v = std::getenv(key);
    if (!v || !*v) {
        errno = ENOSYS;
        return nullptr;
    }
    return v;
}

bool marker_path(const char* name, std::string& out) {
    const char* host = folder("VELKARD_DLM_STANDIN_HOST");
    if (!host)
        return false;
    out = std::string(host) + "/lockspace-" + hex(name, std::strlen(name));
    return true;
}

bool flock_for(int fd, uint32_t mode, uint32_t flags, const uint64_t* timeout) {
    int op = mode == LKM_NLMODE                           ? LOCK_UN
             : (mode == LKM_CRMODE || mode == LKM_PRMODE) ? LOCK_SH
                                                          : LOCK_EX;
    if (op == LOCK_UN || (flags & LKF_NOQUEUE))
        return ::flock(fd, op | ((flags & LKF_NOQUEUE) ? LOCK_NB : 0)) == 0;
    if (!(flags & LKF_TIMEOUT) || !timeout) {
        while (::flock(fd, op) != 0)
            if (errno != EINTR)
                return false;
        return true;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout * 10);
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

extern "C" {

dlm_lshandle_t dlm_create_lockspace(const char* name, mode_t mode) {
    std::string marker;
    if (!marker_path(name, marker))
        return nullptr;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
    if (fd < 0)
        return nullptr;
    ::close(fd);
    return new Lockspace{name};
}

dlm_lshandle_t dlm_open_lockspace(const char* name) {
    std::string marker;
    if (!marker_path(name, marker))
        return nullptr;
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    return new Lockspace{name};
}

int dlm_ls_pthread_init(dlm_lshandle_t) { return 0; }

int dlm_release_lockspace(const char* name, dlm_lshandle_t ls, int) {
    std::string marker;
    if (!marker_path(name, marker))
        return -1;
    if (::unlink(marker.c_str()) != 0)
        return -1;
    delete static_cast<Lockspace*>(ls);
    return 0;
}

int dlm_close_lockspace(dlm_lshandle_t ls) {
    delete static_cast<Lockspace*>(ls);
    return 0;
}

int dlm_ls_lockx(dlm_lshandle_t lockspace, uint32_t mode, struct dlm_lksb* lksb, uint32_t flags,
                 const void* name, unsigned int namelen, uint32_t, void (*)(void*), void*,
                 void (*)(void*), uint64_t*, uint64_t* timeout) {
    if (!lockspace || !lksb) {
        errno = EINVAL;
        return -1;
    }
    auto& t = table();
    if (!(flags & LKF_CONVERT)) {
        const char* shared = folder("VELKARD_DLM_STANDIN_SHARED");
        if (!shared)
            return -1;
        const auto* ls = static_cast<Lockspace*>(lockspace);
        std::string path = std::string(shared) + "/lock-" + hex(ls->name.data(), ls->name.size()) +
                           "-" + hex(name, namelen);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        uint32_t id;
        {
            std::lock_guard lock(t.mutex);
            id = t.next_id++;
            t.locks[id] = Lock{fd};
        }
        lksb->sb_lkid = id;
        if (mode != LKM_NLMODE && !flock_for(fd, mode, flags, timeout)) {
            lksb->sb_status = errno == EWOULDBLOCK ? -EAGAIN : -errno;
            return 0;
        }
        lksb->sb_status = 0;
        return 0;
    }
    int fd;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.locks.find(lksb->sb_lkid);
        if (it == t.locks.end()) {
            errno = EINVAL;
            return -1;
        }
        fd = it->second.fd;
    }
    if (!flock_for(fd, mode, flags, timeout)) {
        lksb->sb_status = errno == EWOULDBLOCK ? -EAGAIN : -errno;
        return 0;
    }
    lksb->sb_status = 0;
    return 0;
}

int dlm_ls_unlock_wait(dlm_lshandle_t, uint32_t lkid, uint32_t, struct dlm_lksb* lksb) {
    auto& t = table();
    int fd;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.locks.find(lkid);
        if (it == t.locks.end()) {
            errno = EINVAL;
            return -1;
        }
        fd = it->second.fd;
        t.locks.erase(it);
    }
    // Closing the file's only descriptor gives its flock back.
    ::close(fd);
    if (lksb)
        lksb->sb_status = EUNLOCK;
    return 0;
}

} // extern "C"
