/*
 * Implements an in-memory DLM behind Dlm::Api for tests. Every public method takes the one mutex
 * m_. Each API method first appends a formatted line to calls_, and create, open and lockx may
 * then pause in maybe_hold. Each then consumes a queued Override through take before doing its own
 * work. Handles are addresses of Open entries in a deque, which emplace_back never moves, so a
 * handle stays valid while more are opened. The single condition variable cv_ wakes hold waiters,
 * blocked lock requests and wait_all_released whenever a lock or handle goes away.
 */
#include "fake_dlm.hpp"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace Dlm::test {

namespace {
// The DLM's compatibility of two granted modes (NL, CR, CW, PR, PW, EX).
constexpr bool compat[6][6] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 0}, {1, 1, 1, 0, 0, 0},
    {1, 1, 0, 1, 0, 0}, {1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},
};
} // namespace

void Fake_dlm::add_lockspace(const std::string& name) {
    std::lock_guard l(m_);
    lockspaces_.insert(name);
}
bool Fake_dlm::has_lockspace(const std::string& name) const {
    std::lock_guard l(m_);
    return lockspaces_.count(name) > 0;
}
// Overrides queue per call name in FIFO order, so several fail_next calls for one function answer
// its successive calls one by one.
void Fake_dlm::fail_next(const std::string& call, Override o) {
    std::lock_guard l(m_);
    overrides_[call].push_back(o);
}
void Fake_dlm::set_refusal(Refusal r) {
    std::lock_guard l(m_);
    refusal_ = r;
}
// Only one hold is armed at a time, and a second hold_next replaces the first; clearing both flags
// keeps an earlier release_held from letting the new hold through.
void Fake_dlm::hold_next(const std::string& call) {
    std::lock_guard l(m_);
    hold_ = call;
    holding_ = released_ = false;
}
// Returns after at most 20 s even if the held call never arrives, and the caller cannot tell which
// of the two happened.
void Fake_dlm::wait_held() {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return holding_; });
}
void Fake_dlm::release_held() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
}
std::vector<std::string> Fake_dlm::calls() const {
    std::lock_guard l(m_);
    return calls_;
}
void Fake_dlm::clear_calls() {
    std::lock_guard l(m_);
    calls_.clear();
}
// Closed handles stay in the deque with open false, so adding the bool counts one per handle still
// open.
int Fake_dlm::open_handles() const {
    std::lock_guard l(m_);
    int n = 0;
    for (const auto& h : handles_)
        n += h.open;
    return n;
}
int Fake_dlm::held_locks() const {
    std::lock_guard l(m_);
    return static_cast<int>(locks_.size());
}
std::optional<uint32_t> Fake_dlm::mode_of(uint32_t lkid) const {
    std::lock_guard l(m_);
    auto it = locks_.find(lkid);
    if (it == locks_.end())
        return std::nullopt;
    return it->second.mode;
}
// The predicate is re-evaluated on each notify; the result is its final value, so false means 20 s
// passed with a handle open or a lock held.
bool Fake_dlm::wait_all_released() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
        for (const auto& h : handles_)
            if (h.open)
                return false;
        return locks_.empty();
    });
}

// Called with m_ already held; a queue emptied by earlier pops counts as no override.
std::optional<Fake_dlm::Override> Fake_dlm::take(const std::string& call) {
    auto it = overrides_.find(call);
    if (it == overrides_.end() || it->second.empty())
        return std::nullopt;
    auto o = it->second.front();
    it->second.pop_front();
    return o;
}
void Fake_dlm::record(std::string line) { calls_.push_back(std::move(line)); }
// hold_ is reset before waiting so only this one call blocks; cv_.wait gives up m_, letting the
// test thread call release_held and other calls proceed meanwhile.
void Fake_dlm::maybe_hold(std::unique_lock<std::mutex>& l, const std::string& call) {
    if (hold_ != call)
        return;
    hold_.reset();
    holding_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
}
// A linear search by address; a closed handle yields nullptr, so the callers report EBADF, or
// EINVAL in ls_unlock_wait.
Fake_dlm::Open* Fake_dlm::handle(Handle h) {
    for (auto& o : handles_)
        if (&o == h && o.open)
            return &o;
    return nullptr;
}
// `except` skips the lock being converted so it cannot conflict with itself; new requests pass 0,
// which no lock has because ids start at 1. Example: PR (3) against a held CW (2) reads
// compat[2][3], which is 0, so the request is incompatible.
bool Fake_dlm::compatible(const std::string& ls, const std::string& res, uint32_t mode,
                          uint32_t except) const {
    for (const auto& [id, lk] : locks_)
        if (id != except && lk.lockspace == ls && lk.resource == res && !compat[lk.mode][mode])
            return false;
    return true;
}

