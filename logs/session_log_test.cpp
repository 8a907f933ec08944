// The session log writer: the tree of a first append, switched-off and
// failed logs, rotation, the own-session age sweep, when retention runs,
// failures that lose one text, and appends from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_support.h"
#include "logs/session_log.h"
#include "platform/file.h"
#include "platform/system.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::k100nsPerDay;
using testing::SessionLogTest;

// This value and the next repeat constants that session_log.cpp keeps in its unnamed namespace. A
// change of the retention interval or the rotation threshold there has to be made here too.
constexpr std::int64_t kHourNs = 3'600'000'000'000;
constexpr std::uint64_t kRotationBytes = 1'000'000;

TEST_F(SessionLogTest, FirstAppendCreatesTheTreeAndWritesTheTextExactly) {
  SessionLog log("llama-text", 2);
  EXPECT_TRUE(fs::is_empty(data.path())) << "construction touches nothing";

  // The two readings bracket the one openSession() takes. They use the same truncating division,
  // so the number in the directory name may equal either bound.
  const std::int64_t before = platform::systemTime100ns() / 10'000;
  log.append("first line\n");
  const std::int64_t after = platform::systemTime100ns() / 10'000;

  EXPECT_EQ(testing::namesIn(data.path()), std::set<std::string>{"CORVENTIDE"});
  EXPECT_EQ(testing::namesIn(data.path() / "CORVENTIDE"), std::set<std::string>{"logs"});
  EXPECT_EQ(testing::namesIn(data.path() / "CORVENTIDE" / "logs"), std::set<std::string>{"llama-text"});
  const std::vector<fs::path> sessions = testing::sessionDirectories(root("llama-text"));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0], testing::SessionLogTestPeer::sessionDirectory(log));

  // "session-" + milliseconds + "-" + process id, both decimal without
  // leading zeros.
  const std::string name = sessions[0].filename().string();
  ASSERT_TRUE(name.starts_with("session-")) << name;
  // 8 is the length of "session-". With that prefix gone, the first dash found is the one between
  // the milliseconds and the process id.
  const std::string numbers = name.substr(8);
  const std::size_t dash = numbers.find('-');
  ASSERT_NE(dash, std::string::npos) << name;
  const std::string milliseconds = numbers.substr(0, dash);
  const std::string pid = numbers.substr(dash + 1);
  for (const std::string& number : {milliseconds, pid}) {
    ASSERT_FALSE(number.empty()) << name;
    EXPECT_NE(number[0], '0') << name;
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  EXPECT_GE(std::stoll(milliseconds), before);
  EXPECT_LE(std::stoll(milliseconds), after);
  EXPECT_EQ(pid, std::to_string(platform::currentProcessId()));

  EXPECT_EQ(testing::namesIn(sessions[0]), (std::set<std::string>{".active", "output.log"}));
  EXPECT_EQ(fs::file_size(sessions[0] / ".active"), 0u);
  EXPECT_EQ(testing::readFile(sessions[0] / "output.log"), "first line\n");

  // The explicit length is needed because the text begins with a zero byte: built from the bare
  // literal, the string would be empty. The 9 bytes are the zero, five letters, CR, LF and 0xFF,
  // so an end-of-line translation or a stop at zero would show up in the comparison.
  const std::string binary("\0bytes\r\n\xff", 9);
  log.append("no line end, ");
  log.append(binary);
  // An empty text goes through the whole of append() and must leave the file as it was.
  log.append("");
  EXPECT_EQ(testing::readFile(sessions[0] / "output.log"), "first line\nno line end, " + binary);
  EXPECT_EQ(testing::sessionDirectories(root("llama-text")).size(), 1u) << "one session for the run";
}

// append() has no shortcut for an empty text: opening the file for append creates it, and the
// write then adds nothing.
TEST_F(SessionLogTest, AnEmptyFirstTextCreatesAnEmptyOutputFile) {
  SessionLog log("llama-embedding", 2);
  log.append("");
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  ASSERT_TRUE(fs::exists(session / "output.log"));
  EXPECT_EQ(fs::file_size(session / "output.log"), 0u);
}

