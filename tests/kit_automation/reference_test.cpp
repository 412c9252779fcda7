// The member reference (docs/reference.md) against the type library that
// LoadTypeLib reads from the built kit, and against the interface that
// kit/svckit32.h declares. The reference's member table must list exactly
// the type library's members with the same kind, slot, dispatch id,
// parameters (names, types, by-ref) and result; each member's section must
// carry the heading, the vtable declaration and the IDispatch line that
// follow from the type library; and svckit32.h must declare the same
// vtable, member for member.
//
// SVCKIT32_REFERENCE names another copy of the reference to check (to see
// the checker fail on a broken one by hand).
#include <gtest/gtest.h>

#include <limits.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/svckit32.h"
#include "platform/automation/oleauto.h"

namespace {

// ---- The member description both sides are brought to.

struct Param {
  std::string name;
  std::string type;  // I4, BSTR, BOOL, DATE; anything else names what was found
  bool by_ref = false;
};

// Rows of the reference and functions of the type library are both turned into this form, so that
// they can be compared field by field as plain text and numbers.
struct Member {
  std::string name;
  std::string kind;  // method, property
  int slot = 0;
  // Unsigned, while the type library's memid is signed; both sides are cast so that Hex prints the
  // same digits.
  uint32_t id = 0;
  std::vector<Param> params;
  std::string result;  // a type, or none
};

using Problems = std::vector<std::string>;

// Always eight upper-case digits, such as 0x6003001C. Section headings are matched against this
// text, so they need the same spelling, while the ids in the table are parsed as numbers and may
// use lower case.
std::string Hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
  return text;
}

// The carriage return counts as blank, so a file with CRLF line ends compares like one without.
// Text that is entirely blank becomes "".
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(Trim(part));
  // getline yields nothing after a final separator, so the empty last part is added by hand. "| a
  // |" split at '|' gives "", "a", "", and the row check depends on both empty ends.
  if (!s.empty() && s.back() == sep) parts.push_back("");
  return parts;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be read gives "", the same as an empty one, so callers must treat empty text
// as a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The reference: its member table.

constexpr const char* kTableHeader = "| Member | Kind | Slot | Dispatch id | Parameters | Result |";

// The whole text must be a number in the given base. value is set even when the answer is false:
// "12x" stores 12, and the caller goes on with that after reporting the cell.
bool ParseInt(const std::string& text, int base, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, base);
  return *end == '\0';
}

// "ClientHandle I4" or "ClientHandle I4 by-ref".
bool ParseParam(const std::string& text, Param& param) {
  std::istringstream words(text);
  std::string by_ref, extra;
  if (!(words >> param.name >> param.type)) return false;
  // With two words this read fails and by_ref stays empty, which means by value. A third word
  // other than by-ref, as in "Start I4 byref", makes the text invalid.
  if (words >> by_ref && by_ref != "by-ref") return false;
  param.by_ref = by_ref == "by-ref";
  // A fourth word is refused. After a two-word text the stream has already failed, so this read
  // fails as well and the answer is true.
  return !(words >> extra);
}

