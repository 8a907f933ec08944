/*
 * Exercises the writing, reading and deleting of the endpoint file on a real file system, and the
 * decimal conversion the port reader rests on. The functions derive the data directory anew on
 * each call, so the fixture steers them just by pointing LOCALAPPDATA into a temporary tree.
 * Expected bytes are spelled out in the tests and compared in binary, which makes the CR LF line
 * ends part of what is checked. The variable and the current directory belong to the whole
 * process, so two of the fixture's tests must not run at once in one process.
 */
#include "broker/endpoint_file.h"
#include "broker/protocol/http.h"
#include "platform/path.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corventide {
namespace {

namespace fs = std::filesystem;

// The names the files must have, written out here rather than taken from the
// code under test.
const std::string kEndpointFile = "corventide-llm.endpoint";
const std::string kEndpointTemporaryFile = "corventide-llm.endpoint.tmp";

// Binary mode keeps CR LF as stored. A missing file reads as an empty string, just like an empty
// one, so tests that care about the difference check existence separately.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The parent directory must exist already, since a failed open goes unreported. The stream closes
// on return, so the content is complete before the code under test reads it.
void writeAll(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Each test gets a fresh temporary tree, LOCALAPPDATA pointing into it and
// the current directory inside it; both are restored afterwards.
class EndpointFileTest : public ::testing::Test {
 protected:
  // The old variable and directory are saved before either is changed. "appdata" is only named,
  // not created, which lets tests prove that a call made no directory by checking that it is still
  // absent.
  void SetUp() override {
    root = platform::makeTemporaryDirectory("endpoint-test-");
    ASSERT_FALSE(root.empty());
    const std::string old = platform::environmentValue("LOCALAPPDATA");
    // An empty value is not kept, so TearDown then passes a null pointer instead of an empty
    // string.
    if (!old.empty()) savedLocalAppData = old;
    oldDirectory = fs::current_path();
    fs::create_directory(root / "cwd");
    fs::current_path(root / "cwd");
    setLocalAppData(root / "appdata");
  }

  // The current directory is moved out of the tree first, because Windows does not remove a
  // directory that is some process's current one.
  void TearDown() override {
    fs::current_path(oldDirectory);
    setLocalAppData(savedLocalAppData);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Wrapping the text in an optional explicitly selects the overload below; a plain string would
  // convert to a path just as well, and the call would be ambiguous.
  static void setLocalAppData(const fs::path& value) {
    setLocalAppData(std::optional<std::string>(platform::pathToUtf8(value)));
  }
  // A null pointer stands for an unset variable and is distinct from a pointer to an empty string.
  // Tests run both forms, as the data directory must come out empty for each.
  static void setLocalAppData(const std::optional<std::string>& value) {
    platform::setEnvironmentValue("LOCALAPPDATA", value ? &*value : nullptr);
  }

  // Holds only for the LOCALAPPDATA that SetUp sets; a test that redirects the variable must build
  // its own path.
  fs::path endpointPath() const { return root / "appdata" / "CORVENTIDE" / kEndpointFile; }

  fs::path root;
  fs::path oldDirectory;
  std::optional<std::string> savedLocalAppData;
};

// Unset and empty both give an empty path. That is the value on which writeEndpointFile throws and
// the read and delete functions turn to the current directory.
TEST_F(EndpointFileTest, DataDirectoryJoinsTheVariableWithTheProductFolder) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // The folder is joined with the system's own separator, none added after
  // one that is there.
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  const std::vector<Case> cases = {
      {"/home/user/.local/share", "/home/user/.local/share" + separator + "CORVENTIDE"},
      {"/home/user/.local/share/", "/home/user/.local/share/CORVENTIDE"},
      {"relative", "relative" + separator + "CORVENTIDE"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    setLocalAppData(c.value);
    EXPECT_EQ(platform::pathToUtf8(dataDirectory()), c.expected) << "LOCALAPPDATA=" << c.value.value_or("(unset)");
  }
}

// Neither "deep" nor "er" exists yet, so the write has to create three levels, not just the last
// folder.
TEST_F(EndpointFileTest, WriteCreatesTheDirectoryAndExactlyThreeCrLfLines) {
  setLocalAppData(root / "deep" / "er");
  writeEndpointFile(8765);
  const fs::path directory = root / "deep" / "er" / "CORVENTIDE";
  EXPECT_EQ(readAll(directory / kEndpointFile),
            "protocol=1\r\nport=8765\r\npid=" + std::to_string(platform::currentProcessId()) + "\r\n");
  EXPECT_FALSE(fs::exists(directory / kEndpointTemporaryFile));
  // Nothing else is created beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kEndpointFile});
}

// The 500 stale bytes are far longer than the new content, so writing over them without emptying
// the file would leave a tail of "x" in the published file. Ports 1 and 65535 are the two ends of
// the permitted range.
TEST_F(EndpointFileTest, WriteReplacesTheFileAndTruncatesAStaleTemporaryFile) {
  writeEndpointFile(1);
  const fs::path temporary = endpointPath().parent_path() / kEndpointTemporaryFile;
  writeAll(temporary, std::string(500, 'x'));
  writeEndpointFile(65535);
  EXPECT_EQ(readAll(endpointPath()),
            "protocol=1\r\nport=65535\r\npid=" + std::to_string(platform::currentProcessId()) + "\r\n");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(readEndpointPort(), std::optional<std::int32_t>(65535));
}

// The empty "cwd" shows that writing does not fall back to the current directory the way reading
// does.
TEST_F(EndpointFileTest, WriteWithoutDataDirectoryThrowsBeforeWritingAnything) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    setLocalAppData(value);
    EXPECT_THROW(writeEndpointFile(8765), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(root / "cwd"));
  }
  EXPECT_FALSE(fs::exists(root / "appdata"));
}

TEST_F(EndpointFileTest, WriteThrowsWhenTheDirectoryCannotBeCreated) {
  // A regular file stands where a parent directory must go.
  writeAll(root / "blocker", "not a directory");
  setLocalAppData(root / "blocker");
  EXPECT_THROW(writeEndpointFile(8765), fs::filesystem_error);
  EXPECT_EQ(readAll(root / "blocker"), "not a directory");
}

TEST_F(EndpointFileTest, FailedTemporaryFileLeavesThePublishedFileAlone) {
  writeEndpointFile(4000);
  const std::string before = readAll(endpointPath());
  // A directory that holds a file, in the temporary file's place, can neither
  // be removed nor opened for writing.
  const fs::path temporary = endpointPath().parent_path() / kEndpointTemporaryFile;
  fs::create_directory(temporary);
  writeAll(temporary / "inside", "x");
  // The writer returns quietly when the temporary file cannot be opened, before the replacing
  // move, so clients keep finding port 4000.
  EXPECT_NO_THROW(writeEndpointFile(5000));
  EXPECT_EQ(readAll(endpointPath()), before);
  EXPECT_EQ(readEndpointPort(), std::optional<std::int32_t>(4000));
}

// A "port=" value has three outcomes: a port from 1 to 65535 is returned, another 32-bit number
// skips the line, and a value that does not convert ends the search. So 2147483647 converts, is
// too large for a port, and the next line gives 9000, while 2147483648 does not convert and 9000
// is never reached. In "port=\r9000" the inner CR counts as leading white space of the number.
TEST_F(EndpointFileTest, ReadTakesTheFirstAcceptablePortLine) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"written form", "protocol=1\r\nport=8765\r\npid=42\r\n", 8765},
      {"LF line ends", "protocol=1\nport=8765\npid=42\n", 8765},
      {"last line without end", "protocol=1\r\nport=8765", 8765},
      {"no port line", "protocol=1\r\npid=42\r\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"white space before digits", "port= \t 8765\r\n", 8765},
      {"plus sign", "port=+8765\r\n", 8765},
      {"characters after digits", "port=8765abc\r\n", 8765},
      {"blank after digits", "port=8765 9\r\n", 8765},
      {"minus sign skips the line", "port=-8765\r\nport=9000\r\n", 9000},
      {"minus sign alone", "port=-8765\r\n", std::nullopt},
      {"zero skipped", "port=0\r\nport=9000\r\n", 9000},
      {"above 65535 skipped", "port=65536\r\nport=9000\r\n", 9000},
      {"range edges", "port=65535\r\n", 65535},
      {"one", "port=1\r\n", 1},
      {"no digit ends the search", "port=abc\r\nport=9000\r\n", std::nullopt},
      {"empty value ends the search", "port=\r\nport=9000\r\n", std::nullopt},
      {"sign without digit ends the search", "port=+\r\nport=9000\r\n", std::nullopt},
      {"beyond 32 bits ends the search", "port=2147483648\r\nport=9000\r\n", std::nullopt},
      {"int32 maximum is only out of range", "port=2147483647\r\nport=9000\r\n", 9000},
      {"other letter case skipped", "Port=1234\r\nPORT=2345\r\nport=9000\r\n", 9000},
      {"line beginning with a blank skipped", " port=1234\r\nport=9000\r\n", 9000},
      {"short lines and blank lines skipped", "\r\n\r\npor\r\n\nport=9000\r\n", 9000},
      {"extra keys anywhere", "x=1\r\nport=9000\r\nport=9001\r\nkey=value\r\n", 9000},
      {"CR inside a line is part of it", "port=\r9000\r\n", 9000},
      {"long line", std::string(100000, 'a') + "\r\nport=9000\r\n", 9000},
  };
  for (const Case& c : cases) {
    fs::create_directories(endpointPath().parent_path());
    writeAll(endpointPath(), c.content);
    EXPECT_EQ(readEndpointPort(), c.expected) << c.name;
  }
}

