// Files on Windows: no handle is inheritable, the share modes of the marker
// protocol against other openers, FILETIME conversion, devices in a file's
// place, a replace while the target is open, and closing a handle.
#include "platform/file.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/path.h"
#include "tests/support/child_roles.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;
namespace testchild = ::corventide::testing::roles;
using testchild::TempDirectory;

// Repeats the value from file_win32.cpp, whose copy sits in an unnamed namespace and cannot be
// reached from here.
constexpr std::uint64_t kFileTimeAt1970 = 116444736000000000ULL;

HANDLE handleOf(const FileHandle& handle) { return reinterpret_cast<HANDLE>(handle.native()); }

// A failed query gives false as well, so the tests assert valid() before they rely on this answer.
bool inheritable(const FileHandle& handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handleOf(handle), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Takes the raw value because a closed FileHandle holds only kInvalid. Windows may give a freed
// value to the next handle, so the answer means something only if nothing is opened between the
// close and this call.
bool handleExists(FileHandle::Native handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
}

// Another program's open of `path`; invalid when it is refused.
FileHandle openAsAnotherProgram(const fs::path& path, DWORD access, DWORD share) {
  // OPEN_EXISTING keeps the probe from creating or truncating the file it tests.
  HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle == INVALID_HANDLE_VALUE ? FileHandle()
                                        : FileHandle(reinterpret_cast<FileHandle::Native>(handle));
}

// A file that cannot be opened reads as an empty string, so callers compare with non-empty text.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement, so no handle of it is
// left to disturb the share modes tested next.
void put(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class Win32FileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on paths built
  // from an empty directory.
  void SetUp() override { ASSERT_FALSE(directory.path().empty()); }
  const fs::path& dir() const { return directory.path(); }

  TempDirectory directory;
};

TEST_F(Win32FileTest, NoHandleIsInheritable) {
  const fs::path marker = dir() / ".active";
  FileHandle owner = openMarkerAsOwner(marker);
  ASSERT_TRUE(owner.valid());
  EXPECT_FALSE(inheritable(owner));
  // The owner has to go first: the cleaner opens with share mode 0, which is refused while a
  // handle with write access exists. The marker stays on disk, as the cleaner's OPEN_EXISTING
  // needs.
  owner.close();
  const FileHandle cleaner = openMarkerAsCleaner(marker);
  ASSERT_TRUE(cleaner.valid());
  EXPECT_FALSE(inheritable(cleaner));
  const FileHandle appended = openForAppend(dir() / "output.log");
  ASSERT_TRUE(appended.valid());
  EXPECT_FALSE(inheritable(appended));
  const FileHandle written = openForWriting(dir() / "endpoint.tmp");
  ASSERT_TRUE(written.valid());
  EXPECT_FALSE(inheritable(written));
}

TEST_F(Win32FileTest, TheMarkersShareModesAgainstOtherOpeners) {
  const fs::path marker = dir() / ".active";
  struct Case {
    const char* name;
    DWORD access;
    DWORD share;
    bool whileOwnerHolds;  // the open succeeds while the owner holds the marker
  };
  constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Windows checks sharing both ways: the newcomer's access must be allowed by the holder's share
  // mode, and the holder's access by the newcomer's. The owner writes and shares reading only, so
  // the second row fails on the newcomer's share mode, the last two on the owner's.
  const Case cases[] = {
      {"reader sharing everything", GENERIC_READ, kAll, true},
      {"reader that refuses to share writing", GENERIC_READ, FILE_SHARE_READ, false},
      {"reader that shares writing only (the owner does not read)", GENERIC_READ, FILE_SHARE_WRITE,
       true},
      {"writer sharing everything", GENERIC_WRITE, kAll, false},
      {"deleter sharing everything", DELETE, kAll, false},
  };
  FileHandle owner = openMarkerAsOwner(marker);
  ASSERT_TRUE(owner.valid());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The probe's handle is a temporary that closes with this statement, so each case meets the
    // owner's handle alone.
    EXPECT_EQ(openAsAnotherProgram(marker, test.access, test.share).valid(), test.whileOwnerHolds);
  }
  owner.close();
  // A cleaner shares nothing: nobody else gets in.
  const FileHandle cleaner = openMarkerAsCleaner(marker);
  ASSERT_TRUE(cleaner.valid());
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string("cleaner holds it, ") + test.name);
    EXPECT_FALSE(openAsAnotherProgram(marker, test.access, test.share).valid());
  }
}