// Reads the first table that has the exact header, up to the first line that does not start with
// '|'. Faults are added to problems and reading goes on, so one run reports as many as possible.
std::vector<Member> ParseMemberTable(const std::string& reference, Problems& problems) {
  std::vector<Member> members;
  const std::vector<std::string> lines = Lines(reference);
  size_t at = 0;
  while (at < lines.size() && Trim(lines[at]) != kTableHeader) ++at;
  if (at == lines.size()) {
    problems.push_back(std::string("the reference has no member table (header ") + kTableHeader +
                       ")");
    return members;
  }
  // Starts two lines below the header to skip the row of dashes. A blank line inside the table
  // would end it, and the members after it would be reported as missing.
  for (size_t i = at + 2; i < lines.size() && Trim(lines[i]).starts_with("|"); ++i) {
    // lines is indexed from 0, while editors count from 1.
    const std::string where = "reference line " + std::to_string(i + 1) + ": ";
    std::vector<std::string> cells = Split(Trim(lines[i]), '|');
    // A row "| a | b |" splits into "", "a", "b", "".
    if (cells.size() != 8 || !cells.front().empty() || !cells.back().empty()) {
      problems.push_back(where + "a row needs 6 cells: " + lines[i]);
      // The row is dropped, so its member is later reported as missing from the table too.
      continue;
    }
    Member m;
    m.name = cells[1];
    // Backticks around the name are optional. The size check keeps a cell of two bare backticks
    // from becoming an empty name.
    if (m.name.size() > 2 && m.name.front() == '`' && m.name.back() == '`')
      m.name = m.name.substr(1, m.name.size() - 2);
    m.kind = cells[2];
    long long slot = 0;
    long long id = 0;
    if (!ParseInt(cells[3], 10, slot)) problems.push_back(where + "slot \"" + cells[3] + "\"");
    // The prefix is tested first, so "60030020" is not parsed at all and id stays 0. CompareMember
    // then reports a differing id besides this problem.
    if (!cells[4].starts_with("0x") || !ParseInt(cells[4].substr(2), 16, id))
      problems.push_back(where + "dispatch id \"" + cells[4] + "\" (0x and hexadecimal digits)");
    m.slot = static_cast<int>(slot);
    m.id = static_cast<uint32_t>(id);
    if (cells[5] != "none") {
      for (const std::string& text : Split(cells[5], ',')) {
        Param p;
        if (!ParseParam(text, p)) {
          problems.push_back(where + "parameter \"" + text + "\" (NAME TYPE, or NAME TYPE by-ref)");
          // The bad parameter is left out, which normally makes the number of parameters differ
          // from the type library's as well.
          continue;
        }
        m.params.push_back(p);
      }
    }
    m.result = cells[6];
    // A row with a bad number or parameter is still kept, so that its other cells are compared.
    members.push_back(m);
  }
  return members;
}

// ---- The type library: the dispatch view of _Clients and its vtable view.

