// The POSIX files of the session logs: marker opens and their locks,
// appending, stat facts, and closing a FileHandle.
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

class FileTest : public ::testing::Test {
 protected:
  FileTest() {
    std::string pattern = (fs::temp_directory_path() / "corventide-file-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) directory = pattern;
  }
  ~FileTest() override {
    std::error_code ignored;
    if (!directory.empty()) fs::remove_all(directory, ignored);
  }
  void SetUp() override { ASSERT_FALSE(directory.empty()); }

  static std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static bool closeOnExec(const FileHandle& handle) {
    const int flags = ::fcntl(static_cast<int>(handle.native()), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
  }
  static bool isOpenDescriptor(FileHandle::Native native) {
    return ::fcntl(static_cast<int>(native), F_GETFD) >= 0;
  }

  fs::path directory;
};

TEST_F(FileTest, TheOwnerCreatesOrTruncatesTheMarkerAndHoldsItAgainstCleaners) {
  const fs::path marker = directory / ".active";
  put(marker, "left over");
  FileHandle owner = openMarkerAsOwner(marker);
  ASSERT_TRUE(owner.valid());
  EXPECT_TRUE(closeOnExec(owner));
  EXPECT_EQ(fs::file_size(marker), 0u);

  EXPECT_FALSE(openMarkerAsCleaner(marker).valid()) << "a cleaner got in while the owner holds it";
  owner.close();
  FileHandle cleaner = openMarkerAsCleaner(marker);
  ASSERT_TRUE(cleaner.valid());
  EXPECT_TRUE(closeOnExec(cleaner));
  EXPECT_FALSE(openMarkerAsCleaner(marker).valid()) << "two cleaners in one session";
  EXPECT_FALSE(openMarkerAsOwner(marker).valid()) << "an owner got in while a cleaner works";
  cleaner.close();
  EXPECT_TRUE(openMarkerAsOwner(directory / "new.active").valid());
  EXPECT_TRUE(fs::exists(directory / "new.active"));
}

TEST_F(FileTest, ACleanerNeverCreatesTheMarkerNorWaits) {
  EXPECT_FALSE(openMarkerAsCleaner(directory / ".active").valid());
  EXPECT_FALSE(fs::exists(directory / ".active"));
  fs::create_directory(directory / "folder");
  EXPECT_FALSE(openMarkerAsCleaner(directory / "folder").valid());
  // A FIFO without a reader: opening it for writing would block forever.
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(openMarkerAsCleaner(directory / "fifo").valid());
}

TEST_F(FileTest, AppendingCreatesTheFileAndWritesAtItsEnd) {
  const fs::path file = directory / "output.log";
  {
    FileHandle handle = openForAppend(file);
    ASSERT_TRUE(handle.valid());
    EXPECT_TRUE(closeOnExec(handle));
    EXPECT_TRUE(writeAll(handle, "first "));
    EXPECT_TRUE(writeAll(handle, ""));
  }
  {
    FileHandle handle = openForAppend(file);
    ASSERT_TRUE(handle.valid());
    const std::string large(300'000, 'x');
    EXPECT_TRUE(writeAll(handle, large));
    EXPECT_TRUE(writeAll(handle, std::string_view("\0end", 4)));
  }
  EXPECT_EQ(contentOf(file), "first " + std::string(300'000, 'x') + std::string("\0end", 4));
  EXPECT_FALSE(openForAppend(directory / "missing" / "output.log").valid());
  EXPECT_FALSE(writeAll(FileHandle(), "text"));
}

// Sets the last write time of `path` to `seconds` and `nanoseconds`.
void setTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                    {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(FileTest, FactsGiveKindSizeAndLastWriteTimeIn100nsUnits) {
  const fs::path file = directory / "file";
  put(file, "12345");
  struct TimeCase {
    std::int64_t seconds;
    long nanoseconds;
    std::int64_t expected;
  };
  for (const TimeCase& time : {TimeCase{1'700'000'000, 123'456'789, 17'000'000'001'234'567},
                               TimeCase{0, 99, 0},
                               TimeCase{-1, 999'999'900, -1},  // 100 ns before 1970
                               TimeCase{-86'400, 0, -864'000'000'000}}) {
    setTime(file, time.seconds, time.nanoseconds);
    std::error_code error = std::make_error_code(std::errc::io_error);
    const FileFacts facts = fileFacts(file, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(facts.kind, FileKind::Regular);
    EXPECT_EQ(facts.size, 5u);
    EXPECT_EQ(facts.lastWrite100ns, time.expected) << time.seconds << "." << time.nanoseconds;
  }

  std::error_code error;
  EXPECT_EQ(fileFacts(directory, error).kind, FileKind::Directory);
  EXPECT_FALSE(error);
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fileFacts(directory / "fifo", error).kind, FileKind::Other);
  EXPECT_FALSE(error);

  fs::create_symlink("file", directory / "link");
  const FileFacts linked = fileFacts(directory / "link", error);
  EXPECT_EQ(linked.kind, FileKind::Regular) << "links are followed";
  EXPECT_EQ(linked.size, 5u);
  EXPECT_FALSE(error);
}

TEST_F(FileTest, MissingPathsAreNoFailureButLoopsAre) {
  std::error_code error;
  EXPECT_EQ(fileFacts(directory / "missing", error).kind, FileKind::NotFound);
  EXPECT_FALSE(error);
  put(directory / "file", "");
  EXPECT_EQ(fileFacts(directory / "file" / "below", error).kind, FileKind::NotFound);
  EXPECT_FALSE(error);
  fs::create_symlink("nowhere", directory / "dangling");
  EXPECT_EQ(fileFacts(directory / "dangling", error).kind, FileKind::NotFound);
  EXPECT_FALSE(error);

  fs::create_symlink("loop", directory / "loop");
  EXPECT_EQ(fileFacts(directory / "loop", error).kind, FileKind::NotFound);
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
}

TEST_F(FileTest, AFileHandleClosesItsDescriptorOnceAndMovesOwnership) {
  const int fd = ::open((directory / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FileHandle first(fd);
  FileHandle second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.native(), fd);
  EXPECT_TRUE(isOpenDescriptor(fd));

  second.close();
  EXPECT_FALSE(second.valid());
  EXPECT_FALSE(isOpenDescriptor(fd));
  EXPECT_EQ(errno, EBADF);
  second.close();  // harmless on an invalid handle

  const int other = ::open((directory / "g").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  {
    FileHandle scoped(other);
  }
  EXPECT_FALSE(isOpenDescriptor(other)) << "not closed at the end of its scope";
}

}  // namespace
}  // namespace corventide::platform