// Reading and deleting must not create the data directory as a side effect, which the absent
// "appdata" shows.
TEST_F(EndpointFileTest, MissingFileGivesNoPortAndDeletingItDoesNothing) {
  EXPECT_EQ(readEndpointPort(), std::nullopt);
  EXPECT_NO_THROW(deleteEndpointFile());
  EXPECT_FALSE(fs::exists(root / "appdata"));
}

TEST_F(EndpointFileTest, DeleteRemovesAFileOrAnEmptyDirectoryOfThatName) {
  writeEndpointFile(8765);
  deleteEndpointFile();
  EXPECT_FALSE(fs::exists(endpointPath()));
  EXPECT_EQ(readEndpointPort(), std::nullopt);

  fs::create_directory(endpointPath());
  deleteEndpointFile();
  EXPECT_FALSE(fs::exists(endpointPath()));

  // fs::remove takes only an empty directory; with a file inside it fails, and the error code
  // swallows the failure.
  fs::create_directory(endpointPath());
  writeAll(endpointPath() / "inside", "x");
  EXPECT_NO_THROW(deleteEndpointFile());
  EXPECT_TRUE(fs::exists(endpointPath() / "inside"));
}

// Ownership is decided by comparing the whole content with what this process would write for 8765,
// so a difference in the port, the process id or a missing line keeps the file. The other id is
// just a different number; no such process has to exist.
TEST_F(EndpointFileTest, OwnDeleteRemovesOnlyTheFileThisProcessWroteForThePort) {
  const std::string pid = std::to_string(platform::currentProcessId());
  const std::string otherPid = std::to_string(platform::currentProcessId() + 1);
  struct Case {
    const char* what;
    std::string content;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"as this process wrote it", "protocol=1\r\nport=8765\r\npid=" + pid + "\r\n", true},
      {"another port of this process", "protocol=1\r\nport=8766\r\npid=" + pid + "\r\n", false},
      {"another process on the port", "protocol=1\r\nport=8765\r\npid=" + otherPid + "\r\n",
       false},
      {"no pid line", "protocol=1\r\nport=8765\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(endpointPath().parent_path());
    writeAll(endpointPath(), c.content);
    deleteOwnEndpointFile(8765);
    EXPECT_EQ(fs::exists(endpointPath()), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(readAll(endpointPath()), c.content);
    }
  }

  // What writeEndpointFile published goes; a missing file, or a directory in
  // its place, is no failure.
  writeEndpointFile(8765);
  deleteOwnEndpointFile(8765);
  EXPECT_FALSE(fs::exists(endpointPath()));
  EXPECT_NO_THROW(deleteOwnEndpointFile(8765));
  // No matching content can be read from a directory, so the removal is not reached.
  // deleteEndpointFile, which makes no such check, would remove this empty directory.
  fs::create_directory(endpointPath());
  EXPECT_NO_THROW(deleteOwnEndpointFile(8765));
  EXPECT_TRUE(fs::is_directory(endpointPath()));
}