std::string Narrow(BSTR text) {
  std::string out;
  // A null text gives "", which is what the vtable view passes for its parameter names. Characters
  // outside ASCII become '?', so such a name cannot match a correct row by accident.
  for (UINT i = 0; text && i < SysStringLen(text); ++i)
    out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

// The strings are the words used in the reference's table. An unexpected type is not an error
// here: VT_R8, for instance, becomes "VT_5", and the comparison then shows it as a difference.
std::string TypeName(VARTYPE vt) {
  switch (vt) {
    case VT_I4:
      return "I4";
    case VT_BSTR:
      return "BSTR";
    case VT_BOOL:
      return "BOOL";
    case VT_DATE:
      return "DATE";
    case VT_VOID:
    case VT_EMPTY:
      return "none";
    default:
      return "VT_" + std::to_string(vt);
  }
}

// A parameter as the dispatch view describes it; its flags must say in (by
// value) or in and out (by reference), else the type names what they say.
Param DescribeParam(const ELEMDESC& e, BSTR name) {
  Param p;
  p.name = Narrow(name);
  const USHORT flags = e.paramdesc.wParamFlags;
  // By reference is recognised by the pointer type alone; the flags are checked separately below.
  // A pointer without a target type is named after VT_PTR itself.
  p.by_ref = e.tdesc.vt == VT_PTR;
  p.type = TypeName(p.by_ref && e.tdesc.lptdesc ? e.tdesc.lptdesc->vt : e.tdesc.vt);
  const USHORT expected = p.by_ref ? PARAMFLAG_FIN | PARAMFLAG_FOUT : PARAMFLAG_FIN;
  // Wrong flags are written into the type text, such as "I4 (parameter flags 2)". The ordinary
  // type comparison then fails and shows the cause, with no extra field needed.
  if (flags != expected) p.type += " (parameter flags " + std::to_string(flags) + ")";
  return p;
}

// The members of the dispatch view, in its order; problems of the vtable
// view (which must agree: HRESULT, the same parameters, the result as the
// trailing [out, retval] pointer) are added to `problems`.
std::vector<Member> DescribeTypeLib(ITypeInfo* dispatch, ITypeInfo* vtable, Problems& problems) {
  std::vector<Member> members;
  TYPEATTR* attr = nullptr;
  if (dispatch->GetTypeAttr(&attr) != S_OK) {
    problems.push_back("the dispatch view has no type attributes");
    return members;
  }
  // Copied first, because attr must not be read after it is released.
  const UINT count = attr->cFuncs;
  dispatch->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* fd = nullptr;
    if (dispatch->GetFuncDesc(i, &fd) != S_OK) {
      problems.push_back("the dispatch view has no function " + std::to_string(i));
      continue;
    }
    // Room for the member's name and 15 parameters. The array starts as null and named as 0, so if
    // GetNames fails the names come out empty and the loop that frees them does nothing.
    BSTR names[16] = {};
    UINT named = 0;
    dispatch->GetNames(fd->memid, names, 16, &named);
    Member m;
    m.name = Narrow(names[0]);
    m.kind = fd->invkind == INVOKE_FUNC          ? "method"
             : fd->invkind == INVOKE_PROPERTYGET ? "property"
                                                 : "invoke kind " + std::to_string(fd->invkind);
    // oVft is in bytes: with 8-byte pointers, offset 120 is slot 15.
    m.slot = fd->oVft / static_cast<int>(sizeof(void*));
    m.id = static_cast<uint32_t>(fd->memid);
    for (SHORT p = 0; p < fd->cParams; ++p)
      m.params.push_back(DescribeParam(fd->lprgelemdescParam[p],
                                       static_cast<UINT>(p) + 1 < named ? names[p + 1] : nullptr));
    m.result = TypeName(fd->elemdescFunc.tdesc.vt);
    // Narrow has copied the texts by now, so the ones GetNames handed over can be freed.
    for (UINT n = 0; n < named; ++n) SysFreeString(names[n]);
    dispatch->ReleaseFuncDesc(fd);

    const std::string where = "vtable view of " + m.name + ": ";
    FUNCDESC* vd = nullptr;
    // The same index is used in both views, so they must list their functions in the same order. A
    // difference in order shows up as another member id.
    if (vtable->GetFuncDesc(i, &vd) != S_OK) {
      problems.push_back(where + "missing");
    } else {
      const bool retval = m.result != "none";
      if (static_cast<uint32_t>(vd->memid) != m.id) problems.push_back(where + "another member id");
      if (vd->oVft != m.slot * static_cast<int>(sizeof(void*)))
        problems.push_back(where + "another slot");
      if (vd->funckind != FUNC_PUREVIRTUAL || vd->elemdescFunc.tdesc.vt != VT_HRESULT)
        problems.push_back(where + "not a pure virtual function returning HRESULT");
      // A result adds one trailing parameter in the vtable view. SendData has two parameters and a
      // result, so three are expected; CloseClient has one and no result, so one.
      if (static_cast<size_t>(vd->cParams) != m.params.size() + (retval ? 1 : 0)) {
        problems.push_back(where + std::to_string(vd->cParams) + " parameters");
      } else {
        for (size_t p = 0; p < m.params.size(); ++p) {
          // Names are not compared in this view, so none is passed. Wrong flags are still noticed,
          // since DescribeParam puts them into the type.
          const Param got = DescribeParam(vd->lprgelemdescParam[p], nullptr);
          if (got.type != m.params[p].type || got.by_ref != m.params[p].by_ref)
            problems.push_back(where + "parameter " + std::to_string(p + 1) + " differs");
        }
        if (retval) {
          // The index is in range because the count was checked above to include this last
          // parameter.
          const ELEMDESC& r = vd->lprgelemdescParam[m.params.size()];
          if (r.tdesc.vt != VT_PTR || !r.tdesc.lptdesc ||
              TypeName(r.tdesc.lptdesc->vt) != m.result ||
              r.paramdesc.wParamFlags != (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL))
            problems.push_back(where + "the result is not an [out, retval] " + m.result);
        }
      }
      vtable->ReleaseFuncDesc(vd);
    }
    members.push_back(m);
  }
  return members;
}

// ---- Comparing the two, and what each member's section must show.

std::string ParamText(const Param& p) {
  return p.name + " " + p.type + (p.by_ref ? " by-ref" : "");
}

// Builds the text of the table's parameter cell, with the word none for an empty list, so that
// problems can be read side by side with the reference.
std::string ParamsText(const std::vector<Param>& params) {
  std::string text;
  for (const Param& p : params) text += (text.empty() ? "" : ", ") + ParamText(p);
  return text.empty() ? "none" : text;
}

