// Runs the tests under umockdev's preload library, which emulates /sys, /dev and udev for
// this process and the programs it starts. Without it, every test skips with the reason.
#include "emulated_bus.h"

int main(int argc, char** argv) {
  if (!emulated::preloaded() && !getenv("QZ_UMOCKDEV_TRIED")) {
    setenv("QZ_UMOCKDEV_TRIED", "1", 1);  // one attempt: a preload that fails is not retried
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
