/* A tiny host server built against an installed spcball only: it links the static driver,
 * loads the driver module named on its command line, and has both configure a device whose
 * port will not open. Each must report the failure through this program's ErrorF. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "iq/iq.h"
#include "spcball/spcball.h"

int32_t ddxDebug = 0;
static char logged[1024];

void iqDelay(uint32_t microseconds) {
  (void)microseconds;
}

int32_t iqGetConfig(iqDevice* device, const char* key, int32_t kind, int32_t fallback) {
  (void)device;
  (void)key;
  (void)kind;
  return fallback;
}

void ErrorF(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const size_t used = strlen(logged);
  vsnprintf(logged + used, sizeof logged - used, format, arguments);
  va_end(arguments);
}

static int32_t refuseToOpen(iqPort* port) {
  (void)port;
  return 1;
}

static int32_t ignoreEvent(iqDevice* device, const void* event) {
  (void)device;
  (void)event;
  return 0;
}

/* Configures a device through `config`; 0 when it failed as it must, with the driver's message
 * in this host's log. */
static int configureUnopenablePort(const char* via, int32_t (*config)(iqDevice*, iqEventCallback)) {
  static const iqPortOps ops = {refuseToOpen, NULL, NULL, NULL, NULL, NULL, NULL};
  iqQueue queue;
  iqQueueInit(&queue);
  iqPort port = {-1, "/dev/null", "8N1,9600", &ops, NULL};
  iqDevice device;
  memset(&device, 0, sizeof device);
  device.name = "spaceball";
  device.port = &port;
  device.pQueue = &queue;
  logged[0] = '\0';
  if (config(&device, ignoreEvent) != 1 || strstr(logged, "Failed to Open") == NULL) {
    fprintf(stderr, "%s: expected a failed configuration logged through the host, got log \"%s\"\n",
            via, logged);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  if (configureUnopenablePort("static driver", spcballConfig) != 0) {
    return 1;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
    return 1;
  }
  int32_t (*config)(iqDevice*, iqEventCallback) = NULL;
  *(void**)&config = dlsym(module, "spcballConfig");
  if (config == NULL) {
    fprintf(stderr, "%s exports no spcballConfig\n", argv[1]);
    return 1;
  }
  const int failed = configureUnopenablePort("module", config);
  dlclose(module);
  if (failed == 0) {
    puts("static driver and module: configured through the host");
  }
  return failed;
}