void CompareMember(const Member& doc, const Member& lib, Problems& problems) {
  const std::string where = doc.name + ": ";
  // Both values arrive as text, already in the form the reference uses, so the message can show
  // them directly.
  auto differ = [&](const std::string& what, const std::string& in_doc, const std::string& in_lib) {
    if (in_doc != in_lib)
      problems.push_back(where + what + " is " + in_doc + " in the reference, " + in_lib +
                         " in the type library");
  };
  differ("kind", doc.kind, lib.kind);
  differ("slot", std::to_string(doc.slot), std::to_string(lib.slot));
  differ("dispatch id", Hex(doc.id), Hex(lib.id));
  differ("result", doc.result, lib.result);
  if (doc.params.size() != lib.params.size()) {
    problems.push_back(where + std::to_string(doc.params.size()) +
                       " parameters in the reference (" + ParamsText(doc.params) + "), " +
                       std::to_string(lib.params.size()) + " in the type library (" +
                       ParamsText(lib.params) + ")");
    // With different counts the positions no longer correspond, and the loop below would read past
    // the shorter list.
    return;
  }
  for (size_t p = 0; p < doc.params.size(); ++p) {
    // Labelled with the type library's name, because the one in the reference may be what is
    // wrong. TimerIndex in place of TOIndex is reported as "parameter 2 (TOIndex)".
    differ("parameter " + std::to_string(p + 1) + " (" + lib.params[p].name + ")",
           ParamText(doc.params[p]), ParamText(lib.params[p]));
  }
}

// Exact, case-sensitive match that returns the first hit. The pointer leads into members and is
// valid only while that vector is left unchanged.
const Member* Find(const std::vector<Member>& members, const std::string& name) {
  for (const Member& m : members)
    if (m.name == name) return &m;
  return nullptr;
}

std::string CppType(const Param& p) {
  // The interface passes nothing but I4 by reference. "?" is no C++ type, so any other kind fails
  // to match a declaration instead of passing unnoticed.
  if (p.by_ref) return p.type == "I4" ? "int32_t*" : "?";
  if (p.type == "I4") return "int32_t";
  if (p.type == "BOOL") return "VARIANT_BOOL";
  return p.type;  // BSTR, DATE
}

// The vtable declaration, as kit/svckit32.h spells it without `virtual` and `= 0`.
std::string Declaration(const Member& m) {
  // For the property Status with one I4 parameter and an I4 result this gives "HRESULT
  // get_Status(int32_t ClientHandle, int32_t* result);". Header and reference must match it
  // character for character, spaces included.
  std::string text = "HRESULT " + std::string(m.kind == "property" ? "get_" : "") + m.name + "(";
  std::string params;
  for (const Param& p : m.params)
    params += (params.empty() ? "" : ", ") + CppType(p) + " " + p.name;
  if (m.result != "none") {
    // Treated as a by-value parameter, with the star added below, because CppType's by-ref branch
    // knows I4 alone while a result can also be BSTR, BOOL or DATE.
    Param result{"result", m.result, false};
    params += (params.empty() ? "" : ", ") + CppType(result) + "* result";
  }
  return text + params + ");";
}

std::string VarTypeName(const Param& p) {
  return (p.by_ref ? "VT_BYREF|VT_" : "VT_") + p.type;
}

// CheckTimeouts gives "DISPATCH_METHOD CheckTimeouts(Start: VT_I4, Mask: VT_BYREF|VT_I4) ->
// VT_I4".
std::string DispatchLine(const Member& m) {
  std::string params;
  for (const Param& p : m.params)
    params += (params.empty() ? "" : ", ") + p.name + ": " + VarTypeName(p);
  const std::string result = m.result == "none" ? "no result" : "VT_" + m.result;
  return std::string(m.kind == "property" ? "DISPATCH_PROPERTYGET " : "DISPATCH_METHOD ") + m.name +
         "(" + params + ") -> " + result;
}

std::string Heading(const Member& m) {
  return "### `" + m.name + "` \u2014 slot " + std::to_string(m.slot) + ", dispatch id " +
         Hex(m.id);
}

