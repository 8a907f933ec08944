// Files of the session logs and the endpoint file on every platform: the
// marker protocol within a process and across processes, appending, writing,
// reading, replacing and what the system tells about a path.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/path.h"
#include "platform/system.h"
#include "tests/support/child_roles.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;
namespace testchild = ::corventide::testing::roles;
using namespace testchild;

// The tests drive the platform functions on files in a temporary directory and check the outcome
// by other means, standard streams and std::filesystem, so that a fault in one function cannot
// hide behind another. The marker tests take the owner's and the cleaner's opens in turn, first
// within this process and then against a child that is terminated. The rest cover appending,
// writing, reading, replacing, file facts and the ownership of a handle.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(directory.path().empty()); }

  // Binary mode keeps "\r\n" and NUL bytes as they are. A missing file reads as an empty string,
  // so an empty result does not prove that the file exists.
  static std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void put(const fs::path& path, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next open.
    std::ofstream(path, std::ios::binary) << content;
  }

  TempDirectory directory;
  const fs::path& dir() const { return directory.path(); }
};

// ---------------------------------------------------------------------------
// The marker

TEST_F(FileTest, TheOwnerCreatesOrTruncatesTheMarkerAndHoldsItAgainstCleaners) {
  const fs::path marker = dir() / ".active";
  // Old content makes the truncation visible as a size of 0.
  put(marker, "left over");
  FileHandle owner = openMarkerAsOwner(marker);
  ASSERT_TRUE(owner.valid());
  EXPECT_EQ(fs::file_size(marker), 0u);

  // Two opens in one process conflict just as two processes do, because a flock belongs to the
  // open and not to the process.
  EXPECT_FALSE(openMarkerAsCleaner(marker).valid()) << "a cleaner got in while the owner holds it";
  owner.close();
  FileHandle cleaner = openMarkerAsCleaner(marker);
  ASSERT_TRUE(cleaner.valid());
  EXPECT_FALSE(openMarkerAsCleaner(marker).valid()) << "two cleaners in one session";
  EXPECT_FALSE(openMarkerAsOwner(marker).valid()) << "an owner got in while a cleaner works";
  cleaner.close();
  EXPECT_TRUE(openMarkerAsOwner(dir() / "new.active").valid());
  EXPECT_TRUE(fs::exists(dir() / "new.active"));
}

TEST_F(FileTest, ACleanerNeverCreatesTheMarkerNorOpensADirectory) {
  // The marker does not exist yet, so a cleaner's open must fail and, as the next check shows,
  // leave nothing behind.
  EXPECT_FALSE(openMarkerAsCleaner(dir() / ".active").valid());
  EXPECT_FALSE(fs::exists(dir() / ".active"));
  fs::create_directory(dir() / "folder");
  EXPECT_FALSE(openMarkerAsCleaner(dir() / "folder").valid());
}

