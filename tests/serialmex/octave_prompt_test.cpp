// Octave waiting at its prompt on a terminal runs notification callbacks from its input-event
// hook, with no command typed; leaving Octave stops the reader and the companion.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "line.h"
#include "protocol.h"

namespace {

using testline::Line;
using testline::now_ms;

// Reads Octave's terminal until text appears or ms pass; everything read goes to *seen.
bool await_text(int term, const std::string &text, int ms, std::string *seen) {
  const int64_t deadline = now_ms() + ms;
  char buf[4096];
  while (seen->find(text) == std::string::npos) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{term, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
    const ssize_t n = read(term, buf, sizeof buf);
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(OctavePrompt, CallbacksRunWhileOctaveWaitsForInput) {
  Line line(30);
  Line paced(31);
  testline::runtime_dir();

  const int term = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(term, 0);
  ASSERT_EQ(grantpt(term), 0);
  ASSERT_EQ(unlockpt(term), 0);
  const std::string term_name = ptsname(term);
  const pid_t octave = fork();
  if (octave == 0) {
    setsid();
    const int tty = open(term_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(127);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    execl(OCTAVE_RUN, OCTAVE_RUN, PROMPT_SESSION, "--persist", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(octave, 0);
  std::string seen;
  const bool ready = await_text(term, "READY", 120000, &seen);
  EXPECT_TRUE(ready) << seen;
  if (ready) {
    EXPECT_EQ(paced.receive(1), "x");
    line.send("idle-line\r");
    EXPECT_TRUE(await_text(term, "HOOK[idle-line]", 20000, &seen)) << seen;
    ASSERT_EQ(write(term, "exit\n", 5), 5);
  }
  // Octave ends promptly: no reader thread or companion holds it.
  const int64_t deadline = now_ms() + 60000;
  int status = -1;
  pid_t r = 0;
  std::string tail;
  while ((r = waitpid(octave, &status, WNOHANG)) == 0 && now_ms() < deadline) {
    await_text(term, "\x01", 50, &tail);  // keep the terminal drained
  }
  if (r == 0) {
    kill(octave, SIGKILL);
    waitpid(octave, &status, 0);
  }
  EXPECT_EQ(r, octave) << "Octave did not end";
  struct stat st;
  EXPECT_NE(stat(cwatch95::socket_path().c_str(), &st), 0) << "the companion still runs";
  close(term);
}

}  // namespace