// Everything in the reference that must agree with the type library.
Problems CheckReference(const std::string& reference, const std::vector<Member>& lib) {
  Problems problems;
  const std::vector<Member> doc = ParseMemberTable(reference, problems);
  for (size_t i = 0; i < doc.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Needed because Find returns the first row with a name, so a second, contradicting row
      // would otherwise go unseen.
      if (doc[j].name == doc[i].name) problems.push_back(doc[i].name + " is listed twice");
    }
  }
  for (const Member& m : lib) {
    const Member* d = Find(doc, m.name);
    if (!d) {
      problems.push_back(m.name + " is in the type library but not in the reference's table");
    } else {
      CompareMember(*d, m, problems);
    }
  }
  // The reverse direction: the loop above cannot notice rows for members that the type library
  // does not have.
  for (const Member& d : doc) {
    if (!Find(lib, d.name))
      problems.push_back(d.name + " is in the reference's table but not in the type library");
  }

  std::vector<std::string> lines = Lines(reference);
  for (std::string& line : lines) line = Trim(line);
  // The whole trimmed line must be equal. Indentation does not matter, but a declaration broken
  // over two lines or followed by other text is not found.
  auto has_line = [&](const std::string& wanted) {
    for (const std::string& line : lines)
      if (line == wanted) return true;
    return false;
  };
  // The wanted lines are built from the type library and not from the table, so a wrong row does
  // not lead to wrong demands on the sections. Where in the reference a line stands is not
  // checked.
  for (const Member& m : lib) {
    if (!has_line(Heading(m))) problems.push_back(m.name + ": no section headed " + Heading(m));
    if (!has_line(Declaration(m)))
      problems.push_back(m.name + ": no vtable declaration " + Declaration(m));
    if (!has_line(DispatchLine(m)))
      problems.push_back(m.name + ": no IDispatch line " + DispatchLine(m));
  }
  return problems;
}

// The declarations of struct _Clients in svckit32.h, comments and line
// breaks gone, `virtual` and `= 0` dropped.
std::vector<std::string> HeaderDeclarations(const std::string& header, Problems& problems) {
  std::vector<std::string> declarations;
  const size_t begin = header.find("struct _Clients : IDispatch {");
  // Looks for a closing brace at the start of a line. If begin was not found, this search starts
  // at npos and fails too, so the check below covers both cases.
  const size_t end = header.find("\n};", begin);
  if (begin == std::string::npos || end == std::string::npos) {
    problems.push_back("svckit32.h declares no struct _Clients : IDispatch");
    return declarations;
  }
  std::string body;
  for (const std::string& line : Lines(header.substr(begin, end - begin))) {
    // Cuts the line at its // comment; without one, find gives npos and the line is kept whole.
    // The added space stands for the line break, so words on neighbouring lines do not run
    // together.
    body += line.substr(0, line.find("//")) + " ";
  }
  body = body.substr(body.find('{') + 1);
  std::string flat;
  for (char c : body) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    // Leaves out a blank at the start, after another blank or after '('. Together with the next
    // line this brings a declaration wrapped over several lines to the single spacing that
    // Declaration produces.
    if (c == ' ' && (flat.empty() || flat.back() == ' ' || flat.back() == '(')) continue;
    if (c == ')' && !flat.empty() && flat.back() == ' ') flat.pop_back();
    flat += c;
  }
  for (std::string declaration : Split(flat, ';')) {
    // The blank rest after the last semicolon is not a declaration.
    if (declaration.empty()) continue;
    // 8 is the length of "virtual " and, in the next line, 4 that of " = 0". Split has trimmed the
    // piece, so both stand right at its ends.
    if (declaration.starts_with("virtual ")) declaration.erase(0, 8);
    if (declaration.ends_with(" = 0")) declaration.erase(declaration.size() - 4);
    // Split removed the semicolon; it is put back because Declaration ends with one.
    declarations.push_back(declaration + ";");
  }
  return declarations;
}

std::string LibraryPath() {
  char buf[PATH_MAX];
  return realpath(SVCKIT32_PATH, buf) ? buf : SVCKIT32_PATH;
}

std::string ReferencePath() {
  const char* other = std::getenv("SVCKIT32_REFERENCE");
  // An empty variable counts as unset, so clearing it in the shell is enough to return to the
  // built-in path.
  return other && *other ? other : SVCKIT32_REFERENCE_PATH;
}

std::string Joined(const Problems& problems) {
  std::string text;
  for (const std::string& p : problems) text += "  " + p + "\n";
  return text;
}

