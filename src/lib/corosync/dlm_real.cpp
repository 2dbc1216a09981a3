// The binding's calls on the system's libdlm.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "corosync/dlm_api.hpp"

// Our values, taken before libdlm's header defines the same names as macros.
namespace {
// These values are copied here before libdlm.h turns the same names into macros. int64_t holds
// both the unsigned flags (LKF_WAIT has the top bit set) and the int EINPROG without narrowing.
constexpr int64_t ours[] = {Dlm::LKF_NOQUEUE,     Dlm::LKF_CONVERT,       Dlm::LKF_VALBLK,
                            Dlm::LKF_QUECVT,      Dlm::LKF_CONVDEADLK,    Dlm::LKF_PERSISTENT,
                            Dlm::LKF_NODLCKWT,    Dlm::LKF_NODLCKBLK,     Dlm::LKF_EXPEDITE,
                            Dlm::LKF_NOQUEUEBAST, Dlm::LKF_HEADQUE,       Dlm::LKF_NOORDER,
                            Dlm::LKF_ALTPR,       Dlm::LKF_ALTCW,         Dlm::LKF_TIMEOUT,
                            Dlm::LKF_WAIT,        Dlm::DLM_LSFL_TIMEWARN, Dlm::EINPROG};
}

// The threaded library (libdlm, not libdlm_lt) declares its thread calls only under _REENTRANT.
#ifndef _REENTRANT
#define _REENTRANT 1
#endif
// The header declares C functions without extern "C".
extern "C" {
#include <libdlm.h>
}

namespace {
// Must list the names in exactly the same order as ours, because the two arrays are compared index
// by index. A new constant must be appended to both at the same position.
constexpr int64_t theirs[] = {
    LKF_NOQUEUE,  LKF_CONVERT,   LKF_VALBLK,   LKF_QUECVT,      LKF_CONVDEADLK,    LKF_PERSISTENT,
    LKF_NODLCKWT, LKF_NODLCKBLK, LKF_EXPEDITE, LKF_NOQUEUEBAST, LKF_HEADQUE,       LKF_NOORDER,
    LKF_ALTPR,    LKF_ALTCW,     LKF_TIMEOUT,  LKF_WAIT,        DLM_LSFL_TIMEWARN, EINPROG};
// Evaluated at compile time, so a differing value stops the build through the static_assert below.
constexpr bool same_values() {
    for (std::size_t i = 0; i < sizeof ours / sizeof ours[0]; ++i)
        if (ours[i] != theirs[i])
            return false;
    return true;
}
static_assert(same_values(), "flag values differ from libdlm's header");
} // namespace

namespace Dlm {

// Real hands Lksb* to libdlm through reinterpret_cast. That relies on this matching size and these
// matching member offsets.
static_assert(sizeof(Lksb) == sizeof(dlm_lksb));
static_assert(offsetof(Lksb, sb_status) == offsetof(dlm_lksb, sb_status));
static_assert(offsetof(Lksb, sb_lkid) == offsetof(dlm_lksb, sb_lkid));
static_assert(offsetof(Lksb, sb_flags) == offsetof(dlm_lksb, sb_flags));
static_assert(offsetof(Lksb, sb_lvbptr) == offsetof(dlm_lksb, sb_lvbptr));
// Modes reach ls_lockx as raw uint32_t, so each enum value must equal libdlm's constant.
static_assert(static_cast<uint32_t>(Mode::NL) == LKM_NLMODE &&
              static_cast<uint32_t>(Mode::CR) == LKM_CRMODE &&
              static_cast<uint32_t>(Mode::CW) == LKM_CWMODE &&
              static_cast<uint32_t>(Mode::PR) == LKM_PRMODE &&
              static_cast<uint32_t>(Mode::PW) == LKM_PWMODE &&
              static_cast<uint32_t>(Mode::EX) == LKM_EXMODE);
namespace {

class Real final : public Api {
public:
    Handle create_lockspace(const char* name, mode_t mode) override {
        return dlm_create_lockspace(name, mode);
    }
    Handle open_lockspace(const char* name) override { return dlm_open_lockspace(name); }
    int ls_pthread_init(Handle ls) override { return dlm_ls_pthread_init(ls); }
    int release_lockspace(const char* name, Handle ls, int force) override {
        return dlm_release_lockspace(name, ls, force);
    }
    int close_lockspace(Handle ls) override { return dlm_close_lockspace(ls); }
    int ls_lockx(Handle ls, uint32_t mode, Lksb* lksb, uint32_t flags, const void* name,
                 unsigned int namelen, uint64_t* timeout) override {
        // The 0 is the parent lock id. The four nulls are the completion routine, its argument,
        // the blocking routine and the transaction id, which the Api interface leaves out.
        return dlm_ls_lockx(ls, mode, reinterpret_cast<dlm_lksb*>(lksb), flags, name, namelen, 0,
                            nullptr, nullptr, nullptr, nullptr, timeout);
    }
    int ls_unlock_wait(Handle ls, uint32_t lkid, uint32_t flags, Lksb* lksb) override {
        return dlm_ls_unlock_wait(ls, lkid, flags, reinterpret_cast<dlm_lksb*>(lksb));
    }
};

} // namespace

std::shared_ptr<Api> real_api() {
    // Built once on the first call, with initialisation serialised by the language. Every caller
    // shares this one Real.
    static const auto api = std::make_shared<Real>();
    return api;
}

} // namespace Dlm