// With no data directory the bare file name resolves against "cwd". Each round deletes its file,
// so the second one cannot pass on the first one's leftovers.
TEST_F(EndpointFileTest, WithoutDataDirectoryReadAndDeleteUseTheCurrentDirectory) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    setLocalAppData(value);
    writeAll(root / "cwd" / kEndpointFile, "port=7777\r\n");
    EXPECT_EQ(readEndpointPort(), std::optional<std::int32_t>(7777));
    deleteEndpointFile();
    EXPECT_FALSE(fs::exists(root / "cwd" / kEndpointFile));
  }
}

// The file is published before the writer starts, so a reader has no reason to find none: a
// missing port counts as bad, just like a wrong one.
TEST_F(EndpointFileTest, ReaderDuringRewritesSeesOneWholeFileOrTheOther) {
  writeEndpointFile(1111);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) writeEndpointFile(i % 2 == 0 ? 2222 : 1111);
    done = true;
  });
  int reads = 0;
  int bad = 0;
  // At least 50 reads are made even if the writer finishes first. Failures are counted rather than
  // asserted here, because leaving the test before the join would destroy a running thread and end
  // the process.
  while (!done.load() || reads < 50) {
    const std::optional<std::int32_t> port = readEndpointPort();
    if (port != 1111 && port != 2222) ++bad;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// Leading white space and one sign are accepted, and conversion stops at the first character that
// is no digit, so "0x10" gives 0 and "42abc" gives 42. No digit at all, as in "+-1", or a value
// outside 32 bits gives none rather than a clamped number. The minimum is written as -2147483647 -
// 1 because the literal 2147483648 does not fit a 32-bit int before the minus is applied.
TEST(ConvertDecimalInt32, ReadsLikeTheStandardConversion) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"8765", 8765},
      {"  8765", 8765},
      {"\t\n\v\f\r 42", 42},
      {"+42", 42},
      {"-42", -42},
      {"42abc", 42},
      {"0042", 42},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"- 1", std::nullopt},
      {"abc", std::nullopt},
      {"-debug", std::nullopt},
      {"0x10", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convertDecimalInt32(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace corventide
