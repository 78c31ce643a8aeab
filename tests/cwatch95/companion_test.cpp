// cwatch95, the paced-write companion, driven over its socket like serialmex drives it, and the
// request format it reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "line.h"
#include "protocol.h"

extern char **environ;

namespace {

using namespace cwatch95;
using testline::Line;
using testline::now_ms;

TEST(Request, RoundTripAndBounds) {
  PacedWriteRequest req{100, "COM3", std::string("\0\xff\r\n", 4)};
  PacedWriteRequest back;
  ASSERT_TRUE(decode_paced_write(encode_paced_write(req), &back));
  EXPECT_EQ(back.pause_ms, 100u);
  EXPECT_EQ(back.port, "COM3");
  EXPECT_EQ(back.bytes, req.bytes);
  const std::string block = encode_paced_write(req);
  EXPECT_EQ(block.size(), 4 + 4 + 1 + 4u);
  EXPECT_EQ(block.substr(0, 4), std::string("\x64\0\0\0", 4));  // little-endian pause

  EXPECT_FALSE(encode_paced_write({0, std::string(kMaxPortName, 'x'), "a"}).empty());
  EXPECT_TRUE(encode_paced_write({0, std::string(kMaxPortName + 1, 'x'), "a"}).empty());
  EXPECT_TRUE(encode_paced_write({0, "COM1", std::string(kMaxBytes + 1, 'a')}).empty());
  EXPECT_TRUE(encode_paced_write({0, std::string("CO\0M", 4), "a"}).empty());

  for (const std::string &bad :
       {std::string("\0\0\0", 3), std::string("\0\0\0\0COM1", 8),  // short; name not ended
        std::string(4, '\0') + std::string(kMaxPortName + 1, 'x') + std::string(1, '\0')}) {
    EXPECT_FALSE(decode_paced_write(bad, &back)) << bad.size();
  }
}

// The companion runs with a runtime folder of this test program's own.
class Companion : public ::testing::Test {
 protected:
  Line line{20};
  pid_t pid = -1;