// The hold comes before the override, so a test can pause a call and then make it fail; creating a
// name that already exists succeeds again.
Handle Fake_dlm::create_lockspace(const char* name, mode_t mode) {
    std::unique_lock l(m_);
    record(fmt::format("create_lockspace({}, {:o})", name, mode));
    maybe_hold(l, "create_lockspace");
    if (auto o = take("create_lockspace")) {
        errno = o->err;
        return nullptr;
    }
    lockspaces_.insert(name);
    return &handles_.emplace_back(Open{name});
}
Handle Fake_dlm::open_lockspace(const char* name) {
    std::unique_lock l(m_);
    record(fmt::format("open_lockspace({})", name));
    maybe_hold(l, "open_lockspace");
    if (auto o = take("open_lockspace")) {
        errno = o->err;
        return nullptr;
    }
    // The override is consulted before existence, so it wins even for an unknown name.
    if (!lockspaces_.count(name)) {
        errno = ENOENT;
        return nullptr;
    }
    return &handles_.emplace_back(Open{name});
}
int Fake_dlm::ls_pthread_init(Handle ls) {
    std::unique_lock l(m_);
    record("ls_pthread_init");
    if (auto o = take("ls_pthread_init")) {
        errno = o->err;
        return o->ret;
    }
    // The comma expression sets errno and yields -1.
    return handle(ls) ? 0 : (errno = EBADF, -1);
}
// Without force, any lock in the named lockspace gives EBUSY; with force, all its locks are
// dropped. The name argument, not the handle's lockspace, decides what is erased.
int Fake_dlm::release_lockspace(const char* name, Handle ls, int force) {
    std::unique_lock l(m_);
    record(fmt::format("release_lockspace({}, {})", name, force));
    if (auto o = take("release_lockspace")) {
        errno = o->err;
        return o->ret;
    }
    auto* h = handle(ls);
    if (!h) {
        errno = EBADF;
        return -1;
    }
    for (const auto& [id, lk] : locks_)
        if (lk.lockspace == name && !force) {
            errno = EBUSY;
            return -1;
        }
    std::erase_if(locks_, [&](const auto& kv) { return kv.second.lockspace == name; });
    lockspaces_.erase(name);
    h->open = false;
    // Wakes wait_all_released and any ls_lockx waiting on a lock just dropped.
    cv_.notify_all();
    return 0;
}
int Fake_dlm::close_lockspace(Handle ls) {
    std::unique_lock l(m_);
    record("close_lockspace");
    // Looked up before the override so a forced failure still closes the handle.
    auto* h = handle(ls);
    if (auto o = take("close_lockspace")) {
        // The failure is reported; the handle is gone all the same.
        if (h)
            h->open = false;
        cv_.notify_all();
        errno = o->err;
        return o->ret;
    }
    if (!h) {
        errno = EBADF;
        return -1;
    }
    h->open = false;
    cv_.notify_all();
    return 0;
}
int Fake_dlm::ls_lockx(Handle ls, uint32_t mode, Lksb* lksb, uint32_t flags, const void* name,
                       unsigned int namelen, uint64_t* timeout) {
    std::unique_lock l(m_);
    // Built from namelen bytes, so the resource name need not be NUL-terminated.
    std::string res(static_cast<const char*>(name), namelen);
    record(fmt::format("ls_lockx({}, mode={}, flags={:#x}, timeout={})", res, mode, flags,
                       timeout ? std::to_string(*timeout) : "none"));
    maybe_hold(l, "ls_lockx");
    if (auto o = take("ls_lockx")) {
        // A status override returns 0 with only sb_status set: no lock is created and sb_lkid is
        // left as it was.
        if (o->sb_status) {
            lksb->sb_status = *o->sb_status;
            return 0;
        }
        errno = o->err;
        return o->ret;
    }
    auto* h = handle(ls);
    if (!h) {
        errno = EBADF;
        return -1;
    }
    // A conversion reuses the lkid already in lksb; an unknown id gives EINVAL.
    bool convert = flags & LKF_CONVERT;
    uint32_t id = convert ? lksb->sb_lkid : 0;
    if (convert && !locks_.count(id)) {
        errno = EINVAL;
        return -1;
    }
    if (!compatible(h->lockspace, res, mode, id)) {
        if (flags & LKF_NOQUEUE) {
            // refusal_ picks how a refused LKF_NOQUEUE request is reported: -1 with errno EAGAIN,
            // or 0 with EAGAIN in sb_status.
            if (refusal_ == Refusal::errno_eagain) {
                errno = EAGAIN;
                return -1;
            }
            lksb->sb_status = EAGAIN;
            return 0;
        }
        // Waits with m_ released until an unlock or release makes the request compatible; h stays
        // valid because deque entries never move.
        cv_.wait(l, [&] { return compatible(h->lockspace, res, mode, id); });
    }
    if (convert) {
        locks_[id].mode = mode;
    } else {
        // Ids increase from 1 and are never reused.
        id = next_lkid_++;
        locks_[id] = Lock{h->lockspace, res, mode};
        lksb->sb_lkid = id;
    }
    lksb->sb_status = 0;
    return 0;
}
int Fake_dlm::ls_unlock_wait(Handle ls, uint32_t lkid, uint32_t flags, Lksb* lksb) {
    std::unique_lock l(m_);
    record(fmt::format("ls_unlock_wait(lkid={}, flags={})", lkid, flags));
    // The forced failure still drops the lock and wakes waiters before reporting the error.
    if (auto o = take("ls_unlock_wait")) {
        locks_.erase(lkid);
        cv_.notify_all();
        errno = o->err;
        return o->ret;
    }
    // An unknown handle and an unknown lkid both give EINVAL.
    if (!handle(ls) || !locks_.erase(lkid)) {
        errno = EINVAL;
        return -1;
    }
    lksb->sb_status = 0;
    cv_.notify_all();
    return 0;
}

} // namespace Dlm::test
