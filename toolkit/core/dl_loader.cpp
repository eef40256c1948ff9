/*
 * Each library has all its symbols resolved at load and keeps them out of the global symbol
 * namespace.
 */
#include "core/dl_loader.h"

#include <dlfcn.h>

namespace qz::toolkit {

void* DlLibraryLoader::load(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }

void* DlLibraryLoader::symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void DlLibraryLoader::unload(void* library) {
  if (library) dlclose(library);
}

}  // namespace qz::toolkit
