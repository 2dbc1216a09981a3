// The lock binding over the in-process stand-in: call sequences and flags, result checks,
// releases on failure and on cancellation, and the real libdlm's failure on a host without a DLM.
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "async/timeout.hpp"
#include "corosync/dlm.hpp"
#include "fake_dlm.hpp"
#include "loop.hpp"

namespace {

using boost::asio::awaitable;
using Dlm::test::Fake_dlm;
using namespace std::chrono_literals;

// Each test gets a fresh Fake_dlm, a Binding over it and its own loop. The fake records every call
// as a string, so tests can compare the exact sequence and flags the binding used. loop.run drives
// an awaitable and either returns its result or rethrows what it threw.
struct DlmTest : ::testing::Test {
    std::shared_ptr<Fake_dlm> fake = std::make_shared<Fake_dlm>();
    Dlm::Binding dlm{fake};
    corosync_test::Loop loop;

    // The Unix error a run raised (code, call, argument), or fails the test.
    template <class T>
    Unixext::Unix_error unix_error_of(awaitable<T> a) {
        // Only Unix_error is caught here, so any other exception type escapes to gtest and is
        // reported as a failure of the test.
        try {
            loop.run(std::move(a));
        } catch (const Unixext::Unix_error& e) {
            return e;
        }
        // Reaching this line means the run finished without throwing. The zero-code placeholder
        // lets the caller's field checks still run, and they fail as well.
        ADD_FAILURE() << "no Unix error";
        return Unixext::Unix_error(0, "", "");
    }
};

using Calls = std::vector<std::string>;

// Join opens the lockspace first and creates it only when the open fails. Either way it closes its
// handle, so no handle is held once the call returns. After a create the recorded sequence has no
// ls_pthread_init; the create is recorded with the argument 600.
TEST_F(DlmTest, JoinOpensOrCreates) {
    fake->add_lockspace("ls");
    loop.run(dlm.join("ls"));
    EXPECT_EQ(fake->calls(), (Calls{"open_lockspace(ls)", "ls_pthread_init", "close_lockspace"}));

    // Clearing the record makes the next expectation cover only the second join.
    fake->clear_calls();
    loop.run(dlm.join("new"));
    EXPECT_EQ(fake->calls(),
              (Calls{"open_lockspace(new)", "create_lockspace(new, 600)", "close_lockspace"}));
    EXPECT_TRUE(fake->has_lockspace("new"));
    EXPECT_EQ(fake->open_handles(), 0);

    // The error names the libdlm function with its dlm_ prefix and carries the lockspace name as
    // its argument.
    fake->fail_next("create_lockspace", {.ret = -1, .err = EPERM});
    auto e = unix_error_of(dlm.join("other"));
    EXPECT_EQ(e.code(), EPERM);
    EXPECT_EQ(e.call(), "dlm_create_lockspace");
    EXPECT_EQ(e.arg(), "other");
}

// Leave never creates a lockspace, so a missing name comes back as the open's own ENOENT.
TEST_F(DlmTest, Leave) {
    auto e = unix_error_of(dlm.leave("missing"));
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.call(), "dlm_open_lockspace");
    EXPECT_EQ(e.arg(), "missing");

    fake->add_lockspace("ls");
    fake->clear_calls();
    // The true passed to leave shows up as the 1 in the recorded release call.
    loop.run(dlm.leave("ls", true));
    EXPECT_EQ(fake->calls(),
              (Calls{"open_lockspace(ls)", "ls_pthread_init", "release_lockspace(ls, 1)"}));
    EXPECT_FALSE(fake->has_lockspace("ls"));
    // A successful release leaves no open handle behind, even though no close_lockspace call is
    // recorded.
    EXPECT_EQ(fake->open_handles(), 0);

    // A refused release leaves the handle to be closed.
    fake->add_lockspace("ls");
    fake->fail_next("release_lockspace", {.ret = -1, .err = EBUSY});
    e = unix_error_of(dlm.leave("ls"));
    EXPECT_EQ(e.code(), EBUSY);
    EXPECT_EQ(e.call(), "dlm_release_lockspace");
    EXPECT_TRUE(fake->wait_all_released());
}

