// Libraries as files: opening one by its path, and finding the entry points
// that the library itself defines (automation servers for the runtime and
// regsvr, host libraries for the host binder).
#pragma once

#include <string>

namespace loader {

// dlopen(path, RTLD_NOW | RTLD_LOCAL); null for an empty path, which dlopen
// would take for the program itself.
void* OpenLibrary(const std::string& path);

// The address of `symbol` when the library of `handle` defines it itself;
// null when it does not, even where a library it depends on does (dlsym
// alone searches those too, and would hand out another server's entry point).
void* OwnSymbol(void* handle, const char* symbol);

// The absolute path of the loaded file that contains `address`; empty when unknown.
std::string ModulePath(const void* address);

}  // namespace loader
