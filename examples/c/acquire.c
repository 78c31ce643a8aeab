/* A first measurement through the flat C API: bring the boxes up, set a sine on output 1, request
 * an auto spectrum of input 1, wait for it through the notification descriptor, print the peak.
 *
 *   acquire FIRMWARE.out        (the bus is QUARLO_BUS: simulated boxes unless set otherwise)
 *
 * Build against an installed tree: cc acquire.c $(pkg-config --cflags --libs quarloc)
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarloc.h"

enum { kLines = 1024, kDataReady = 0x8001, kAspeca = 3 };

static int print_hook(const char *format, ...) {
  return fputs(format, stdout); /* each message comes as its own format: print it as it is */
}

/* The last command's error, one line. */
static const char *last_error(void) {
  static char line[128];
  char *text = NULL;
  GetLastQuarloString(&text);
  snprintf(line, sizeof line, "%s", text ? text : "");
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = 0;
  return line;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FIRMWARE.out\n", argv[0]);
    return 2;
  }
  setInitPrintf(print_hook);

  int16_t inputs = 0, outputs = 0;
  int32_t bandwidth = 0;
  if (!QuarloIOinit(argv[1], 0, &inputs, &outputs, &bandwidth)) {
    fprintf(stderr, "acquire: no box with outputs: %s\n", last_error());
    ExitQuarlo();
    return 1;
  }
  printf("acquire: %d inputs, %d outputs, bandwidth %d Hz\n", inputs, outputs, (int)bandwidth);

  /* Input 1: 1024 lines over the whole band; a 1 kHz sine on output 1. */
  double dfac = 0;
  QuarloInpSet(0x1, kLines, bandwidth, 0, 0, 0, 0, 0, &dfac);
  QuarloOutLevel(1, 1.0, 0, 0);
  QuarloOutSine(1, 1000.0, 0, 0);
  printf("acquire: outsine: %s\n", last_error());

  /* The notification window, on this thread (the one that brought the driver up). */
  QuarloHwnd window = QuarloCreateWindow(NULL, NULL);
  struct pollfd pfd = {QuarloMessageFd(), POLLIN, 0};
  if (!window || pfd.fd < 0) {
    fprintf(stderr, "acquire: no notification window\n");
    ExitQuarlo();
    return 1;
  }

  /* Auto spectra are computed in the box for the inputs "compute" enables. */
  QuarloCompute(0x1, 0, NULL, NULL);
  int32_t handle = QuarloDataReq(kLines, 0x1, 0, kAspeca, 0, 0, window, kDataReady);
  if (handle < 0) {
    fprintf(stderr, "acquire: data request refused (%d): %s\n", (int)handle, last_error());
    ExitQuarlo();
    return 1;
  }

  /* Wait for the data-ready message (at most 10 s); the driver's own messages are handled inside
   * QuarloGetMessage. */
  int ready = 0;
  while (!ready) {
    int n = poll(&pfd, 1, 10000);
    if (n <= 0) break;
    QuarloMsg msg;
    while (QuarloGetMessage(&msg)) {
      if (msg.hwnd == window && msg.message == kDataReady && (int32_t)msg.wparam == handle) {
        ready = 1;
      }
    }
  }
  if (!ready) {
    fprintf(stderr, "acquire: no data-ready message within 10 s\n");
    QuarloDataAbort((int16_t)handle);
    ExitQuarlo();
    return 1;
  }
  printf("acquire: data ready, %g averages\n", QuarloDataRdy((int16_t)handle));

  float *spectrum = calloc(kLines, sizeof *spectrum);
  int32_t seq[2] = {0, 0};
  int32_t ovl = QuarloDataGet((int16_t)handle, spectrum, 1, kLines, NULL, seq, NULL);
  if (ovl < 0) {
    fprintf(stderr, "acquire: read failed (%d): %s\n", (int)ovl, last_error());
    free(spectrum);
    ExitQuarlo();
    return 1;
  }
  int peak = 0;
  for (int i = 1; i < kLines; ++i) {
    if (spectrum[i] > spectrum[peak]) peak = i;
  }
  printf("acquire: sequence %d, overloads 0x%x\n", (int)seq[0], (unsigned)ovl);
  printf("acquire: peak at line %d: %g\n", peak, spectrum[peak]);

  free(spectrum);
  QuarloDestroyWindow(window);
  ExitQuarlo();
  return 0;
}
