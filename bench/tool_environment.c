/*
 * Builds the environment array for one launch of the tool, mostly from borrowed pointers: the
 * inherited entries still belong to environ and the fixed ones are string literals. Only the
 * library path entry is allocated, and it goes in last, so it survives the removal of repeated
 * names and the free function finds it by position. Callers must therefore leave the array's order
 * and its end as they are.
 */
#include "tool_environment.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern char** environ;

static const char kFallbackLibrary[] = "/nbrapp/pkg/content/lib";

/* The "LD_LIBRARY_PATH=..." entry; its text is the one allocation freed
 * with the array. */
static char* libraryPathEntry(const char* tool) {
  const char* folder = getenv("VELLIX_LIB_PATH");
  char candidate[4096] = "";
  if (folder == NULL || folder[0] == '\0') {
    folder = kFallbackLibrary;
    /* "<tool's folder>/../lib", cleaned: the folder above the tool's, then "lib". */
    const char* toolEnd = strrchr(tool, '/');
    if (tool[0] == '/' && toolEnd != NULL) {
      /* Walks back from the slash before the file name to the one before its folder:
         /opt/x/bin/tool gives /opt/x/lib, while /bin/tool stops at the first character and gives
         /lib. */
      const char* parentEnd = toolEnd;
      while (parentEnd > tool && *--parentEnd != '/') {
      }
      snprintf(candidate, sizeof candidate, "%.*s/lib", (int)(parentEnd - tool), tool);
      struct stat status;
      if (stat(candidate, &status) == 0 && S_ISDIR(status.st_mode)) folder = candidate;
    }
  }
  const char* inherited = getenv("LD_LIBRARY_PATH");
  /* An empty inherited value must add no colon, since the loader reads an empty element as the
     current directory. */
  const int hasInherited = inherited != NULL && inherited[0] != '\0';
  const size_t size = strlen("LD_LIBRARY_PATH=") + strlen(folder) +
                      (hasInherited ? 1 + strlen(inherited) : 0) + 1;
  char* entry = malloc(size);
  if (entry == NULL) exit(1);
  snprintf(entry, size, "LD_LIBRARY_PATH=%s%s%s", folder, hasInherited ? ":" : "",
           hasInherited ? inherited : "");
  return entry;
}

static int sameName(const char* a, const char* b) {
  /* Testing the character after the name keeps HOME from matching HOMEDIR=x. */
  const size_t length = strcspn(a, "=");
  return strncmp(a, b, length) == 0 && (b[length] == '=' || b[length] == '\0');
}

char** toolEnvironment(const char* tool) {
  size_t inherited = 0;
  while (environ[inherited] != NULL) ++inherited;
  const char* fixed[] = {"VELLIX_NO_AUTO_INSTALL=1", "VELLIX_NO_AUTO_RESIDENT=1",
                         "VELLIX_SKIP_UPDATE=1", "DOTNET_SYSTEM_GLOBALIZATION_INVARIANT=1",
                         "HOME=/tmp"};
  const size_t fixedCount = sizeof fixed / sizeof fixed[0];
  const size_t count = inherited + fixedCount + 1;
  char** all = calloc(count + 1, sizeof(char*));
  if (all == NULL) exit(1);
  for (size_t i = 0; i < inherited; ++i) all[i] = environ[i];
  for (size_t i = 0; i < fixedCount; ++i) all[inherited + i] = (char*)fixed[i];
  all[count - 1] = libraryPathEntry(tool);
  /* Each name's last entry stays at its place; the library path, last of
   * all, always stays. */
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    int later = 0;
    /* An inherited HOME=/root is dropped here because HOME=/tmp follows it. */
    for (size_t j = i + 1; j < count && !later; ++j) later = sameName(all[i], all[j]);
    if (!later) all[kept++] = all[i];
  }
  all[kept] = NULL;
  return all;
}

void freeToolEnvironment(char** environment) {
  size_t last = 0;
  while (environment[last + 1] != NULL) ++last;
  free(environment[last]);
  free(environment);
}
