// The file half of Systemio against a temporary folder: atomic replacement (modes, stale and
// planted temporary files, failures leaving the old file), appends, removals, reads and the key.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/tests/loop.hpp"
#include "host/settings.hpp"
#include "host/systemio_files.hpp"
#include "host/tests/run_loop.hpp"
#include "stdext/unixext.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using cluster_test::exists;
using cluster_test::mode_of;
using cluster_test::slurp;
using cluster_test::spit;
using cluster_test::TempDir;

using Cluster_test::run;

// The errno of the Unix_error `a` fails with (0 when it succeeds or fails otherwise).
int failure_code(boost::asio::awaitable<void> a) {
    try {
        run(std::move(a));
    } catch (const Unixext::Unix_error& e) {
        return e.code();
    }
    return 0;
}

// Sets the process umask for one scope and puts the old one back on destruction, since umask is
// process-wide and would otherwise carry into later cases and tests.
class UmaskScope {
public:
    explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

// One prior state of the target path, with the umask and mode to replace it under.
struct ReplaceCase {
    const char* name;
    std::function<void(const std::string& path)> plant; // what lies there before
    // Process umask while the call runs; the last case shows a requested 0644 lands intact under
    // 077, so the requested mode is not filtered by it.
    mode_t umask;
    mode_t mode; // asked for
};

TEST(AtomicReplace, LandsWithTheRequestedModeWhateverWasThere) {
    // Every case expects the same result whatever was planted: the new contents, exactly the
    // requested mode, and no .tmp file left beside the target.
    const ReplaceCase cases[] = {
        {"nothing", [](const std::string&) {}, 022, 0600},
        {"old file 0644",
         [](const std::string& p) {
             spit(p, "old");
             ::chmod(p.c_str(), 0644);
         },
         022, 0600},
        {"stale tmp 0644",
         [](const std::string& p) {
             // A stale temporary file longer than the new contents: any leftover tail would show
             // in the slurped result.
             spit(p + ".tmp", "stale stale stale stale");
             ::chmod((p + ".tmp").c_str(), 0644);
         },
         022, 0600},
        {"stale tmp 0666 under umask 0",
         [](const std::string& p) {
             spit(p + ".tmp", "x");
             ::chmod((p + ".tmp").c_str(), 0666);
         },
         0, 0600},
        {"asked 0644 under umask 077", [](const std::string&) {}, 077, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "state";
        c.plant(path);
        // Set after planting so only the replace runs under the case's umask; each iteration
        // restores it.
        UmaskScope um(c.umask);
        run(Systemio::atomic_replace(path, "new contents", c.mode));
        EXPECT_EQ(slurp(path), "new contents");
        EXPECT_EQ(mode_of(path), c.mode);
        EXPECT_FALSE(exists(path + ".tmp"));
    }
}

TEST(AtomicReplace, APlantedSymlinkTmpIsReplacedNotFollowed) {
    TempDir dir;
    const std::string path = dir / "db";
    const std::string victim = dir / "victim";
    spit(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    // The temporary name is a symlink to another file: the replace must not write through it, so
    // the victim keeps its contents and mode while the target gets 0600, the mode used when none
    // is given.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    run(Systemio::atomic_replace(path, "secret"));
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(slurp(path), "secret");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(AtomicReplace, CreatesMissingFoldersWithMode0700) {
    TempDir dir;
    // Umask 022 would not clear the group and other bits, so 0700 on every created level must come
    // from the call itself.
    UmaskScope um(022);
    const std::string path = dir / "a/b/c/file";
    run(Systemio::atomic_replace(path, ""));
    EXPECT_EQ(slurp(path), "");
    for (const char* d : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(mode_of(dir / d), 0700u) << d;
}

TEST(AtomicReplace, AFailureBeforeTheRenameLeavesTheOldFile) {
    TempDir dir;
    const std::string path = dir / "db";
    spit(path, "old complete contents");
    // A non-empty folder where the temporary file goes: it can be neither unlinked nor opened.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
    spit(path + ".tmp/x", "");
    // Any nonzero errno passes; what matters is that the old file is untouched.
    EXPECT_NE(failure_code(Systemio::atomic_replace(path, "new")), 0);
    EXPECT_EQ(slurp(path), "old complete contents");
}

TEST(AtomicReplace, AFileInTheWayOfAFolderFailsWithEexist) {
    TempDir dir;
    spit(dir / "f", "");
    // f is a regular file, so the folder f/sub cannot be created under it; the error surfaces as
    // EEXIST.
    EXPECT_EQ(failure_code(Systemio::atomic_replace(dir / "f/sub/x", "x")), EEXIST);
}

TEST(AppendToFile, AppendsCreatesWithMode0600AndRefusesSymlinks) {
    TempDir dir;
    // With umask 0, the 0600 seen below can only come from the mode the append uses.
    UmaskScope um(0);
    const std::string path = dir / "boot-times";
    run(Systemio::append_to_file(path, "1.\n"));
    run(Systemio::append_to_file(path, "2.\n"));
    EXPECT_EQ(slurp(path), "1.\n2.\n");
    EXPECT_EQ(mode_of(path), 0600u);

    const std::string link = dir / "link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    // Appending through a symlink is refused with ELOOP and the file it points to is unchanged.
    EXPECT_EQ(failure_code(Systemio::append_to_file(link, "3.\n")), ELOOP);
    EXPECT_EQ(slurp(path), "1.\n2.\n");
}

TEST(Remove, MissingFileIsFineAndFilesBelowGoButTheFolderStays) {
    TempDir dir;
    run(Systemio::remove_file(dir / "nothing-here"));

    const std::string sub = dir / "sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    // The dot entry checks that hidden names are removed as well.
    for (const char* n : {"a", "b", ".hidden"})
        spit(sub + "/" + n, n);
    run(Systemio::remove_files_below(sub));
    EXPECT_TRUE(exists(sub));
    EXPECT_FALSE(exists(sub + "/a"));
    EXPECT_FALSE(exists(sub + "/.hidden"));

    // A folder among the entries fails the call, after the other entries are gone.
    ASSERT_EQ(::mkdir((sub + "/inner").c_str(), 0700), 0);
    spit(sub + "/c", "c");
    EXPECT_EQ(failure_code(Systemio::remove_files_below(sub)), EISDIR);
    EXPECT_FALSE(exists(sub + "/c"));
    // A missing folder is an error here, unlike remove_file on a missing file.
    EXPECT_EQ(failure_code(Systemio::remove_files_below(dir / "missing")), ENOENT);
}

TEST(ReadFile, WholeContentsAndMissingFile) {
    TempDir dir;
    std::string big(200000, 'x');
    // An embedded NUL in a large file: the read must return all 200000 bytes, not stop at the NUL.
    big[12345] = '\0';
    spit(dir / "big", big);
    EXPECT_EQ(run(Systemio::read_file(dir / "big")), big);
    EXPECT_THROW(run(Systemio::read_file(dir / "missing")), Unixext::Unix_error);
}

TEST(GenerateAuthkey, Gives128BytesFromTheKeySourceSetting) {
    EXPECT_EQ(run(Systemio::generate_authkey()).size(), 128u);
    TempDir dir;
    // 132 bytes in the source: the key takes the first 128 and leaves the tail.
    spit(dir / "source", std::string(128, 'q') + "tail");
    const std::string old = Settings::key_source();
    Settings::set_key_source(dir / "source");
    std::string key = run(Systemio::generate_authkey());
    // Put back so later tests read the default source.
    Settings::set_key_source(old);
    EXPECT_EQ(key, std::string(128, 'q'));
}

TEST(GenerateAuthkey, ASourceThatEndsEarlyFailsInsteadOfGivingAShortKey) {
    TempDir dir;
    spit(dir / "short", std::string(100, 'k'));
    // 100 of the 128 bytes: the call throws std::runtime_error instead of returning a shorter key.
    EXPECT_THROW(run(Systemio::generate_authkey(dir / "short")), std::runtime_error);
}

TEST(GenerateAuthkey, ShortReadsAreContinuedUntilTheKeyIsWhole) {
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer hands out 64 bytes, waits until the reader has taken them (the pipe is empty),
    // then the other 64: the reader's first read can return 64 bytes at most.
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until a reader opens it, which generate_authkey does
        // below.
        int fd = ::open(fifo.c_str(), O_WRONLY);
        std::string half(64, 'a');
        (void)!::write(fd, half.data(), half.size());
        int pending = 1;
        // FIONREAD reports the bytes still unread in the FIFO; the bound keeps the writer from
        // spinning forever if the reader never drains it.
        for (int i = 0; i < 10000000 && pending > 0; ++i) {
            ::ioctl(fd, FIONREAD, &pending);
            std::this_thread::yield();
        }
        half.assign(64, 'b');
        (void)!::write(fd, half.data(), half.size());
        ::close(fd);
    });
    std::string key = run(Systemio::generate_authkey(fifo));
    writer.join();
    // A key made from one read alone would hold only the 64 'a' bytes.
    EXPECT_EQ(key, std::string(64, 'a') + std::string(64, 'b'));
}

} // namespace