class MemberReference : public ::testing::Test {
 protected:
  // Each step needs the one before, so the ASSERTs stop at the first failure. TearDown still runs
  // then and releases what was obtained.
  void SetUp() override {
    const std::string path = LibraryPath();
    ASSERT_EQ(LoadTypeLib(std::u16string(path.begin(), path.end()).c_str(), &lib_), S_OK);
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID__Clients, &dispatch_), S_OK);
    HREFTYPE ref = 0;
    ASSERT_EQ(dispatch_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
    ASSERT_EQ(dispatch_->GetRefTypeInfo(ref, &vtable_), S_OK);
    Problems problems;
    members_ = DescribeTypeLib(dispatch_, vtable_, problems);
    // The type library's two views must agree with each other before the reference can be judged
    // against them.
    ASSERT_TRUE(problems.empty()) << Joined(problems);
    reference_ = ReadFile(ReferencePath());
    ASSERT_FALSE(reference_.empty()) << "cannot read " << ReferencePath();
  }
  void TearDown() override {
    if (vtable_) vtable_->Release();
    if (dispatch_) dispatch_->Release();
    if (lib_) lib_->Release();
  }

  ITypeLib* lib_ = nullptr;
  ITypeInfo* dispatch_ = nullptr;
  ITypeInfo* vtable_ = nullptr;
  // In the order of the dispatch view, which HeaderDeclaresTheTypeLibrarysVtable takes as the
  // order of the vtable.
  std::vector<Member> members_;
  std::string reference_;
};

TEST_F(MemberReference, AgreesWithTheTypeLibrary) {
  // A fixed number, so that a member lost from both the type library and the reference does not
  // pass as agreement.
  ASSERT_EQ(members_.size(), 21u);
  const Problems problems = CheckReference(reference_, members_);
  EXPECT_TRUE(problems.empty()) << ReferencePath() << " and the type library disagree:\n"
                                << Joined(problems);
}

TEST_F(MemberReference, HeaderDeclaresTheTypeLibrarysVtable) {
  Problems problems;
  const std::vector<std::string> declared =
      HeaderDeclarations(ReadFile(SVCKIT32_HEADER_PATH), problems);
  ASSERT_TRUE(problems.empty()) << Joined(problems);
  // Stops on different lengths because the loop indexes both lists. Comparing by position, not by
  // name, is the point: two swapped declarations would change the vtable though both still exist.
  ASSERT_EQ(declared.size(), members_.size());
  for (size_t i = 0; i < members_.size(); ++i) {
    EXPECT_EQ(declared[i], Declaration(members_[i])) << "slot " << members_[i].slot;
  }
}

// The checker itself: each fault put into a copy of the reference is found.
struct Breakage {
  const char* what;
  std::string from;  // must occur exactly once in the reference
  std::string to;
  std::string expected;  // part of one of the problems reported
};

