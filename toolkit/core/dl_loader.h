// Loads the libraries by file name with dlopen, found on the program's run path.
#pragma once
#include "core/toolkit_core.h"

namespace qz::toolkit {

class DlLibraryLoader : public LibraryLoader {
 public:
  void* load(const char* file) override;
  void* symbol(void* library, const char* name) override;
  void unload(void* library) override;
};

}  // namespace qz::toolkit