TEST_F(Win32FileTest, LastWriteTimesAreCountedFrom1970) {
  const fs::path file = dir() / "file";
  put(file, "12345");
  struct TimeCase {
    std::uint64_t fileTime;  // 100 ns units since 1601
    std::int64_t expected;   // 100 ns units since 1970
  };
  // The first value is 1,700,000,000.1234567 seconds, so rounding coarser than 100 ns would show.
  // One unit before 1970, the unsigned difference wraps to 2^64 - 1 and the cast makes it -1. The
  // last case is one day before 1970.
  for (const TimeCase& time : {TimeCase{kFileTimeAt1970 + 17'000'000'001'234'567, 17'000'000'001'234'567},
                               TimeCase{kFileTimeAt1970, 0},
                               TimeCase{kFileTimeAt1970 - 1, -1},  // 100 ns before 1970
                               TimeCase{kFileTimeAt1970 - 864'000'000'000, -864'000'000'000}}) {
    SCOPED_TRACE(time.fileTime);
    {
      HANDLE handle = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
      // FILETIME holds the low half first; the cast drops the upper 32 bits.
      FILETIME value{static_cast<DWORD>(time.fileTime), static_cast<DWORD>(time.fileTime >> 32)};
      // The null arguments leave the creation and access times alone. A failure here is not fatal,
      // so the handle is still closed.
      EXPECT_TRUE(::SetFileTime(handle, nullptr, nullptr, &value));
      ::CloseHandle(handle);
    }
    // Starts with an error set, to show that fileFacts clears it on success.
    std::error_code error = std::make_error_code(std::errc::io_error);
    const FileFacts facts = fileFacts(file, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(facts.kind, FileKind::Regular);
    EXPECT_EQ(facts.size, 5u);
    EXPECT_EQ(facts.lastWrite100ns, time.expected);
  }
}

TEST_F(Win32FileTest, ADeviceIsNoFile) {
  // A device or pipe read in place of a file could wait for ever.
  std::string content = "stale";
  // NUL can be opened, so the refusal comes from the file type check. The content is cleared
  // before the open, which is why the old text is gone even on failure.
  EXPECT_FALSE(readWholeFile(L"NUL", content));
  EXPECT_EQ(content, "");
  std::error_code error;
  EXPECT_EQ(fileFacts(L"NUL", error).kind, FileKind::Other);
  EXPECT_FALSE(error) << error.message();
}

TEST_F(Win32FileTest, AReplaceWhileAReaderHoldsTheTargetReplacesAllOrNothing) {
  const fs::path target = dir() / "corventide-llm.endpoint";
  const fs::path source = dir() / "corventide-llm.endpoint.tmp";
  put(target, "old");
  put(source, "new");
  {
    // A reader's open as readWholeFile makes it, held open meanwhile.
    const FileHandle reader =
        openAsAnotherProgram(target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(reader.valid());
    const bool replaced = replaceFile(source, target);
    // Read straight after the call, before the file checks below can overwrite the thread's last
    // error.
    const DWORD code = replaced ? 0 : ::GetLastError();
    RecordProperty("replacedWhileHeld", replaced ? "yes" : "no, error " + std::to_string(code));
    if (replaced) {
      EXPECT_EQ(contentOf(target), "new");
      EXPECT_FALSE(fs::exists(source));
    } else {
      // Nothing has moved: the old file stays whole, the new one waits.
      EXPECT_EQ(contentOf(target), "old");
      EXPECT_EQ(contentOf(source), "new");
    }
  }
  // The source is left only if the first replace was refused. With the reader closed the replace
  // must succeed, so both branches end in the same state.
  if (fs::exists(source)) {
    EXPECT_TRUE(replaceFile(source, target));
  }
  EXPECT_EQ(contentOf(target), "new");
  EXPECT_FALSE(fs::exists(source));
}

TEST_F(Win32FileTest, AFileHandleClosesItsHandle) {
  FileHandle handle = openForWriting(dir() / "f");
  ASSERT_TRUE(handle.valid());
  // Copied before close(), which resets the stored value to kInvalid.
  const FileHandle::Native native = handle.native();
  EXPECT_TRUE(handleExists(native));
  handle.close();
  EXPECT_FALSE(handle.valid());
  EXPECT_FALSE(handleExists(native));
}

}  // namespace
}  // namespace corventide::platform