  static void SetUpTestSuite() { testline::runtime_dir(); }
  void SetUp() override { pid = start(); }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts a copy; *ready tells whether it said it listens (else it ended at once).
  static pid_t start(bool *ready = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    char *argv[] = {const_cast<char *>(CWATCH95_PATH), const_cast<char *>("--ready-fd"),
                    const_cast<char *>("3"), nullptr};
    pid_t p = -1;
    const int rc = posix_spawn(&p, CWATCH95_PATH, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char r = 0;
    const bool said = rc == 0 && read_full(fds[0], &r, 1, deadline_after(10000)) && r == 'R';
    close(fds[0]);
    if (ready != nullptr) *ready = said;
    return rc == 0 ? p : -1;
  }

  static int connect_now(const std::string &path = socket_path()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends one frame; the answer, or -1 when none came within the limit.
  static int64_t ask(const std::string &frame, int limit_ms = 10000) {
    const int fd = connect_now();
    if (fd < 0) return -1;
    unsigned char a[4];
    const int64_t deadline = deadline_after(limit_ms);
    const bool ok = write_full(fd, frame.data(), frame.size(), deadline) &&
                    read_full(fd, a, sizeof a, deadline);
    close(fd);
    return ok ? int64_t(get_u32(a)) : -1;
  }

  static std::string paced(const std::string &port, const std::string &bytes, uint32_t pause) {
    return encode_frame(kFrameCopyData, kPacedWrite, encode_paced_write({pause, port, bytes}));
  }
};

TEST_F(Companion, WritesPacedBytesAndIgnoresOtherData) {
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ask(encode_frame(kFrameCopyData, 2, encode_paced_write({0, line.name, "no"}))), kDone);
  const int64_t t0 = now_ms();
  EXPECT_EQ(ask(paced(line.name, "abc", 100)), kDone);
  EXPECT_GE(now_ms() - t0, 200);
  EXPECT_EQ(line.receive(4, 300), "abc");  // and nothing of the ignored request
  EXPECT_EQ(ask(paced(line.name, "", 100)), kDone);
}

TEST_F(Companion, RefusesBadFramesAndServesOn) {
  ASSERT_GT(pid, 0);
  std::string huge;
  put_u32(&huge, kFrameCopyData);
  put_u32(&huge, kPacedWrite);
  put_u32(&huge, 0xFFFFFFF0u);  // announced, never sent: refused from the header alone
  const std::string unterminated = encode_frame(kFrameCopyData, kPacedWrite, "\0\0\0\0COM1");
  for (const std::string &bad : {encode_frame(7, 1, "x"), huge, unterminated}) {
    EXPECT_EQ(ask(bad), kBadRequest);
  }
  EXPECT_EQ(ask(paced(line.name, "ok", 0)), kDone);
  EXPECT_EQ(line.receive(2), "ok");
}

// Only terminals open: a link to a plain file neither opens nor changes it; nothing is created.
TEST_F(Companion, OpensOnlyTerminals) {
  ASSERT_GT(pid, 0);
  const std::string dir = testline::com_dir();
  const std::string file = dir + "/plain.txt";
  std::ofstream(file) << "keep me";
  ASSERT_EQ(symlink(file.c_str(), (dir + "/COM21").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/absent").c_str(), (dir + "/COM22").c_str()), 0);
  for (const char *port : {"COM21", "COM22", "/tmp/x", "../etc/passwd"}) {
    EXPECT_EQ(ask(paced(port, "zz", 0)), kOpenFailed) << port;
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  struct stat st;
  EXPECT_NE(lstat((dir + "/absent").c_str(), &st), 0);
  unlink((dir + "/COM21").c_str());
  unlink((dir + "/COM22").c_str());
  unlink(file.c_str());
}

// A client that connects and falls silent holds the companion no longer than the frame limit.
TEST_F(Companion, AStalledClientDelaysOthersOnlyBriefly) {
  ASSERT_GT(pid, 0);
  const int stalled = connect_now();
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(write(stalled, "\x01\x00", 2), 2);
  const int64_t t0 = now_ms();
  EXPECT_EQ(ask(paced(line.name, "go", 0), 3 * kFrameMs), kDone);
  EXPECT_LT(now_ms() - t0, 3 * kFrameMs);
  EXPECT_EQ(line.receive(2), "go");
  close(stalled);
}

// A second copy finds the first serving and ends; destroy ends the first and takes its socket.
TEST_F(Companion, OneCopyServesUntilDestroyed) {
  ASSERT_GT(pid, 0);
  bool ready = true;
  const pid_t second = start(&ready);
  ASSERT_GT(second, 0);
  EXPECT_FALSE(ready);
  int status = -1;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(ask(encode_frame(kFrameDestroy, 0, "")), kDone);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st;
  EXPECT_NE(stat(socket_path().c_str(), &st), 0);
}

// A process of another user is not served, even where the socket's folder lets it in.
TEST_F(Companion, ServesOnlyItsOwnUser) {
  ASSERT_GT(pid, 0);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string path = socket_path();
  const std::string dir = path.substr(0, path.rfind('/'));
  chmod(dir.c_str(), 0777);
  chmod(path.c_str(), 0777);
  const std::string frame = paced(line.name, "no", 0);
  const pid_t child = fork();
  if (child == 0) {
    // Exit 0: connected, then dropped without an answer (while or after sending); 2: could not
    // even connect, which would prove nothing; 1: served.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = connect_now(path);
    if (fd < 0) _exit(2);
    unsigned char a[4];
    const int64_t deadline = deadline_after(5000);
    if (!write_full(fd, frame.data(), frame.size(), deadline)) _exit(0);
    _exit(read_full(fd, a, sizeof a, deadline) ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod(dir.c_str(), 0700);
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(line.receive(2, 200), "");
}

TEST(SocketPath, RefusesARuntimeFolderOpenToOthers) {
  char tmpl[] = "/tmp/quarlo-open-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const char *old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  EXPECT_EQ(socket_path(), std::string(tmpl) + "/quarlo-cwatch95.sock");
  chmod(tmpl, 0777);
  const std::string fallback = socket_path();
  EXPECT_EQ(fallback, "/tmp/quarlo-cwatch95-" + std::to_string(geteuid()) + "/socket");
  struct stat st;
  ASSERT_EQ(lstat(fallback.substr(0, fallback.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  rmdir(tmpl);
  if (old != nullptr) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