// Runs an action inside with_lockspace and with_lock, and returns the mode the fake reports while
// that action holds the lock. The shared_ptr lets every copy of the action lambda write the same
// slot. The fixed 7 checks that the action's value passes back through both wrappers.
awaitable<std::optional<uint32_t>> lock_and_look(Dlm::Binding& dlm, Fake_dlm& fake,
                                                 Dlm::Lock_options opts) {
    auto held = std::make_shared<std::optional<uint32_t>>();
    auto action = [&fake, held]() -> awaitable<int> {
        // The one lock held now is ours; look at its mode.
        for (uint32_t id = 1; id < 100; ++id)
            if (auto m = fake.mode_of(id))
                *held = m;
        co_return 7;
    };
    auto in_ls = [&dlm, opts, action](Dlm::Handle ls) {
        return dlm.with_lock(ls, opts, "velkard-lock", action);
    };
    int r = co_await dlm.with_lockspace("ls", in_ls);
    EXPECT_EQ(r, 7);
    co_return *held;
}

// A lock is taken in two steps: a null-mode request with no timeout, then a conversion to the
// wanted mode. The conversion's flags reflect try_ and the timeout, and the 1.5 in the options is
// recorded as timeout=150. Lock id 1 is then unlocked before the close. Mode EX shows up as 5.
TEST_F(DlmTest, WithLockSequenceAndFlags) {
    fake->add_lockspace("ls");
    auto mode =
        loop.run(lock_and_look(dlm, *fake, {.mode = Dlm::Mode::EX, .try_ = true, .timeout = 1.5}));
    EXPECT_EQ(mode, 5u);
    EXPECT_EQ(fake->calls(),
              (Calls{"open_lockspace(ls)", "ls_pthread_init",
                     "ls_lockx(velkard-lock, mode=0, flags=0x80000400, timeout=none)",
                     "ls_lockx(velkard-lock, mode=5, flags=0x80040005, timeout=150)",
                     "ls_unlock_wait(lkid=1, flags=0)", "close_lockspace"}));

    fake->clear_calls();
    // Index 3 is the conversion, after open, pthread init and the null lock. PR shows as mode 3,
    // and without try_ or a timeout the flags differ from the EX case.
    mode = loop.run(lock_and_look(dlm, *fake, {.mode = Dlm::Mode::PR}));
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(fake->calls()[3], "ls_lockx(velkard-lock, mode=3, flags=0x80000004, timeout=none)");
    EXPECT_EQ(fake->held_locks(), 0);
    EXPECT_EQ(fake->open_handles(), 0);
}

// Same nesting as lock_and_look, for void actions. It always uses lockspace "ls" and resource
// "velkard-lock".
awaitable<void> lock_with(Dlm::Binding& dlm, Dlm::Lock_options opts,
                          std::function<awaitable<void>()> action) {
    auto in_ls = [&dlm, opts, action](Dlm::Handle ls) {
        return dlm.with_lock(ls, opts, "velkard-lock", action);
    };
    co_await dlm.with_lockspace("ls", in_ls);
}

// When the action throws, the lock must still be released and the lockspace closed, and the
// action's own exception must propagate unchanged.
TEST_F(DlmTest, ThrowingActionIsUnlockedAndItsFailureStands) {
    fake->add_lockspace("ls");
    auto boom = []() -> awaitable<void> {
        throw std::runtime_error("boom");
        // The co_return turns the lambda into a coroutine, so the throw happens when the action is
        // awaited, inside the lock, not when it is called.
        co_return;
    };
    EXPECT_THROW(loop.run(lock_with(dlm, {}, boom)), std::runtime_error);
    EXPECT_EQ(fake->held_locks(), 0);
    EXPECT_EQ(fake->open_handles(), 0);

    // Its own EAGAIN is not a refusal of the lock.
    auto again = []() -> awaitable<void> {
        // With try_, EAGAIN from the lock request becomes Lock_refused. This checks that the same
        // mapping is not applied to an EAGAIN raised by the action itself.
        throw Unixext::Unix_error(EAGAIN, "write", "x");
        co_return;
    };
    try {
        loop.run(lock_with(dlm, {.try_ = true}, again));
        ADD_FAILURE();
    } catch (const Dlm::Lock_refused&) {
        ADD_FAILURE() << "an action's failure read as a refusal";
    } catch (const Unixext::Unix_error& e) {
        EXPECT_EQ(e.call(), "write");
    }
}