// The marker path is kept outside the inner scope because the log, and with it the peer's access
// to the session directory, is gone when the final checks run. Retention relies on both results:
// an ended session is recognised by a marker that exists and that a cleaner can open.
TEST_F(SessionLogTest, TheDestructorReleasesTheMarkerAndLeavesItOnDisk) {
  fs::path marker;
  {
    SessionLog log("llm-broker", 8);
    log.append("line\n");
    marker = testing::SessionLogTestPeer::sessionDirectory(log) / ".active";
    EXPECT_FALSE(platform::openMarkerAsCleaner(marker).valid()) << "a live session must look alive";
  }
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(platform::openMarkerAsCleaner(marker).valid());
}

// The working directory for the scope: an empty LOCALAPPDATA must not
// turn into a path relative to it.
class ScopedCurrentDirectory {
 public:
  // The old directory is stored by the initialiser, before the body changes it. If the change
  // throws, no destructor runs and nothing has to be restored.
  explicit ScopedCurrentDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  ~ScopedCurrentDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// The parameter is the value given to LOCALAPPDATA: a null pointer stands for the unset variable,
// "" for an empty one.
class SessionLogWithoutDataDirectory : public ::testing::TestWithParam<const char*> {};

TEST_P(SessionLogWithoutDataDirectory, CreatesNothingAtAll) {
  testing::TemporaryDirectory workingDirectory;
  testing::TemporaryDirectory later;
  {
    // Declared after both temporary directories and so destroyed before them: the process has left
    // the working directory by the time that object is destroyed.
    ScopedCurrentDirectory inside(workingDirectory.path());
    // Has to be in place before the log is built, since the constructor is where the data
    // directory is looked up. With no directory found rootDirectory stays empty, and append()
    // returns before openSession().
    testing::ScopedEnvironment environment("LOCALAPPDATA", GetParam());
    SessionLog log("llm-broker", 8);
    log.append("lost\n");
    // The variable is read once, when the log is built.
    testing::ScopedEnvironment laterEnvironment("LOCALAPPDATA", later.path());
    log.append("lost too\n");
  }
  // An entry here would mean that the empty value became a relative path; one in the other
  // directory would mean that the variable was read again after construction.
  EXPECT_TRUE(fs::is_empty(workingDirectory.path()));
  EXPECT_TRUE(fs::is_empty(later.path()));
}

INSTANTIATE_TEST_SUITE_P(UnsetOrEmpty, SessionLogWithoutDataDirectory,
                         ::testing::Values(nullptr, ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The test for null comes first because the parameter may not be turned
                           // into a string in that case. The result becomes part of the test's
                           // name, which may not be empty.
                           return std::string(info.param == nullptr ? "Unset" : "Empty");
                         });

// A regular file blocks the path, so create_directories() throws inside openSession(). By then
// sessionDirectory is already stored, so the second append skips openSession() and stops at the
// invalid marker.
TEST_F(SessionLogTest, ASessionDirectoryThatCannotBeMadeSilencesTheLogForGood) {
  testing::writeFile(data.path() / "CORVENTIDE", "a file where the data directory should be");
  SessionLog log("llama-text", 2);
  log.append("lost\n");
  // With the obstacle gone a new attempt would succeed, so a tree that is still empty proves that
  // the failure was remembered.
  fs::remove(data.path() / "CORVENTIDE");
  log.append("lost as well, although the cause is gone\n");
  EXPECT_TRUE(fs::is_empty(data.path()));
}

// The output files of a session as "content without zero bytes/size", so
// that a padded file and its origin are easy to tell.
std::map<std::string, std::string> describeOutputFiles(const fs::path& session) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(session)) {
    const std::string name = entry.path().filename().string();
    // The marker is the one name left out. Whatever else lies in the session enters the map, so an
    // unexpected leftover fails the comparison as well.
    if (name == ".active") continue;
    std::string content = testing::readFile(entry.path());
    // Taken before the zero bytes are erased, so the padding counts: a file of 1,000,000 bytes
    // that starts with "current" becomes "current/1000000".
    const std::size_t size = content.size();
    content.erase(std::remove(content.begin(), content.end(), '\0'), content.end());
    files[name] = content + "/" + std::to_string(size);
  }
  return files;
}

