/* A C client of libquarloc32bc.so, as a user program would be: only quarloc.h, only the exports. */
#include <math.h>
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

  /* "get inpgain": the caller's storage bounds what is written, and the row count tells how much
   * was. Too little storage is an error of the command, not a silent nothing. */
  {
    double chans[2] = {1, 2}, bad[2] = {1, 99}, big[28], one = -1;
    matrix get = text("get"), what = text("inpgain"), list = number(chans), badlist = number(bad);
    matrix *args[3] = {&get, &what, &list};
    matrix out = number(&one);
    matrix *outs[1] = {&out};
    int32_t rows;
    list.dim[1] = 2;
    badlist.dim[1] = 2;

    mexFunction(1, outs, 3, args);
    GetLastQuarloString(&last);
    CHECK(strcmp(last, "Quarlo(get,...) 1st output has room for fewer than 2 values\n") == 0);
    CHECK(one == -1);

    out = number(big);
    out.dim[0] = 28;
    big[2] = -1;
    mexFunction(1, outs, 3, args);
    rows = out.dim[0];
    CHECK(rows == 2);
    CHECK(fabs(big[0] - 10) < 1e-3 && fabs(big[1] - 10) < 1e-3 && big[2] == -1);
    GetLastQuarloString(&last);
    CHECK(strcmp(last, "No Error") == 0);

    /* A bad channel: nothing written, no rows. */
    out = number(big);
    out.dim[0] = 28;
    big[0] = -1;
    args[2] = &badlist;
    mexFunction(1, outs, 3, args);
    rows = out.dim[0];
    CHECK(rows == 0);
    CHECK(big[0] == -1);
    GetLastQuarloString(&last);
    CHECK(strcmp(last, "Quarlo(get,...) Invalid channel number\n\n") == 0);
  }

  if (failures == 0) printf("1 passed, 0 failed\n");
  return failures ? 1 : 0;
}
