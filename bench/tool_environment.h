/* The environment that every launch of the tool must carry: the launcher's
 * own environment, then VELLIX_NO_AUTO_INSTALL=1, VELLIX_NO_AUTO_RESIDENT=1,
 * VELLIX_SKIP_UPDATE=1, DOTNET_SYSTEM_GLOBALIZATION_INVARIANT=1, HOME=/tmp and
 * LD_LIBRARY_PATH with the tool's library folder in front, each name kept
 * once (its last entry, at its own place). The baselines that start the tool
 * build it as the service does, afresh at each launch, so that a ratio
 * against them shows what the service adds and not what the launch contract
 * costs the tool. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The environment for launching the tool at `tool`, an absolute path without
 * "." or ".." components. The library folder is VELLIX_LIB_PATH when set
 * and not empty, else the folder "lib" beside the tool's own folder when it
 * is a directory, else "/nbrapp/pkg/content/lib". Null-terminated; the
 * caller frees it with freeToolEnvironment. Exits the process when memory
 * runs out. */
char** toolEnvironment(const char* tool);

void freeToolEnvironment(char** environment);

#ifdef __cplusplus
}
#endif