TEST_F(DlmTest, TryOnAHeldResourceIsRefusedAndTheActionDoesNotRun) {
    fake->add_lockspace("ls");
    // The fake can refuse in two ways: EAGAIN in the lock status block, or EAGAIN as errno from
    // the call itself. Only the call name in the error tells the two apart.
    for (auto style : {Fake_dlm::Refusal::status_eagain, Fake_dlm::Refusal::errno_eagain}) {
        fake->set_refusal(style);
        bool inner_ran = false;
        auto inner = [&inner_ran]() -> awaitable<void> {
            inner_ran = true;
            co_return;
        };
        // Another holder: an EX lock taken through a second handle.
        auto outer = [&]() -> awaitable<void> {
            try {
                co_await lock_with(dlm, {.try_ = true}, inner);
                ADD_FAILURE() << "not refused";
            } catch (const Dlm::Lock_refused& e) {
                EXPECT_EQ(e.code(), EAGAIN);
                EXPECT_EQ(e.arg(), "velkard-lock");
                EXPECT_EQ(e.call(), style == Fake_dlm::Refusal::status_eagain
                                        ? "dlm_ls_lockx.sb_status"
                                        : "dlm_ls_lockx");
            }
        };
        // The outer action holds the resource through the first handle while the inner try runs,
        // so the inner request always meets a holder.
        loop.run(lock_with(dlm, {}, outer));
        EXPECT_FALSE(inner_ran);
        EXPECT_EQ(fake->held_locks(), 0);
        EXPECT_EQ(fake->open_handles(), 0);
    }
}

// An action that does nothing, for tests that look only at the lock path.
auto nothing = []() -> awaitable<void> { co_return; };

// Each case fails one call once, then checks the error's code, function name and argument, and
// that every handle was released. An open returning -1 with errno 0 is reported as ENOSYS. A
// positive or negative EDEADLK status gives EDEADLK under the name suffixed .sb_status.
// Lockspace-level calls carry the lockspace name as argument; lock calls carry the resource name.
TEST_F(DlmTest, ResultChecks) {
    fake->add_lockspace("ls");
    struct Case {
        const char* call;
        Fake_dlm::Override o;
        int code;
        const char* fn;
        const char* arg;
    };
    for (const auto& c : {
             Case{"open_lockspace", {.ret = -1, .err = 0}, ENOSYS, "dlm_open_lockspace", "ls"},
             Case{"open_lockspace", {.ret = -1, .err = EACCES}, EACCES, "dlm_open_lockspace", "ls"},
             Case{"ls_pthread_init", {.ret = -1, .err = EIO}, EIO, "dlm_ls_pthread_init", "ls"},
             Case{"ls_lockx", {.ret = -1, .err = EINVAL}, EINVAL, "dlm_ls_lockx", "velkard-lock"},
             Case{"ls_lockx",
                  {.sb_status = EDEADLK},
                  EDEADLK,
                  "dlm_ls_lockx.sb_status",
                  "velkard-lock"},
             Case{"ls_lockx",
                  {.sb_status = -EDEADLK},
                  EDEADLK,
                  "dlm_ls_lockx.sb_status",
                  "velkard-lock"},
         }) {
        fake->fail_next(c.call, c.o);
        auto e = unix_error_of(lock_with(dlm, {}, nothing));
        EXPECT_EQ(e.code(), c.code) << c.call;
        EXPECT_EQ(e.call(), c.fn);
        EXPECT_EQ(e.arg(), c.arg);
        EXPECT_TRUE(fake->wait_all_released()) << c.call;
    }
    // A return of 3 is neither success nor -1. It raises a plain exception carrying the raw value
    // instead of a Unix_error, and cleanup still happens.
    fake->fail_next("ls_pthread_init", {.ret = 3});
    try {
        loop.run(lock_with(dlm, {}, nothing));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unknown return value 3");
    }
    EXPECT_TRUE(fake->wait_all_released());
}

