#pragma once

// The offline demo program: the application set up as the real entry does, and the main
// window built without services on a history folder of its own, with the sample tasks.

#include <filesystem>

#include "app/main.h"

namespace velko {

// <home>/.velkoaidownloader-demo/local_history.json, the preferences beside it: demo tasks
// never mix with the real history in <home>/.velkoaidownloader/.
std::filesystem::path demo_history_path();
// prepare_application, then the demo's profile lock (ProfileInUse when another demo runs on
// it, platform::LockEntryUnusable when its lock cannot be taken), then the demo window on
// demo_history_path() with the sample tasks seeded (only into an empty history). No services,
// no key file, no network.
Application create_demo_application(int& argc, char** argv);
// The whole demo run; its result is the process exit code (ALREADY_RUNNING_EXIT_CODE when
// another demo runs on the same profile).
int run_demo(int argc, char** argv);

}  // namespace velko
