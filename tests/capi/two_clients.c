/* Two client processes of libquarloc32bc at once, on one command mutex.
 *
 * Each child brings its simulated boxes up and says "up"; once both are up the parent says "go".
 * Then each child runs 5 delay commands of 100 ms (each holds the command mutex for its whole
 * time) and reports when it finished them, then 10 time-block requests, each waited for through
 * the notification descriptor and read. The parent checks that every request was read and that
 * the 10 delays of the two children took at least 1 s from "go": one after the other, not side
 * by side (side by side they take 0.5 s). */
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quarloc.h"

extern char **environ;

enum { kDelays = 5, kDelayMs = 100, kRequests = 10, kNoe = 256, kReady = 0x8002, kTimea = 1 };

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int child(const char *firmware) {
  int16_t in = 0, out = 0;
  int32_t bw = 0;
  if (!QuarloIOinit(firmware, 0, &in, &out, &bw)) return 10;
  double dfac;
  QuarloInpSet(0x1, kNoe, bw, 0, 0, 0, 0, 0, &dfac);
  QuarloHwnd w = QuarloCreateWindow(NULL, NULL);
  struct pollfd pfd = {QuarloMessageFd(), POLLIN, 0};

  char line[16];
  printf("up\n");
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) return 12;
  for (int r = 0; r < kDelays; ++r) QuarloDelayms(kDelayMs);
  printf("delays done %.3f\n", now_ms());

  int read = 0;
  for (int r = 0; r < kRequests; ++r) {
    int32_t h = QuarloDataReq(kNoe, 0x1, 0, kTimea, 0, 0, w, kReady);
    if (h < 0) break;
    int ready = 0;
    while (!ready && poll(&pfd, 1, 10000) > 0) {
      QuarloMsg m;
      while (QuarloGetMessage(&m)) ready |= m.message == kReady && (int32_t)m.wparam == h;
    }
    float data[kNoe];
    if (ready && QuarloDataGet((int16_t)h, data, 1, kNoe, NULL, NULL, NULL) >= 0) ++read;
  }
  ExitQuarlo();
  printf("read %d\n", read);
  return read == kRequests ? 0 : 11;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "child") == 0) return child(argv[2]);
  if (argc != 2) {
    fprintf(stderr, "usage: %s FIRMWARE.out\n", argv[0]);
    return 2;
  }
  char *args[] = {argv[0], "child", argv[1], NULL};
  pid_t pids[2];
  FILE *from[2], *to[2];
  for (int i = 0; i < 2; ++i) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 3;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, down[0], 0);
    posix_spawn_file_actions_adddup2(&fa, up[1], 1);
    posix_spawn_file_actions_addclose(&fa, down[1]);
    posix_spawn_file_actions_addclose(&fa, up[0]);
    if (posix_spawn(&pids[i], argv[0], &fa, NULL, args, environ) != 0) return 3;
    posix_spawn_file_actions_destroy(&fa);
    close(down[0]);
    close(up[1]);
    to[i] = fdopen(down[1], "w");
    from[i] = fdopen(up[0], "r");
  }
  char line[64];
  for (int i = 0; i < 2; ++i) {
    if (!fgets(line, sizeof line, from[i]) || strcmp(line, "up\n") != 0) {
      fprintf(stderr, "child %d did not come up\n", i);
      return 4;
    }
  }
  const double go = now_ms();
  for (int i = 0; i < 2; ++i) {
    fputs("go\n", to[i]);
    fflush(to[i]);
  }
  int failed = 0;
  double last = 0;
  for (int i = 0; i < 2; ++i) {
    double done = 0;
    int read = -1;
    while (fgets(line, sizeof line, from[i])) {
      sscanf(line, "delays done %lf", &done);
      sscanf(line, "read %d", &read);
    }
    int status = 0;
    waitpid(pids[i], &status, 0);
    printf("child %d: delays done after %.0f ms, read %d of %d, status %d\n", i, done - go, read,
           kRequests, status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || read != kRequests) failed = 1;
    if (done > last) last = done;
  }
  if (last - go < 2.0 * kDelays * kDelayMs) {
    fprintf(stderr, "the delays ran side by side: %.0f ms\n", last - go);
    failed = 1;
  }
  return failed;
}
