// Loading libraries by name and starting programs without a shell.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/dynload.h"
#include "platform/event.h"
#include "platform/spawn.h"

namespace {

TEST(Dynload, PresentLibraryGivesWorkingSymbolsMissingOneAReason) {
  std::string why;
  qp::Library *m = qp::library_load("libm.so.6", &why);
  ASSERT_NE(m, nullptr) << why;
  auto cosine = reinterpret_cast<double (*)(double)>(qp::library_symbol(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(qp::library_symbol(m, "no_such_symbol_in_libm"), nullptr);
  qp::library_free(m);

  for (const char *name : {"libquarlo-no-such-library.so", "/no/such/folder/libx.so", ""}) {
    why.clear();
    EXPECT_EQ(qp::library_load(name, &why), nullptr) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  EXPECT_EQ(qp::library_load("libquarlo-no-such-library.so"), nullptr);  // no reason wanted
  EXPECT_EQ(qp::library_symbol(nullptr, "cos"), nullptr);
}

TEST(Spawn, ExitStatusIsReported) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  for (const Case &c : {Case{{"/bin/true"}, 0}, Case{{"true"}, 0}, Case{{"false"}, 1}}) {
    const qp::SpawnResult r = qp::spawn_program(c.argv, qp::kInfinite);
    EXPECT_TRUE(r.started) << c.argv[0] << ": " << r.error;
    EXPECT_TRUE(r.finished) << c.argv[0];
    EXPECT_EQ(r.exit_status, c.status) << c.argv[0];
  }
  const qp::SpawnResult limited = qp::spawn_program({"/bin/true"}, 60000);
  EXPECT_TRUE(limited.finished);
  EXPECT_EQ(limited.exit_status, 0);
}

TEST(Spawn, MissingOrEmptyProgramIsNotStarted) {
  for (const std::vector<std::string> &argv :
       {std::vector<std::string>{"quarlo-no-such-program"},
        std::vector<std::string>{"/no/such/folder/prog", "x"}, std::vector<std::string>{""},
        std::vector<std::string>{}}) {
    const qp::SpawnResult r = qp::spawn_program(argv, qp::kInfinite);
    EXPECT_FALSE(r.started) << (argv.empty() ? "(none)" : argv[0]);
    EXPECT_FALSE(r.finished);
    EXPECT_FALSE(r.error.empty());
  }
}

// touch makes one file per argument: every name must arrive as one unchanged argument, with no
// splitting, quoting, globbing or variable expansion on the way.
TEST(Spawn, ArgumentsArriveUnchanged) {
  char tmpl[] = "/tmp/qp-spawn-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::set<std::string> names = {"two words", "it's \"quoted\"", "$HOME",      "*",
                                       "a;b|c&d",   "back\\slash",     "  padded  ", "new\nline"};
  std::vector<std::string> argv = {"touch"};
  for (const auto &n : names) argv.push_back(dir + "/" + n);
  const qp::SpawnResult r = qp::spawn_program(argv, qp::kInfinite);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_status, 0);

  std::set<std::string> found;
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *ent = readdir(d)) {
    const std::string n = ent->d_name;
    if (n != "." && n != "..") found.insert(n);
  }
  closedir(d);
  EXPECT_EQ(found, names);
  for (const auto &n : found) unlink((dir + "/" + n).c_str());
  rmdir(dir.c_str());
}

// Spawning measures real time (an outside program does not follow the test clock), so this test
// waits for a short real program.
TEST(Spawn, AProgramPastItsLimitKeepsRunningAndIsReapedLater) {
  const qp::SpawnResult r = qp::spawn_program({"sleep", "0.3"}, 20);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.exit_status, -1);

  // It is still running now, and it must become a zombie (ended, not collected) on its own.
  siginfo_t info{};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    info = {};
    ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid != 0 || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(info.si_pid, 0) << "the program never ended";

  // The next start collects it.
  EXPECT_TRUE(qp::spawn_program({"true"}, qp::kInfinite).finished);
  info = {};
  const int rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE(rc != 0 || info.si_pid == 0) << "a zombie is left: " << info.si_pid;
}

TEST(Spawn, ZeroTimeoutReturnsAtOnce) {
  const qp::SpawnResult r = qp::spawn_program({"true"}, 0);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.finished);
}

}  // namespace