// One rotation scenario: the state before the append, and in `expected` the complete result in the
// form describeOutputFiles() gives. The title also serves as the test's name, so it must be unique
// and made of letters, digits and underscores.
struct RotationCase {
  std::string title;
  std::uint32_t maxFiles;
  std::uint64_t currentSize;        // of "output.log" before the append
  std::vector<int> existing;        // rotated files present before, "old-<i>"
  std::map<std::string, std::string> expected;
};

// Test listings show the case's title instead of its bytes.
void PrintTo(const RotationCase& testCase, std::ostream* out) { *out << testCase.title; }

// The fixture already is a GoogleTest test class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second test base.
class SessionLogRotation : public SessionLogTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(SessionLogRotation, ShiftsTheFilesAsExpected) {
  const RotationCase& testCase = GetParam();
  SessionLog log("llama-text", testCase.maxFiles);
  // Creates the session and uses up the first retention pass, so the append under test finds its
  // deadline an hour away and rotation is the one thing that moves files.
  log.append("start");
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  testing::writeFileOfSize(session / "output.log", "current", testCase.currentSize);
  for (int number : testCase.existing) {
    testing::writeFile(session / ("output." + std::to_string(number) + ".log"), "old-" + std::to_string(number));
  }

  // The size is checked before the write and without regard to the new text. A file of 999,999
  // bytes therefore takes "next" and ends at 1,000,003, while one of 1,000,000 is moved away
  // first.
  log.append("next");

