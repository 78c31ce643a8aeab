/* Loading and unloading libquarloc32bc (path in argv[1]): unloading shuts a running driver down;
 * after ExitQuarlo it does not shut down again; a process that ends without ExitQuarlo is shut
 * down on its way out. Run under the sanitizers, a shut-down on destroyed state would show. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

typedef int32_t (*Init)(const char *, uint32_t, int16_t *, int16_t *, int32_t *);
typedef void (*Exit)(void);
typedef int32_t (*Debug)(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t *, int16_t *,
                         int16_t *);

static int session(const char *lib, const char *firmware, int exitFirst, int unload) {
  void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  Init init = (Init)dlsym(h, "QuarloIOinit");
  Exit exitq = (Exit)dlsym(h, "ExitQuarlo");
  if (!init || !exitq || init(firmware, 0, NULL, NULL, NULL) != 1) return 1;
  if (exitFirst) exitq();
  if (unload) dlclose(h);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  if (session(argv[1], argv[2], 0, 1)) return 1; /* unloaded while up */
  if (session(argv[1], argv[2], 1, 1)) return 1; /* ExitQuarlo, then unloaded */
  if (session(argv[1], argv[2], 0, 0)) return 1; /* left up: the process end shuts it down */
  printf("unload: ok\n");
  return 0;
}
