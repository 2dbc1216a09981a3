/*
 * Spawns a child with posix_spawn, with standard input from /dev/null and its outputs in two
 * files, then opens a pidfd for it so that wait() can bound its wait with poll before reaping with
 * waitpid. The reaped status is kept in status_. signal(), wait() and the destructor all check it,
 * so a reaped pid is never signalled or waited for again.
 */
#include "test_support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace Child_process {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Process::Process(const std::vector<std::string>& argv, const std::string& out_path,
                 const std::string& err_path, const std::vector<std::string>& env) {
    if (argv.empty())
        throw std::runtime_error("Child_process: empty command");
    std::vector<std::string> env_s = env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // find('=') + 1 keeps the '=' in the prefix, so A=old is replaced by an env entry A=new
        // but AB=x is not. For an entry without '=', npos + 1 wraps to 0 and the prefix is empty.
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : env)
            replaced = replaced || std::string_view(x).substr(0, x.find('=') + 1) == name;
        if (!replaced)
            env_s.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = argv;
    std::vector<char*> args;
    for (auto& a : argv_s)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn, not posix_spawnp, so args[0] is taken as a path with no PATH search. A failure
    // comes back as rc, not in errno.
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        // errno is saved first because kill and waitpid may overwrite it before it is reported.
        const int e = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(e));
    }
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(pidfd_);
}

void Process::signal(int sig) const {
    if (!status_)
        ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    if (status_)
        return status_;
    // A zero limit makes poll answer at once, which is how running() asks. EINTR restarts with the
    // full limit. r of 0 is a timeout and a negative r is another error; both give nothing and
    // leave the child unreaped.
    pollfd p{pidfd_, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

} // namespace Child_process
