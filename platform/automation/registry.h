// The registry that in-process servers register into (the key layouts a
// server writes are class_registration.h's).
//
// The registry is one text file, found as registry_location.h says
// ($AUTOMATION_REGISTRY, a build tree's own, or the per-user one). Every
// lookup reads it afresh; every change takes an exclusive lock on "<file>.lock", reads the
// file, applies the change and replaces the file by rename, so a reader sees
// either the old or the new file, never a half-written one. The new file is
// written under a name no one can guess ("<file>.<random>.tmp" beside it),
// created exclusively and never through a symbolic link, and neither is the
// lock file opened through one: a link planted in the directory can neither
// catch the write nor point it at another file.
//
// Format: a line "[path]" opens a key (components separated by backslashes);
// the lines below it give its values, `@="text"` the default value and
// `"Name"="text"` a named one, with \\, \" and \n escaped inside the quotes.
// Blank lines and lines starting with # or ; are ignored. A file with any
// other line is refused as a whole (REGDB_E_READREGDB), so that nothing in it
// is lost by a rewrite. Key paths and value names compare case-insensitively
// (ASCII), as the platform's do; texts are UTF-8.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/oleauto.h"
#include "platform/automation/registry_location.h"

namespace automation {

// The contents of a registry file.
struct RegKey {
  std::string path;                                         // as first written
  std::vector<std::pair<std::string, std::string>> values;  // name ("" = default), data
  bool operator==(const RegKey&) const = default;
};
// Keys by their lower-case path; a key exists when it is listed or has a
// listed descendant.
using RegTree = std::map<std::string, RegKey>;

// Reads the text of a registry file into *tree; REGDB_E_READREGDB, with
// "file:line: what" in RegLastError, for a text with a line that does not fit
// the format. `file` only names the text in that message.
HRESULT ParseRegistryText(std::string_view file, std::string_view text, RegTree* tree);
// The text of a registry file holding `tree`, which ParseRegistryText reads
// back as the same tree.
std::string RegistryText(const RegTree& tree);

// A description of the last failure of a registry function on this thread.
std::string RegLastError();
// Records `message` as that description and returns hr, for the helpers
// built on these calls.
HRESULT RegFail(HRESULT hr, std::string message);

// `name` empty means the key's default value.
HRESULT RegSetValue(std::string_view key, std::string_view name, std::string_view data);

struct RegValue {
  std::string key;
  std::string name;
  std::string data;
};
// Several values in one atomic change.
HRESULT RegSetValues(const std::vector<RegValue>& values);

// REGDB_E_KEYMISSING when the key or the value does not exist.
HRESULT RegQueryValue(std::string_view key, std::string_view name, std::string* data);

bool RegKeyExists(std::string_view key);

// The names of the direct subkeys of `key` (of the root when empty).
HRESULT RegEnumKeys(std::string_view key, std::vector<std::string>* names);

// Removes the key with every value and subkey; S_FALSE when it did not exist.
HRESULT RegDeleteTree(std::string_view key);
// Several trees in one atomic change; S_FALSE when none existed.
HRESULT RegDeleteTrees(const std::vector<std::string>& keys);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(REFGUID guid);

}  // namespace automation
