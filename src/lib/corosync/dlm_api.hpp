// The libdlm calls the lock binding uses, behind one small interface: the real library for the
// daemon (real_api()), an in-process stand-in for tests. Every call blocks; callers run them on
// worker threads only. Calls report failures as libdlm does: a null handle or -1, with errno.
//
// The mode and flag values are libdlm's published ones (checked against its header where the
// real library is bound).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace Dlm {

enum class Mode : uint32_t { NL = 0, CR = 1, CW = 2, PR = 3, PW = 4, EX = 5 };

inline constexpr uint32_t LKF_NOQUEUE = 0x00000001;
inline constexpr uint32_t LKF_CONVERT = 0x00000004;
inline constexpr uint32_t LKF_VALBLK = 0x00000008;
inline constexpr uint32_t LKF_QUECVT = 0x00000010;
inline constexpr uint32_t LKF_CONVDEADLK = 0x00000040;
inline constexpr uint32_t LKF_PERSISTENT = 0x00000080;
inline constexpr uint32_t LKF_NODLCKWT = 0x00000100;
inline constexpr uint32_t LKF_NODLCKBLK = 0x00000200;
inline constexpr uint32_t LKF_EXPEDITE = 0x00000400;
inline constexpr uint32_t LKF_NOQUEUEBAST = 0x00000800;
inline constexpr uint32_t LKF_HEADQUE = 0x00001000;
inline constexpr uint32_t LKF_NOORDER = 0x00002000;
inline constexpr uint32_t LKF_ALTPR = 0x00008000;
inline constexpr uint32_t LKF_ALTCW = 0x00010000;
inline constexpr uint32_t LKF_TIMEOUT = 0x00040000;
inline constexpr uint32_t LKF_WAIT = 0x80000000;
inline constexpr uint32_t DLM_LSFL_TIMEWARN = 0x00000002;

// The status a lock request still in progress reports in its block.
inline constexpr int EINPROG = 0x10003;

// The lock status block, laid out as libdlm's struct dlm_lksb.
struct Lksb {
    int sb_status = -1;
    uint32_t sb_lkid = 0;
    char sb_flags = 0;
    char* sb_lvbptr = nullptr;
};

// libdlm's opaque lockspace handle.
using Handle = void*;

class Api {
public:
    virtual ~Api() = default;
    virtual Handle create_lockspace(const char* name, mode_t mode) = 0;
    virtual Handle open_lockspace(const char* name) = 0;
    virtual int ls_pthread_init(Handle ls) = 0;
    virtual int release_lockspace(const char* name, Handle ls, int force) = 0;
    virtual int close_lockspace(Handle ls) = 0;
    // dlm_ls_lockx without completion or blocking callbacks and without a transaction id; the
    // parent lock id is always 0. timeout: centiseconds, or null for none.
    virtual int ls_lockx(Handle ls, uint32_t mode, Lksb* lksb, uint32_t flags, const void* name,
                         unsigned int namelen, uint64_t* timeout) = 0;
    virtual int ls_unlock_wait(Handle ls, uint32_t lkid, uint32_t flags, Lksb* lksb) = 0;
};

// The system's libdlm.
std::shared_ptr<Api> real_api();

} // namespace Dlm