// An EINPROG status after the call returned means the request is still pending, so Still_pending
// is thrown rather than an errno error. Overrides for one call apply in the order they were
// queued. In the second pass, the first override grants the null lock and the EINPROG hits the
// conversion.
TEST_F(DlmTest, StillPendingAfterASpuriousWakeIsNotAnErrno) {
    fake->add_lockspace("ls");
    // On the null lock, then on the conversion (after a null lock granted without an id).
    for (bool on_convert : {false, true}) {
        if (on_convert)
            fake->fail_next("ls_lockx", {.ret = 0, .sb_status = 0});
        fake->fail_next("ls_lockx", {.sb_status = Dlm::EINPROG});
        EXPECT_THROW(loop.run(lock_with(dlm, {}, nothing)), Dlm::Still_pending) << on_convert;
        EXPECT_TRUE(fake->wait_all_released());
    }
}

// Failures to unlock or to close, after the action, are not reported. A successful run still
// returns its result: 5, the default mode seen during the action. A failing action still raises
// its own error, even when the close returns the unknown value 9.
TEST_F(DlmTest, CloseOrUnlockFailureKeepsTheOutcome) {
    fake->add_lockspace("ls");
    fake->fail_next("ls_unlock_wait", {.ret = -1, .err = EINVAL});
    fake->fail_next("close_lockspace", {.ret = -1, .err = EBADF});
    EXPECT_EQ(loop.run(lock_and_look(dlm, *fake, {})), 5u); // success stays success

    fake->fail_next("ls_unlock_wait", {.ret = -1, .err = EINVAL});
    fake->fail_next("close_lockspace", {.ret = 9});
    auto boom = []() -> awaitable<void> {
        throw std::logic_error("action");
        co_return;
    };
    EXPECT_THROW(loop.run(lock_with(dlm, {}, boom)), std::logic_error); // its failure stands
    EXPECT_EQ(fake->held_locks(), 0);
    EXPECT_EQ(fake->open_handles(), 0);
}

// A time limit that ends the wait while the action runs, or while the lock request itself is
// still with the DLM, still gives back the lock and the lockspace.
TEST_F(DlmTest, CancelledHoldersRelease) {
    fake->add_lockspace("ls");
    // The action sleeps for an hour, so the 20 ms limit always ends the wait while the action is
    // running.
    auto forever = []() -> awaitable<void> { co_await async::sleep(1h); };
    auto limited = [&]() { return lock_with(dlm, {}, forever); };
    EXPECT_THROW(loop.run(async::with_timeout(20ms, limited)), async::Timeout);
    // Releasing after a cancellation can finish only after the Timeout has been thrown, so the
    // loop is run until the counters reach zero.
    EXPECT_TRUE(
        loop.run_until([&] { return fake->held_locks() == 0 && fake->open_handles() == 0; }));

    // hold_next makes the next ls_lockx block inside the fake until release_held. The limit
    // therefore fires while the null-lock request is still outstanding.
    fake->hold_next("ls_lockx");
    auto limited2 = [&]() { return lock_with(dlm, {}, nothing); };
    EXPECT_THROW(loop.run(async::with_timeout(20ms, limited2)), async::Timeout);
    // This waits until the blocked request has actually reached the fake; otherwise release_held
    // could come first.
    fake->wait_held();
    fake->release_held(); // the null lock is granted after its requester gave up
    EXPECT_TRUE(
        loop.run_until([&] { return fake->held_locks() == 0 && fake->open_handles() == 0; }));
}

// This host has libdlm but no DLM in the kernel: joining fails cleanly.
TEST(DlmReal, JoinWithoutAKernelDlmFailsCleanly) {
    corosync_test::Loop loop;
    // Uses the real libdlm instead of the fake, with a lockspace name used only by this test.
    Dlm::Binding dlm(Dlm::real_api());
    try {
        loop.run(dlm.join("velkard-smoke-test"));
        // A host with a running DLM: give the lockspace back.
        loop.run(dlm.leave("velkard-smoke-test", true));
        GTEST_SKIP() << "a DLM is running here";
    } catch (const Unixext::Unix_error& e) {
        // On such a host the open fails and the failure comes from the create that follows it.
        EXPECT_EQ(e.call(), "dlm_create_lockspace") << e.what();
        EXPECT_NE(e.code(), 0);
        std::cout << "real libdlm: " << e.what() << " (" << e.code_name() << ")\n";
    }
}

} // namespace
