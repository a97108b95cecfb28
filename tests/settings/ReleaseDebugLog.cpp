// Compiled as in a release build, to show that debugLog's arguments are never evaluated there.
#ifndef NDEBUG
#define NDEBUG
#endif
#include "settings/DebugLog.h"

void logInReleaseBuild(int (*argument)())
{
    debugLog("📜 History:", argument());
    (void)argument;
}
