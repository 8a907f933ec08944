// The POSIX files of the session logs: close-on-exec, FIFOs in a file's
// place, stat times and links, and closing a descriptor.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/handle.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;

// Each test works in its own fresh directory, created in the constructor and deleted with its
// contents in the destructor. The tests open files through the platform functions and then ask the
// system directly, with fcntl, mkfifo, utimensat and symbolic links, whether the POSIX details
// hold. The constructor cannot end a test, so a failed setup leaves `directory` empty and SetUp
// turns that into a failure.
class PosixFileTest : public ::testing::Test {
 protected:
  PosixFileTest() {
    // mkdtemp replaces the six X in place, so it needs a writable string and `pattern` holds the
    // real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "corventide-file-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) directory = pattern;
  }
  ~PosixFileTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!directory.empty()) fs::remove_all(directory, ignored);
  }
  void SetUp() override { ASSERT_FALSE(directory.empty()); }

  static void put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static bool closeOnExec(const FileHandle& handle) {
    const int flags = ::fcntl(static_cast<int>(handle.native()), F_GETFD);
    // A failed fcntl gives -1, which has every bit set; without the sign test a bad descriptor
    // would pass as close-on-exec.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
  }
  static bool isOpenDescriptor(FileHandle::Native native) {
    // Leaves errno as fcntl set it; AFileHandleClosesItsDescriptor reads it right afterwards.
    return ::fcntl(static_cast<int>(native), F_GETFD) >= 0;
  }

  fs::path directory;
};

TEST_F(PosixFileTest, EveryHandleIsCloseOnExec) {
  const fs::path marker = directory / ".active";
  FileHandle owner = openMarkerAsOwner(marker);
  ASSERT_TRUE(owner.valid());
  EXPECT_TRUE(closeOnExec(owner));
  // The owner must let go first: its shared flock would refuse the cleaner's exclusive one even
  // within one process.
  owner.close();
  FileHandle cleaner = openMarkerAsCleaner(marker);
  ASSERT_TRUE(cleaner.valid());
  EXPECT_TRUE(closeOnExec(cleaner));
  const FileHandle appended = openForAppend(directory / "a");
  ASSERT_TRUE(appended.valid());
  EXPECT_TRUE(closeOnExec(appended));
  const FileHandle written = openForWriting(directory / "w");
  ASSERT_TRUE(written.valid());
  EXPECT_TRUE(closeOnExec(written));
}

TEST_F(PosixFileTest, ACleanerNeverWaitsOnAFifo) {
  // A FIFO without a reader: opening it for writing would block forever.
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(openMarkerAsCleaner(directory / "fifo").valid());
  std::string content;
  // Here the non-blocking open succeeds even without a writer; the file is turned down because
  // fstat shows that it is not regular.
  EXPECT_FALSE(readWholeFile(directory / "fifo", content));
}

// Sets the last write time of `path` to `seconds` and `nanoseconds`.
void setTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  // utimensat takes the access time first and the write time second; fileFacts reports only the
  // second.
  const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                    {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(PosixFileTest, LastWriteTimesIn100nsUnitsAndOtherKindsAndLinks) {
  const fs::path file = directory / "file";
  put(file, "12345");
  struct TimeCase {
    std::int64_t seconds;
    long nanoseconds;
    std::int64_t expected;
  };
  // The first case gives 1'700'000'000 * 10'000'000 + 123'456'789 / 100 = 17'000'000'001'234'567.
  // In the second, 99 ns round down to 0. In the third, -10'000'000 + 9'999'999 = -1.
  for (const TimeCase& time : {TimeCase{1'700'000'000, 123'456'789, 17'000'000'001'234'567},
                               TimeCase{0, 99, 0},
                               TimeCase{-1, 999'999'900, -1},  // 100 ns before 1970
                               TimeCase{-86'400, 0, -864'000'000'000}}) {
    setTime(file, time.seconds, time.nanoseconds);
    // Starts with an error set, so the check below shows that success clears it.
    std::error_code error = std::make_error_code(std::errc::io_error);
    const FileFacts facts = fileFacts(file, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(facts.kind, FileKind::Regular);
    EXPECT_EQ(facts.size, 5u);
    EXPECT_EQ(facts.lastWrite100ns, time.expected) << time.seconds << "." << time.nanoseconds;
  }

  std::error_code error;
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fileFacts(directory / "fifo", error).kind, FileKind::Other);
  EXPECT_FALSE(error);

  // The target is relative to the link's own directory, not to the working directory.
  fs::create_symlink("file", directory / "link");
  const FileFacts linked = fileFacts(directory / "link", error);
  EXPECT_EQ(linked.kind, FileKind::Regular) << "links are followed";
  EXPECT_EQ(linked.size, 5u);
  EXPECT_FALSE(error);
}

TEST_F(PosixFileTest, DanglingLinksAreMissingButLoopsAreFailures) {
  std::error_code error;
  fs::create_symlink("nowhere", directory / "dangling");
  EXPECT_EQ(fileFacts(directory / "dangling", error).kind, FileKind::NotFound);
  EXPECT_FALSE(error);

  // A link to itself can never be resolved, so stat fails with ELOOP, which unlike ENOENT and
  // ENOTDIR is reported as an error.
  fs::create_symlink("loop", directory / "loop");
  EXPECT_EQ(fileFacts(directory / "loop", error).kind, FileKind::NotFound);
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
}

TEST_F(PosixFileTest, AFileHandleClosesItsDescriptor) {
  const int fd = ::open((directory / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FileHandle handle(fd);
  EXPECT_TRUE(isOpenDescriptor(fd));
  handle.close();
  EXPECT_FALSE(isOpenDescriptor(fd));
  // Must directly follow the check above, since any other system call could change errno.
  EXPECT_EQ(errno, EBADF);

  // open gives out the lowest free number, so `other` may well equal the `fd` just closed.
  const int other = ::open((directory / "g").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  {
    FileHandle scoped(other);
  }
  EXPECT_FALSE(isOpenDescriptor(other)) << "not closed at the end of its scope";
}

}  // namespace
}  // namespace corventide::platform
