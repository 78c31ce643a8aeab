/* A second client in a process of its own: runs one command ("debug -91") through libquarloc32bc
 * and says whether it ran. Exit 0 and "ran" when it did; else exit 1 and the command's last error
 * (a command mutex left held elsewhere makes it time out after 5 s). */
#include <stdio.h>
#include <string.h>

#include "quarloc.h"

int main(void) {
  double code = -91, result = -12345;
  char *last = NULL;
  matrix kw, arg, res;
  memset(&kw, 0, sizeof kw);
  memset(&arg, 0, sizeof arg);
  memset(&res, 0, sizeof res);
  kw.dmode = 1;
  kw.dim[0] = 1;
  kw.dim[1] = 5;
  kw.pr = (void *)"debug";
  arg.dim[0] = arg.dim[1] = 1;
  arg.pr = &code;
  res.dim[0] = res.dim[1] = 1;
  res.pr = &result;
  matrix *prhs[2] = {&kw, &arg};
  matrix *plhs[1] = {&res};
  mexFunction(1, plhs, 2, prhs);
  if (result == -12345) {
    GetLastQuarloString(&last);
    printf("not run: %s", last);
    return 1;
  }
  printf("ran\n");
  return 0;
}
