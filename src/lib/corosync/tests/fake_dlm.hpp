// An in-process stand-in for libdlm behind Dlm::Api: lockspaces by name, handles, locks with
// the DLM's mode compatibility (a request without LKF_NOQUEUE waits until it is compatible),
// a record of every call, and knobs to make the next call of a function fail, leave a block
// status, or hold until the test lets it go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corosync/dlm_api.hpp"

namespace Dlm::test {

class Fake_dlm : public Api {
public:
    // What the next call of a function gives instead of its own answer: a return value (a
    // null handle for handle calls when ret is -1) with errno, or, for lockx, a block status.
    struct Override {
        int ret = -1;
        int err = 0;
        std::optional<int> sb_status;
    };
    // How a refused LKF_NOQUEUE request is reported.
    enum class Refusal { status_eagain, errno_eagain };

    void add_lockspace(const std::string& name);
    bool has_lockspace(const std::string& name) const;
    void fail_next(const std::string& call, Override o);
    void set_refusal(Refusal r);
    // The next call of `call` blocks until release_held(); held() tells when it has started.
    void hold_next(const std::string& call);
    void wait_held();
    void release_held();

    std::vector<std::string> calls() const;
    void clear_calls();
    int open_handles() const;
    int held_locks() const;
    // The mode held by the lock of this id, if any.
    std::optional<uint32_t> mode_of(uint32_t lkid) const;
    // Waits (bounded) until no handle is open and no lock held; false if that never happened.
    bool wait_all_released();

    Handle create_lockspace(const char* name, mode_t mode) override;
    Handle open_lockspace(const char* name) override;
    int ls_pthread_init(Handle ls) override;
    int release_lockspace(const char* name, Handle ls, int force) override;
    int close_lockspace(Handle ls) override;
    int ls_lockx(Handle ls, uint32_t mode, Lksb* lksb, uint32_t flags, const void* name,
                 unsigned int namelen, uint64_t* timeout) override;
    int ls_unlock_wait(Handle ls, uint32_t lkid, uint32_t flags, Lksb* lksb) override;

private:
    struct Lock {
        std::string lockspace, resource;
        uint32_t mode;
    };
    struct Open {
        std::string lockspace;
        bool open = true;
    };
    std::optional<Override> take(const std::string& call);
    void record(std::string line);
    void maybe_hold(std::unique_lock<std::mutex>& lock, const std::string& call);
    Open* handle(Handle h);
    bool compatible(const std::string& ls, const std::string& res, uint32_t mode,
                    uint32_t except) const;

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::set<std::string> lockspaces_;
    std::deque<Open> handles_;
    std::map<uint32_t, Lock> locks_;
    uint32_t next_lkid_ = 1;
    std::map<std::string, std::deque<Override>> overrides_;
    Refusal refusal_ = Refusal::status_eagain;
    std::vector<std::string> calls_;
    std::optional<std::string> hold_;
    bool holding_ = false, released_ = false;
};

} // namespace Dlm::test
