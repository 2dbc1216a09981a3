// Runs the demonstration service as a process: command line, configuration files, errors,
// help and version, the essential-resource check and daemonising.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "slurp.hpp"

#ifndef SERVICE_CFGDEMO
#error "SERVICE_CFGDEMO must name the demonstration service"
#endif

namespace fs = std::filesystem;

namespace {

struct Proc_result {
  // WEXITSTATUS is used only when the child exited normally.
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Each test gets its own temporary directory, named by pid and test name, and removes it
// afterwards.
class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("svc_proc_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf.d");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string conf() const { return (dir_ / "main.conf").string(); }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // Runs the demo with the configuration paths pointed into the test directory (unless the
  // arguments name their own), standard input from /dev/null.
  Proc_result run(std::vector<std::string> args, const std::vector<std::string>& env = {}, bool own_paths = true) {
    // The pidfile points into a "never" directory that no test creates, so its existence would
    // show that a non-daemon run wrote a pidfile.
    if (own_paths) {
      args.insert(args.begin(), {"--config=" + conf(), "--config-dir=" + (dir_ / "conf.d").string(),
                                 "--pidfile=" + (dir_ / "never" / "demo.pid").string()});
    }
    // The same two capture files are truncated and reused on every run.
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    std::vector<std::string> argv{SERVICE_CFGDEMO};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    // The child gets the parent's environment plus the extra "NAME=value" entries, all copied
    // before the fork.
    for (char** e = environ; *e; ++e) envv.emplace_back(*e);
    envv.insert(envv.end(), env.begin(), env.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // execve needs non-const char* arrays ending in nullptr, so pointers are taken into the
      // copied strings.
      std::vector<char*> a, v;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envv) v.push_back(s.data());
      v.push_back(nullptr);
      ::execve(a[0], a.data(), v.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    Proc_result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // "key=value" lines of the demo's report.
  static std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // Splitting at the first '=' lets values contain '='. Lines without '=' are dropped, and a
      // repeated key keeps its last value.
      const auto eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }

  // The final background process writes its report after its starter has exited: wait for the
  // file to appear (bounded), without any assumption about how long it takes.
  static bool wait_for_file(const fs::path& p) {
    // At most 1000 checks 10 ms apart, roughly ten seconds, before giving up.
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(ServiceProcess, FileValuesWinOverTheCommandLineAndFragmentsFollowTheFile) {
  write(conf(), "name = from-file\ncount=2\nline=main\n");
  write(dir_ / "conf.d" / "10-a", "count=10\nline=10\n");
  write(dir_ / "conf.d" / "9-b", "count=9\nline=9\n");
  // name and count come from the file even though the command line sets them. ratio appears only
  // on the command line and keeps its value. The accumulating "line" option sees the command line,
  // then the main file, then the fragments in byte order ("10-a" before "9-b"), so count ends as
  // 9.
  const Proc_result r = run({"--name=cli", "--count=1", "--ratio=2.5", "--line=cli"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = fields(r.out);
  EXPECT_EQ(f.at("name"), "from-file");
  EXPECT_EQ(f.at("count"), "9");
  EXPECT_EQ(f.at("ratio"), "2.5");
  EXPECT_EQ(f.at("lines"), "[cli][main][10][9]");
}

TEST_F(ServiceProcess, DefaultsFlagsAndSearchPath) {
  Proc_result r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = fields(r.out);
  EXPECT_EQ(f.at("flag"), "false");
  EXPECT_EQ(f.at("daemon"), "false");
  EXPECT_EQ(f.at("search_path"), "[]");  // one empty entry: the absent option re-applies ""
  EXPECT_EQ(f.at("lines"), "[]");

  // verbose=false is reported as quiet=true, and "WARN" is reported as "warning". The file's
  // search-path entry comes before the command line's, and the "/a:/b" value is split at ':'.
  write(conf(), "flag=false\nverbose=false\nsearch-path=/c\nloglevel=WARN\n");
  r = run({"--search-path=/a:/b", "--enabled=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  f = fields(r.out);
  EXPECT_EQ(f.at("flag"), "false") << "flag=false must leave a flag unset";
  EXPECT_EQ(f.at("quiet"), "true");
  EXPECT_EQ(f.at("enabled"), "false");
  EXPECT_EQ(f.at("search_path"), "[/c][/a][/b]");
  EXPECT_EQ(f.at("loglevel"), "warning");

  write(conf(), "flag = true # set it\nloglevel=verbose\ndaemon=false\n");
  r = run({"--loglevel=info"});
  ASSERT_EQ(r.status, 0) << r.err;
  f = fields(r.out);
  EXPECT_EQ(f.at("flag"), "true");
  EXPECT_EQ(f.at("loglevel"), "info") << "a level that names nothing leaves the level as it was";
}

struct Error_case {
  std::string file;
  std::vector<std::string> args;
  std::string error;
};

TEST_F(ServiceProcess, EveryBadValueIsAnErrorResult) {
  // Every bad value must give exit status 1, nothing on standard output, and standard error ending
  // in the line shown. A carriage return left in a value breaks its conversion. Any command-line
  // error is reported with one general message.
  const std::vector<Error_case> cases{
      {"enabled=true\r\n", {}, "Error: bool_of_string\n"},  // a CR LF file
      {"use-switch=true\r\n", {}, "Error: bool_of_string\n"},
      {"daemon=yes\n", {}, "Error: bool_of_string\n"},
      {"flag=maybe\n", {}, "Error: bool_of_string\n"},
      {"count=ten\n", {}, "Error: int_of_string\n"},
      {"count=12\r\n", {}, "Error: int_of_string\n"},
      {"ratio=half\n", {}, "Error: float_of_string\n"},
      {"", {"--daemon"}, "Error: Failed to parse command-line arguments\n"},
      {"", {"--count=x"}, "Error: Failed to parse command-line arguments\n"},
      {"", {"--unknown=1"}, "Error: Failed to parse command-line arguments\n"},
      {"", {"positional"}, "Error: Failed to parse command-line arguments\n"},
  };
  for (const auto& c : cases) {
    write(conf(), c.file);
    const Proc_result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.file;
    // A suffix check, because other text such as usage may come before the error line.
    EXPECT_TRUE(r.err.size() >= c.error.size() && r.err.compare(r.err.size() - c.error.size(), c.error.size(), c.error) == 0)
        << "file: " << c.file << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, "") << c.file;
  }
  // An unreadable fragment (a directory) is reported too.
  write(conf(), "");
  // A directory inside the fragment directory cannot be read as a fragment.
  fs::create_directories(dir_ / "conf.d" / "subdir");
  const Proc_result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

TEST_F(ServiceProcess, HelpAndVersionExitBeforeAnyFileIsRead) {
  write(conf(), "daemon=yes\n");  // would fail if it were read
  Proc_result r = run({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The help page shows each option's default; "absent=7" is the demo's own default for count.
  for (const char* s : {"NAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n       A demonstration service.\n", "\nOPTIONS\n",
                        "\nCOMMON OPTIONS\n       These options are common to all services.\n", "\nBUGS\n",
                        "--use-switch=BOOL (absent=true)", "--count=INT (absent=7)"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  r = run({"--help=groff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(".TH ", 0), 0u);
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2.3.4\n");
}

TEST_F(ServiceProcess, EssentialResourceMissing) {
  // Neither the --tool value nor the CFGDEMO_RESOURCE path exists.
  const Proc_result r = run({"--tool=/nonexistent/tool"}, {"CFGDEMO_RESOURCE=/also/missing"});
  EXPECT_EQ(r.status, 1);
  // The message names the main configuration file and repeats the full command, including the
  // three arguments run prepends, so the user can copy either remedy.
  const std::string want = std::string("Error: Cannot access /nonexistent/tool\n") + "Please either add to " + conf() +
                           "\n" + "  tool=<the tool>\n" + "or add a command-line argument\n" + "  " + SERVICE_CFGDEMO +
                           " --config=" + conf() + " --config-dir=" + (dir_ / "conf.d").string() + " --pidfile=" +
                           (dir_ / "never" / "demo.pid").string() + " --tool=<the tool>\n";
  EXPECT_EQ(r.err, want);

  // An empty file is enough to satisfy the check.
  write(dir_ / "tool", "");
  const Proc_result ok = run({"--tool=" + (dir_ / "tool").string()}, {"CFGDEMO_RESOURCE=/also/missing"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(fields(ok.out).at("tool"), (dir_ / "tool").string());
}

TEST_F(ServiceProcess, DuplicateKeyIsWarnedOnceAndAFileLineGoesToTheFirst) {
  write(conf(), "daemon=false\n");
  const Proc_result r = run({}, {"CFGDEMO_DUPLICATE=1", "CFGDEMO_LOG_STDOUT=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t count = 0;
  // p is advanced past each hit so the same occurrence is not counted twice.
  for (std::size_t p = 0; (p = r.out.find("Duplicate configuration keys in Qelp_service.configure: daemon in [ ", p)) !=
                          std::string::npos;
       ++p)
    ++count;
  EXPECT_EQ(count, 1u) << r.out;
  EXPECT_EQ(fields(r.out).at("flag"), "false") << "the second daemon option is not applied from the file";
}

TEST_F(ServiceProcess, WithoutDaemonModeNothingForks) {
  const fs::path report = dir_ / "report";
  const Proc_result r = run({"--report=" + report.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(report));
  const auto f = fields(slurp(report));
  // Without daemon mode the process that starts and the process that finishes are the same.
  EXPECT_EQ(f.at("started"), f.at("final"));
  // No pidfile directory is created.
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(ServiceProcess, DaemonisesOnceReady) {
  const fs::path pidfile = dir_ / "run" / "deep" / "demo.pid";
  const fs::path report = dir_ / "report";
  write(conf(), "daemon=true\n");
  // own_paths is false so that this test can supply its own pidfile, in directories that do not
  // exist yet.
  const Proc_result r = run({"--config=" + conf(), "--config-dir=" + (dir_ / "conf.d").string(),
                     "--pidfile=" + pidfile.string(), "--report=" + report.string()},
                    {}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  // The starter exits only once the final process has written its pidfile.
  ASSERT_TRUE(fs::exists(pidfile));
  struct stat st;
  ASSERT_EQ(::stat(pidfile.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving only the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The missing parent directories are created with mode 0755.
  ASSERT_EQ(::stat((dir_ / "run" / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string pid_text = slurp(pidfile);

  ASSERT_TRUE(wait_for_file(report));
  const auto f = fields(slurp(report));
  // The pidfile holds the final process's pid followed by a newline.
  EXPECT_EQ(pid_text, f.at("final") + "\n");
  EXPECT_NE(f.at("final"), f.at("started"));
  // The final process runs in "/" with all three standard descriptors on /dev/null.
  EXPECT_EQ(f.at("cwd"), "/");
  EXPECT_EQ(f.at("fd0"), "/dev/null");
  EXPECT_EQ(f.at("fd1"), "/dev/null");
  EXPECT_EQ(f.at("fd2"), "/dev/null");
  EXPECT_EQ(f.at("stdin_eof"), "true");
  EXPECT_EQ(f.at("stdout_ok"), "true");
}

TEST_F(ServiceProcess, DaemonFailureReachesTheStarter) {
  // A regular file stands where the pidfile's parent directory would have to be created.
  write(dir_ / "blocker", "a file where a directory should be\n");
  const fs::path pidfile = dir_ / "blocker" / "demo.pid";
  const Proc_result r = run({"--daemon=true", "--pidfile=" + pidfile.string(), "--config=" + conf(),
                     "--config-dir=" + (dir_ / "conf.d").string()},
                    {}, false);
  // The starter exits 1 and its error names the pidfile path.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to daemonise: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(pidfile.string()), std::string::npos) << r.err;
}

}  // namespace
