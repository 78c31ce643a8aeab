/* A C client of libquarloc32bc.so, as a user program would be: only quarloc.h, only the exports. */
#include <stdio.h>
#include <string.h>

#include "quarloc.h"

static char printed[4096];

static int hook(const char *format, ...) {
  size_t len = strlen(printed);
  snprintf(printed + len, sizeof printed - len, "%s", format);
  return 0;
}

static int failures = 0;
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static matrix text(const char *s) {
  matrix m;
  memset(&m, 0, sizeof m);
  m.dmode = 1;
  m.dim[0] = 1;
  m.dim[1] = (int32_t)strlen(s);
  m.pr = (void *)s;
  return m;
}

static matrix number(double *v) {
  matrix m;
  memset(&m, 0, sizeof m);
  m.dim[0] = m.dim[1] = 1;
  m.pr = v;
  return m;
}

int main(void) {
  char *last = NULL;
  double result = -1, flags = 1, code = 33;
  matrix res = number(&result);
  matrix *plhs[1] = {&res};

  initPrintf(hook);

  /* A bad debug code: the error is reported and kept. */
  matrix kw = text("Debug"), arg = number(&code);
  matrix *bad[2] = {&kw, &arg};
  mexFunction(1, plhs, 2, bad);
  GetLastQuarloString(&last);
  CHECK(strcmp(last, "Quarlo(debug,... 33) 2nd argument must be between -400 and 32\n") == 0);
  CHECK(strcmp(printed, last) == 0);

  /* A good command afterwards: "No Error". */
  matrix init = text("ioinit"), file = text("quarlo.out"), f = number(&flags);
  matrix *good[3] = {&init, &file, &f};
  mexFunction(1, plhs, 3, good);
  CHECK(result == 2);
  GetLastQuarloString(&last);
  CHECK(strcmp(last, "No Error") == 0);

  if (failures == 0) printf("1 passed, 0 failed\n");
  return failures ? 1 : 0;
}