  EXPECT_EQ(describeOutputFiles(session), testCase.expected);
  EXPECT_TRUE(fs::exists(session / ".active"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLogRotation,
    ::testing::ValuesIn(std::vector<RotationCase>{
        {"TwoFiles999999TakesTheNextTextWhole", 2, 999'999, {},
         {{"output.log", "currentnext/1000003"}}},
        {"TwoFiles1000000RotatesFirst", 2, 1'000'000, {1},
         {{"output.log", "next/4"}, {"output.1.log", "current/1000000"}}},
        {"TwoFilesAboveTheThresholdRotates", 2, 1'500'000, {},
         {{"output.log", "next/4"}, {"output.1.log", "current/1500000"}}},
        {"EightFiles999999TouchesNothing", 8, 999'999, {1, 2},
         {{"output.log", "currentnext/1000003"}, {"output.1.log", "old-1/5"}, {"output.2.log", "old-2/5"}}},
        {"EightFilesFirstRotationMakesOnlyTheFirst", 8, 1'000'000, {},
         {{"output.log", "next/4"}, {"output.1.log", "current/1000000"}}},
        {"EightFilesAllShiftAndTheOldestGoes", 8, 1'000'000, {1, 2, 3, 4, 5, 6, 7},
         {{"output.log", "next/4"},
          {"output.1.log", "current/1000000"},
          {"output.2.log", "old-1/5"},
          {"output.3.log", "old-2/5"},
          {"output.4.log", "old-3/5"},
          {"output.5.log", "old-4/5"},
          {"output.6.log", "old-5/5"},
          {"output.7.log", "old-6/5"}}},
        {"EightFilesMissingSourcesAreSkipped", 8, 1'000'000, {1, 2, 4, 6, 7},
         {{"output.log", "next/4"},
          {"output.1.log", "current/1000000"},
          {"output.2.log", "old-1/5"},
          {"output.3.log", "old-2/5"},
          {"output.5.log", "old-4/5"},
          {"output.7.log", "old-6/5"}}},
        {"OneFileCountsAsTwo", 1, 1'000'000, {1, 2},
         {{"output.log", "next/4"}, {"output.1.log", "current/1000000"}, {"output.2.log", "old-2/5"}}},
        {"NoFileCountsAsTwo", 0, 1'000'000, {},
         {{"output.log", "next/4"}, {"output.1.log", "current/1000000"}}},
    }),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.title; });

TEST_F(SessionLogTest, SweepsOldOutputFilesOfItsOwnSessionOnlyWhenItRotates) {
  SessionLog log("llama-text", 2);
  log.append("start");
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  const std::int64_t now = platform::systemTime100ns();
  // With two files rotate() touches output.log and output.1.log alone, so the loss of these names
  // can come from the sweep. Leading zeros are allowed by the name pattern.
  const std::vector<std::string> oldOutputFiles = {"output.3.log", "output.007.log"};
  // Each name just misses the pattern: a suffix after ".log", no digits between the dots, a letter
  // among the digits.
  std::vector<std::string> others = {"output.log.bak", "output..log", "output.1a.log"};
  // A name that differs only in letter case is another file only where the
  // file system tells letter cases apart.
  if (!testing::fileNamesFoldCase()) others.push_back("Output.log");
  for (const std::string& name : oldOutputFiles) testing::writeFile(session / name, name);
  for (const std::string& name : others) testing::writeFile(session / name, name);
  testing::writeFile(session / "output.4.log", "six days old");
  fs::create_directory(session / "output.9.log");  // whatever its kind
  // Times are set once all the files are written, because writing a file renews its time. Eight
  // days lie past the limit of 7, and the six of output.4.log lie within it.
  for (const std::string& name : oldOutputFiles) testing::setLastWrite100ns(session / name, now - 8 * k100nsPerDay);
  for (const std::string& name : others) testing::setLastWrite100ns(session / name, now - 8 * k100nsPerDay);
  testing::setLastWrite100ns(session / "output.9.log", now - 8 * k100nsPerDay);
  testing::setLastWrite100ns(session / "output.4.log", now - 6 * k100nsPerDay);

  log.append(" more");
  const std::set<std::string> all = testing::namesIn(session);
  EXPECT_TRUE(all.count("output.3.log") && all.count("output.007.log") && all.count("output.9.log"))
      << "swept without a rotation";

  // Exactly the threshold, which is enough to rotate. The file was written moments ago and a
  // rename keeps its write time, so the sweep leaves it alone as output.1.log.
  fs::resize_file(session / "output.log", kRotationBytes);
  log.append("rotated");

  // output.9.log is missing from this set although it is a directory: unlike pruneSession(), the
  // sweep does not ask for a regular file, and fs::remove() deletes an empty directory.
  std::set<std::string> kept = {".active", "output.log", "output.1.log", "output.4.log"};
  kept.insert(others.begin(), others.end());
  EXPECT_EQ(testing::namesIn(session), kept);
  EXPECT_EQ(testing::readFile(session / "output.log"), "rotated");
}

// Ended sessions serve as probes: one that has vanished shows that a pass ran, one still there
// that none did.
TEST_F(SessionLogTest, RetentionRunsFirstThenHourlyAndAfterEachRotation) {
  const fs::path logRoot = root("llama-text");
  makeEndedSession(logRoot / "session-1-1");
  SessionLog log("llama-text", 2);

  // append() sets the deadline to its own clock reading plus one hour. That reading lies between
  // these two, which gives the range checked below.
  const std::int64_t before = platform::steadyNowNanoseconds();
  log.append("a");
  const std::int64_t after = platform::steadyNowNanoseconds();
  EXPECT_FALSE(fs::exists(logRoot / "session-1-1")) << "no pass on the first append";
  const std::int64_t deadline = testing::SessionLogTestPeer::nextRetention(log);
  EXPECT_GE(deadline, before + kHourNs);
  EXPECT_LE(deadline, after + kHourNs);

  makeEndedSession(logRoot / "session-2-2");
  log.append("b");
  EXPECT_TRUE(fs::exists(logRoot / "session-2-2")) << "a pass before the hour was over";

  // Stands in for an hour of waiting. The deadline counts as reached when the clock equals it, and
  // the steady clock does not run backwards, so the next append is due.
  testing::SessionLogTestPeer::setNextRetention(log, platform::steadyNowNanoseconds());
  log.append("c");
  EXPECT_FALSE(fs::exists(logRoot / "session-2-2")) << "no pass once the deadline was reached";

  makeEndedSession(logRoot / "session-3-3");
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  fs::resize_file(session / "output.log", kRotationBytes);
  // The deadline is examined before the rotation, so this append cannot run the pass itself. It
  // sets the deadline to 0, which makes the following append due.
  log.append("d");
  EXPECT_TRUE(fs::exists(session / "output.1.log"));
  EXPECT_TRUE(fs::exists(logRoot / "session-3-3")) << "the rotating append itself was not due";
  EXPECT_EQ(testing::SessionLogTestPeer::nextRetention(log), 0);

  log.append("e");
  EXPECT_FALSE(fs::exists(logRoot / "session-3-3")) << "no pass after the rotation";
  // The deadline was set a little before this check, so it is now slightly less than an hour away;
  // half an hour leaves ample margin.
  EXPECT_GE(testing::SessionLogTestPeer::nextRetention(log), platform::steadyNowNanoseconds() + kHourNs / 2);
  EXPECT_EQ(testing::readFile(session / "output.log"), "de");
}

TEST_F(SessionLogTest, AFailingRetentionPassLosesOnlyThatTextAndWaitsForTheDeadline) {
  CORVENTIDE_REQUIRE_SYMBOLIC_LINKS();
  const fs::path logRoot = root("llama-text");
  const fs::path ended = logRoot / "session-1-1";
  makeEndedSession(ended);
  // A link to itself: reading its time fails, and the pass with it.
  fs::create_symlink("loop", ended / "loop");
  SessionLog log("llama-text", 2);

  const std::int64_t before = platform::steadyNowNanoseconds();
  // The pass comes before the write, so its exception skips the write and the text is lost. The
  // deadline was moved ahead of the pass and keeps its new value.
  log.append("lost\n");
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  EXPECT_TRUE(fs::exists(session / ".active"));
  EXPECT_FALSE(fs::exists(session / "output.log"));
  EXPECT_GE(testing::SessionLogTestPeer::nextRetention(log), before + kHourNs);
  EXPECT_TRUE(platform::openMarkerAsCleaner(ended / ".active").valid()) << "the failed pass kept a lock";

  fs::remove(ended / "loop");
  log.append("kept\n");
  EXPECT_EQ(testing::readFile(session / "output.log"), "kept\n");
  // The failed pass deleted nothing here, because pruneSession() reads the facts of all entries
  // before its first removal. The file would be gone if the append above had started another pass,
  // now that the link no longer stops it.
  EXPECT_TRUE(fs::exists(ended / "output.log")) << "the pass was run again before its deadline";

  testing::SessionLogTestPeer::setNextRetention(log, platform::steadyNowNanoseconds());
  log.append("later\n");
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_EQ(testing::readFile(session / "output.log"), "kept\nlater\n");
}

// rotate() removes the target before it renames the source, so a target that cannot be removed
// leaves output.log untouched. The file stays at the threshold, and each further append tries the
// rotation again.
TEST_F(SessionLogTest, AFailingRotationLosesTextsUntilItSucceeds) {
  SessionLog log("llama-text", 2);
  log.append("start");
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  testing::writeFileOfSize(session / "output.log", "current", kRotationBytes);
  // A directory that cannot be removed where the rotation removes output.1.log.
  fs::create_directories(session / "output.1.log" / "content");

  log.append("lost");
  log.append("lost again");
  EXPECT_EQ(fs::file_size(session / "output.log"), kRotationBytes);

  fs::remove_all(session / "output.1.log");
  log.append("next");
  EXPECT_EQ(describeOutputFiles(session),
            (std::map<std::string, std::string>{{"output.log", "next/4"}, {"output.1.log", "current/1000000"}}));
}

// The sweep follows a finished rotation, so its failure leaves the files shifted. Both the reset
// of the deadline and the write come after the sweep and are skipped.
TEST_F(SessionLogTest, AFailingSweepLosesTheTextAndKeepsTheDeadline) {
  SessionLog log("llama-text", 2);
  log.append("start");
  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  const std::int64_t deadline = testing::SessionLogTestPeer::nextRetention(log);
  testing::writeFileOfSize(session / "output.log", "current", kRotationBytes);
  fs::create_directories(session / "output.5.log" / "content");
  // Set after the inner directory is created, because adding an entry renews the time of
  // output.5.log. Being old and not empty, it is chosen by the sweep and then cannot be removed.
  testing::setLastWrite100ns(session / "output.5.log", platform::systemTime100ns() - 8 * k100nsPerDay);

  log.append("lost");
  EXPECT_FALSE(fs::exists(session / "output.log")) << "the text was written";
  EXPECT_EQ(testing::readFile(session / "output.1.log").substr(0, 7), "current") << "rotation undone";
  EXPECT_EQ(testing::SessionLogTestPeer::nextRetention(log), deadline);

  fs::remove_all(session / "output.5.log");
  // output.log does not exist at this point, so the append neither rotates nor sweeps; it creates
  // the file anew.
  log.append("next");
  EXPECT_EQ(testing::readFile(session / "output.log"), "next");
}

TEST_F(SessionLogTest, AppendsFromManyThreadsStayWholeAcrossARotation) {
  constexpr int kThreads = 4;
  // 4 threads x 3,000 lines x 100 bytes. The first 10,000 lines fill output.log to exactly
  // 1,000,000 bytes, the next append rotates, and the last 200,000 bytes stay below the threshold.
  constexpr int kLinesPerThread = 3'000;  // 1,200,000 bytes: one rotation
  SessionLog log("llm-broker", 8);
  const auto lineOf = [](int thread, int index) {
    std::string line = "thread " + std::to_string(thread) + " line " + std::to_string(index) + " ";
    line.resize(99, '.');
    return line + "\n";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The log and lineOf may be
    // captured by reference since the threads are joined before either goes out of scope.
    threads.emplace_back([&log, &lineOf, t] {
      for (int i = 0; i < kLinesPerThread; ++i) log.append(lineOf(t, i));
    });
  }
  for (std::thread& thread : threads) thread.join();

  const fs::path session = testing::SessionLogTestPeer::sessionDirectory(log);
  EXPECT_EQ(testing::namesIn(session), (std::set<std::string>{".active", "output.log", "output.1.log"}));
  // The rotated file goes first because it holds the older lines; the order check below depends on
  // that.
  const std::string all = testing::readFile(session / "output.1.log") + testing::readFile(session / "output.log");
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kLinesPerThread * 100);
  std::vector<int> nextIndex(kThreads, 0);
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    // Index 7 is the character after "thread ". One digit is read, so kThreads must not exceed 10.
    const int thread = line[7] - '0';
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // Lines of different threads may interleave freely, but each thread's own lines must appear
    // complete and in the order it wrote them. getline() drops the line end, so it is added back
    // for the comparison.
    ASSERT_EQ(line + "\n", lineOf(thread, nextIndex[thread])) << "a text was torn or lost";
    ++nextIndex[thread];
  }
  EXPECT_EQ(nextIndex, std::vector<int>(kThreads, kLinesPerThread));
}

}  // namespace
}  // namespace corventide
