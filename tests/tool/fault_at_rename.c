// Preloaded into vellix-lite by the tests of its writes: at the first
// rename the process makes, which comes after its temporary files exist and
// before any of them is renamed into place, the folder named by
// NV_FAULT_FOLDER is moved away (to the same name with ".moved" appended),
// and, when NV_FAULT_LINK is set, a symbolic link to that text is put in
// its place. The rename then goes ahead as asked. Nothing happens without
// NV_FAULT_FOLDER.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int faulted;

static void fault(void) {
  const char* folder = getenv("NV_FAULT_FOLDER");
  if (faulted || folder == NULL) return;
  faulted = 1;
  char moved[4096];
  snprintf(moved, sizeof moved, "%s.moved", folder);
  int (*realRename)(const char*, const char*) =
      (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (realRename(folder, moved) != 0) abort();
  const char* link = getenv("NV_FAULT_LINK");
  if (link != NULL && symlink(link, folder) != 0) abort();
}

int rename(const char* from, const char* to) {
  fault();
  int (*realRename)(const char*, const char*) =
      (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return realRename(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  fault();
  int (*realRenameat)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return realRenameat(fromFolder, from, toFolder, to);
}
