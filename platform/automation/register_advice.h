// What a failed creation tells its caller to run: the regsvr that belongs to
// this runtime and the server library beside the runtime that serves the
// class, as one command that works as printed.
//
// Both are looked for relative to the runtime library's own directory, so
// the advice names the files of the tree or install the caller runs from:
//   regsvr: DIR/regsvr (a build tree keeps programs and libraries in one
//           directory), else DIR/../bin/regsvr or DIR/../../bin/regsvr (an
//           install, its libraries in lib/ or lib/<multiarch>/); it must be
//           an executable regular file.
//   server: a file lib*.so or lib*.so.* in DIR that is a 64-bit ELF shared
//           object defining DllGetClassObject and DllRegisterServer (read
//           from its dynamic symbol table, without loading it), and whose
//           DllGetClassObject then hands out a class factory for the class.
//           It is named by its SONAME when DIR holds that name for the same
//           file (libsvckit32.so.1, as an install registers it).
// When the registry was chosen by AUTOMATION_REGISTRY the command sets it
// too, so that it registers where the failed creation looked.
#pragma once

#include <string>

#include "platform/automation/oleauto.h"
#include "platform/automation/registry_location.h"

namespace automation {

// DIR's regsvr as above; empty when there is none.
std::string FindRegsvr(const std::string& runtime_dir);

// The library in DIR that serves `clsid`, as above; empty when none does.
std::string FindServerLibrary(const std::string& runtime_dir, REFCLSID clsid);

// `word` as one word of a POSIX shell command: unchanged when it holds only
// characters the shell takes literally, else in single quotes.
std::string ShellWord(const std::string& word);

// The advice to append to a creation failure of `clsid` whose registry is
// `where` and which found `registered` named for the class there (empty
// when the class is not registered): "; register it with: COMMAND", or a
// weaker form naming what is missing. Empty when the library beside the
// runtime is the very file already registered (registering it again would
// change nothing) or when there is no registry to register into.
std::string RegisterAdvice(const std::string& runtime_dir, const RegistryLocation& where,
                           REFCLSID clsid, const std::string& registered);

}  // namespace automation