TEST_F(FileTest, FactsOfAMarkerCanBeReadWhileAnyoneHoldsIt) {
  // The retention pass reads the facts of a session's files while a cleaner
  // holds its marker, and sees live sessions whose owners hold theirs.
  const fs::path marker = dir() / ".active";
  for (const bool cleaner : {false, true}) {
    SCOPED_TRACE(cleaner ? "cleaner" : "owner");
    // Also needed in the cleaner's round, since a cleaner opens only a marker that exists.
    FileHandle held = openMarkerAsOwner(marker);
    if (cleaner) {
      // Closed before the cleaner's open, which this handle's own lock would otherwise refuse.
      held.close();
      held = openMarkerAsCleaner(marker);
    }
    ASSERT_TRUE(held.valid());
    std::error_code error;
    const FileFacts facts = fileFacts(marker, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(facts.kind, FileKind::Regular);
    EXPECT_EQ(facts.size, 0u);
  }
}

TEST_F(FileTest, AMarkerHeldByARunningProcessIsFreeOnceThatProcessIsGone) {
  const fs::path marker = dir() / ".active";
  StartedChild owner = startChild(nullptr, {"marker-owner", {pathToUtf8(marker)}, {}, {}});
  ASSERT_NE(owner.started.process, nullptr) << owner.started.errorCode;
  // Waits for the child's line before testing the marker; without it the cleaner could come before
  // the child has opened the file.
  ASSERT_EQ(readLine(*owner.output), "ready");
  EXPECT_FALSE(openMarkerAsCleaner(marker).valid()) << "a cleaner got into a running session";
  // Ended the hard way: the system closes the owner's handle.
  owner.started.process->terminate();
  // The lock goes only when the process has really ended, so a check straight after terminate()
  // could still find the marker held.
  ASSERT_TRUE(owner.started.process->waitForExit(5000));
  EXPECT_TRUE(openMarkerAsCleaner(marker).valid());
}

// ---------------------------------------------------------------------------
// Writing, reading, replacing

TEST_F(FileTest, AppendingCreatesTheFileAndWritesAtItsEnd) {
  const fs::path file = dir() / "output.log";
  {
    FileHandle handle = openForAppend(file);
    ASSERT_TRUE(handle.valid());
    EXPECT_TRUE(writeAll(handle, "first "));
    // Empty data succeeds without a write, and the final content shows no trace of it.
    EXPECT_TRUE(writeAll(handle, ""));
  }
  {
    FileHandle handle = openForAppend(file);
    ASSERT_TRUE(handle.valid());
    const std::string large(300'000, 'x');
    EXPECT_TRUE(writeAll(handle, large));
    // The length is given because a view made from the bare literal would end at the leading NUL
    // and be empty.
    EXPECT_TRUE(writeAll(handle, std::string_view("\0end", 4)));
  }
  EXPECT_EQ(contentOf(file), "first " + std::string(300'000, 'x') + std::string("\0end", 4));
  // Only the file itself is created when missing, never its parent directory.
  EXPECT_FALSE(openForAppend(dir() / "missing" / "output.log").valid());
  EXPECT_FALSE(writeAll(FileHandle(), "text"));
}

TEST_F(FileTest, TwoAppendersBothWriteAtTheEnd) {
  const fs::path file = dir() / "output.log";
  FileHandle first = openForAppend(file);
  FileHandle second = openForAppend(file);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(second.valid()) << "appending is shared";
  EXPECT_TRUE(writeAll(first, "a"));
  EXPECT_TRUE(writeAll(second, "b"));
  // `first` wrote one byte and `second` has since added another. Each write goes to the current
  // end, so the result is "abc"; a position kept per handle would put "c" over "b" and give "ac".
  EXPECT_TRUE(writeAll(first, "c"));
  EXPECT_EQ(contentOf(file), "abc");
}

TEST_F(FileTest, WritingStartsAFileAfreshAndReadingGivesItWhole) {
  const fs::path file = dir() / "endpoint.tmp";
  // Longer than the 8 bytes written below, so a file that was not emptied would keep a tail of the
  // old text.
  put(file, "an older and longer content");
  {
    FileHandle handle = openForWriting(file);
    ASSERT_TRUE(handle.valid());
    EXPECT_TRUE(writeAll(handle, "port=1\r\n"));
  }
  // Content from before must be replaced, not added to.
  std::string content = "stale";
  EXPECT_TRUE(readWholeFile(file, content));
  EXPECT_EQ(content, "port=1\r\n");

  EXPECT_FALSE(readWholeFile(dir() / "missing", content));
  // A failed read also leaves the string empty, so the earlier "port=1" cannot be taken for the
  // content of the missing file.
  EXPECT_EQ(content, "");
  EXPECT_FALSE(readWholeFile(dir(), content)) << "a directory is no file";
  EXPECT_FALSE(openForWriting(dir() / "missing" / "file").valid());
}

TEST_F(FileTest, ReplacingPutsTheNewFileInPlaceOrLeavesTheOldOne) {
  const fs::path target = dir() / "corventide-llm.endpoint";
  const fs::path source = dir() / "corventide-llm.endpoint.tmp";
  put(target, "old");
  put(source, "new");
  EXPECT_TRUE(replaceFile(source, target));
  EXPECT_EQ(contentOf(target), "new");
  // The replace is a move, so the source name is gone, which also sets up the failing call below.
  EXPECT_FALSE(fs::exists(source));

  // Nothing to move: the target stays as it was.
  EXPECT_FALSE(replaceFile(source, target));
  EXPECT_EQ(contentOf(target), "new");
  // A missing target is created.
  put(source, "first");
  EXPECT_TRUE(replaceFile(source, dir() / "fresh"));
  EXPECT_EQ(contentOf(dir() / "fresh"), "first");
}

// ---------------------------------------------------------------------------
// Facts

TEST_F(FileTest, FactsGiveKindSizeAndARecentLastWriteTime) {
  // Taken before the file is written, so that the write time lies between this reading and the
  // later one, apart from the margin.
  const std::int64_t before = systemTime100ns();
  const fs::path file = dir() / "file";
  put(file, "12345");
  std::error_code error = std::make_error_code(std::errc::io_error);
  const FileFacts facts = fileFacts(file, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(facts.kind, FileKind::Regular);
  EXPECT_EQ(facts.size, 5u);
  // Both clocks count from 1970 in the same units. File systems keep coarse
  // times, so a minute's margin either way.
  constexpr std::int64_t kMinute = 600'000'000;
  // The margin is 60 s * 10'000'000 units per second = 600'000'000.
  EXPECT_GT(facts.lastWrite100ns, before - kMinute);
  EXPECT_LT(facts.lastWrite100ns, systemTime100ns() + kMinute);

  EXPECT_EQ(fileFacts(dir(), error).kind, FileKind::Directory);
  EXPECT_FALSE(error);
}

TEST_F(FileTest, MissingPathsAreNoFailure) {
  // Makes "file" a regular file, so that "file/below" fails with ENOTDIR on POSIX, where the other
  // two paths give ENOENT. Both count as missing.
  put(dir() / "file", "");
  for (const fs::path& missing : {dir() / "missing", dir() / "missing" / "below",
                                  dir() / "file" / "below"}) {
    SCOPED_TRACE(pathToUtf8(missing));
    std::error_code error = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(fileFacts(missing, error).kind, FileKind::NotFound);
    EXPECT_FALSE(error) << error.message();
  }
}

TEST(FileHandleTest, MovesOwnershipAndClosesOnce) {
  TempDirectory directory;
  FileHandle first = openForWriting(directory.path() / "f");
  ASSERT_TRUE(first.valid());
  // Saved before the move, since `first` gives its descriptor up.
  const FileHandle::Native native = first.native();
  FileHandle second(std::move(first));
  // Reading a moved-from handle is intended here: it must be invalid, or two objects would close
  // the same descriptor.
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.native(), native);
  FileHandle third;
  third = std::move(second);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(third.native(), native);
  // Writing shows that neither move closed the file on the way, which equal native values alone
  // would not prove.
  EXPECT_TRUE(writeAll(third, "still open"));
  third.close();
  EXPECT_FALSE(third.valid());
  third.close();  // harmless on an invalid handle
}

}  // namespace
}  // namespace corventide::platform
