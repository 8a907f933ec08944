// Process-wide facts on Windows: a LOCALAPPDATA beyond ASCII goes through
// the UTF-16 environment into paths and into a child, and temporary
// directories lie below GetTempPathW.
#include "platform/system.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/path.h"
#include "tests/support/child_roles.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;
namespace testchild = ::corventide::testing::roles;
using namespace testchild;

// Restores a variable of this process when it goes.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name), value_(environmentValue(name)) {}
  ~SavedVariable() { setEnvironmentValue(name_, value_.empty() ? nullptr : &value_); }

 private:
  const char* name_;
  std::string value_;
};

TEST(Win32Environment, ANonAsciiLocalAppDataRoundTrips) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  SavedVariable saved("LOCALAPPDATA");
  const std::string value = pathToUtf8(directory.path()) + "\\Zoë 日本";
  ASSERT_TRUE(setEnvironmentValue("LOCALAPPDATA", &value));
  EXPECT_EQ(environmentValue("LOCALAPPDATA"), value);

  // The system sees the same UTF-16 text.
  wchar_t wide[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", wide, MAX_PATH);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::wstring(wide, length), pathFromUtf8(value).native());

  // A directory made from it carries exactly that name.
  ASSERT_TRUE(fs::create_directory(pathFromUtf8(value)));
  bool found = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory.path())) {
    found = found || pathToUtf8(entry.path().filename()) == "Zoë 日本";
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(fs::is_directory(pathFromUtf8(value + "\\..\\Zoë 日本")));

  // A child inherits it unchanged.
  StartedChild child = startChild(nullptr, {"environment", {"LOCALAPPDATA"}, {}, {}});
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  EXPECT_EQ(readToEnd(*child.output), "LOCALAPPDATA=" + value + "\n");
}

TEST(Win32Environment, AValueChangedBehindTheProgramIsSeen) {
  // No copy is kept: what SetEnvironmentVariableW set is what is read.
  EXPECT_TRUE(::SetEnvironmentVariableW(L"CORVENTIDE_SYSTEM_TEST_WIDE", L"\u00e9t\u00e9"));
  EXPECT_EQ(environmentValue("CORVENTIDE_SYSTEM_TEST_WIDE"), "été");
  EXPECT_TRUE(::SetEnvironmentVariableW(L"CORVENTIDE_SYSTEM_TEST_WIDE", nullptr));
  EXPECT_EQ(environmentValue("CORVENTIDE_SYSTEM_TEST_WIDE"), "");
}

TEST(Win32TemporaryDirectory, LiesBelowTheSystemsTemporaryPath) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  ASSERT_GT(length, 0u);
  const fs::path made = makeTemporaryDirectory("system-win32-test-");
  ASSERT_FALSE(made.empty());
  // GetTempPathW ends the path with a backslash.
  EXPECT_TRUE(fs::equivalent(made.parent_path(), fs::path(std::wstring(base, length)).parent_path()))
      << pathToUtf8(made);
  fs::remove(made);
}

}  // namespace
}  // namespace corventide::platform