TEST_F(MemberReference, EveryKindOfDisagreementIsFound) {
  // Whole rows end with their line break, so that removing or adding one leaves no blank line that
  // would end the table early.
  const std::string last_row =
      "| `IterateClients` | property | 27 | 0x6803006C | Start I4 | I4 |\n";
  const std::string count_row = "| `ClientCount` | property | 26 | 0x68030068 | none | I4 |\n";
  // Each case changes one thing and names part of the problem it must cause. Others may be
  // reported as well: without the table header, for example, the members are also listed as
  // missing.
  const Breakage cases[] = {
      {"dispatch id", "| `SendData` | method | 15 | 0x6003003C |",
       "| `SendData` | method | 15 | 0x6003003D |", "SendData: dispatch id is 0x6003003D"},
      {"slot", "| `Add` | method | 8 |", "| `Add` | method | 9 |", "Add: slot is 9"},
      {"kind", "| `Status` | property |", "| `Status` | method |", "Status: kind is method"},
      {"by-ref lost", "| Start I4, Mask I4 by-ref |", "| Start I4, Mask I4 |",
       "CheckTimeouts: parameter 2 (Mask) is Mask I4 in the reference, Mask I4 by-ref"},
      {"by-ref added", "| ClientHandle I4, nStatus I4 |", "| ClientHandle I4 by-ref, nStatus I4 |",
       "SetStatus: parameter 1 (ClientHandle)"},
      {"parameter type", "| ClientHandle I4, Str BSTR |", "| ClientHandle I4, Str I4 |",
       "SendData: parameter 2 (Str) is Str I4"},
      {"parameter name", "| ClientHandle I4, TOIndex I4, nTime I4 |",
       "| ClientHandle I4, TimerIndex I4, nTime I4 |", "SetTimeout: parameter 2 (TOIndex)"},
      {"parameter dropped", "| ClientHandle I4, FlagIndex I4, nFlag I4 |",
       "| ClientHandle I4, FlagIndex I4 |", "SetFlag: 2 parameters in the reference"},
      {"parameter added", count_row,
       "| `ClientCount` | property | 26 | 0x68030068 | Start I4 | I4 |\n",
       "ClientCount: 1 parameters in the reference"},
      {"result type", "| ClientHandle I4 | DATE |", "| ClientHandle I4 | I4 |",
       "ClientCreate: result is I4"},
      {"result dropped", "| ClientHandle I4 | BOOL |", "| ClientHandle I4 | none |",
       "DataReady: result is none"},
      {"row missing", last_row, "",
       "IterateClients is in the type library but not in the reference's table"},
      {"row added", last_row,
       last_row + "| `Shutdown` | method | 28 | 0x60030070 | none | none |\n",
       "Shutdown is in the reference's table but not in the type library"},
      {"row twice", count_row, count_row + count_row, "ClientCount is listed twice"},
      {"malformed parameter", "| `Add` | method | 8 | 0x60030020 | Socket I4 | I4 |",
       "| `Add` | method | 8 | 0x60030020 | Socket | I4 |", "parameter \"Socket\""},
      {"malformed id", "| `Add` | method | 8 | 0x60030020 |", "| `Add` | method | 8 | 60030020 |",
       "dispatch id \"60030020\""},
      {"table gone", kTableHeader, "| Name | Kind | Slot | Dispatch id | Parameters | Result |",
       "the reference has no member table"},
      {"section heading", "### `SendData` \u2014 slot 15, dispatch id 0x6003003C",
       "### `SendData` \u2014 slot 15, dispatch id 0x6003003E", "SendData: no section headed"},
      {"vtable declaration",
       "HRESULT get_flags(int32_t ClientHandle, int32_t FlagIndex, int32_t* result);",
       "HRESULT get_flags(int32_t ClientHandle, int32_t FlagIndex, long* result);",
       "flags: no vtable declaration"},
      {"IDispatch line", "DISPATCH_METHOD SetTimeout(", "DISPATCH_PROPERTYGET SetTimeout(",
       "SetTimeout: no IDispatch line"},
  };
  // The unbroken reference must pass first, or a problem that was there already could be taken for
  // the one a case should cause.
  ASSERT_TRUE(CheckReference(reference_, members_).empty());
  for (const Breakage& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t at = reference_.find(c.from);
    ASSERT_NE(at, std::string::npos) << "the reference no longer holds: " << c.from;
    // With two matches the fault would go into the first, which may not be the place the case is
    // about.
    ASSERT_EQ(reference_.find(c.from, at + 1), std::string::npos) << "more than once: " << c.from;
    // A fresh copy for each case, so that faults do not add up.
    std::string broken = reference_;
    broken.replace(at, c.from.size(), c.to);
    const Problems problems = CheckReference(broken, members_);
    bool found = false;
    for (const std::string& p : problems) found = found || p.find(c.expected) != std::string::npos;
    EXPECT_TRUE(found) << "expected a problem with \"" << c.expected << "\"; got:\n"
                       << Joined(problems);
  }
}

TEST(MemberReferenceHeader, ReadsDeclarationsAcrossLinesAndComments) {
  // The sample has what the real header can contain: a declaration wrapped inside its parameter
  // list, a trailing comment and the closing brace at the start of a line.
  const std::string header =
      "struct _Clients : IDispatch {\n"
      "  virtual HRESULT Add(int32_t Socket,\n"
      "                      int32_t* result) = 0;  // 8\n"
      "  virtual HRESULT get_ClientCount(int32_t* result) = 0;\n"
      "};\n";
  Problems problems;
  const std::vector<std::string> declared = HeaderDeclarations(header, problems);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  EXPECT_EQ(declared, (std::vector<std::string>{"HRESULT Add(int32_t Socket, int32_t* result);",
                                                "HRESULT get_ClientCount(int32_t* result);"}));
  HeaderDeclarations("struct Other {};", problems);
  // problems was empty after the first call, so the single entry must come from the header without
  // the struct.
  EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
