// The retention pass over real temporary trees: which output files of ended
// sessions go for the budget and for their age, in which order, and what
// is never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_support.h"
#include "logs/session_log.h"
#include "platform/file.h"
#include "platform/system.h"

namespace corventide {
namespace {

namespace fs = std::filesystem;
using testing::k100nsPerDay;
using testing::k100nsPerSecond;
using testing::kAgeLimit100ns;

// The system time that the table's passes see; file times are set from it.
constexpr std::int64_t kNow = 17'000'000'000'000'000;  // November 2023
// A plain function, since the peer's pass takes a function pointer as its clock. With the clock
// fixed, ages are exact to one 100 ns unit, which the cases at the age limit need.
std::int64_t fixedNow() { return kNow; }

enum class Kind { File, Directory, Link };

// The write time is kNow minus `age`, so a negative age lies in the future: -1 gives kNow + 1. A
// link uses neither `size` nor `age`.
struct Entry {
  std::string name;
  Kind kind = Kind::File;
  std::uint64_t size = 0;
  std::int64_t age = k100nsPerDay;  // how long before kNow it was last written
  std::string target = {};          // of a link, relative to the link's directory
};

// The default age of one day is far below the seven-day limit, so such a file can go only for the
// budget.
Entry file(std::string name, std::uint64_t size, std::int64_t age = k100nsPerDay) {
  return {std::move(name), Kind::File, size, age};
}
Entry directory(std::string name, std::int64_t age = k100nsPerDay) {
  return {std::move(name), Kind::Directory, 0, age};
}
Entry link(std::string name, std::string target) {
  return {std::move(name), Kind::Link, 0, 0, std::move(target)};
}

// How a session's ".active" marker stands while the pass runs.
enum class Marker { None, Ended, HeldByOwner, HeldByCleaner };

// `entries` leaves out the marker, which buildTree makes from `marker`. The name need not be that
// of a session: "archive" and "xsession-1700000000000-2" are directories that the pass must pass
// over.
struct Session {
  std::string name;
  Marker marker;
  std::vector<Entry> entries;
};

// `removed` is the whole expected effect: a path of the tree that is not listed must still exist
// after the pass, and markers and directories are listed too when they go. The budget is 1,000,000
// bytes for each of `maxFiles`, so 2 stands for 2,000,000 bytes.
struct RetentionCase {
  std::string title;
  std::uint32_t maxFiles;
  std::vector<Session> sessions;
  std::vector<Entry> rootEntries;  // made after the sessions, so links may point at them
  std::set<std::string> removed;   // paths relative to the root
};

// Test listings show the case's title instead of its bytes.
void PrintTo(const RetentionCase& testCase, std::ostream* out) { *out << testCase.title; }

void makeEntry(const fs::path& directory, const Entry& entry) {
  const fs::path path = directory / entry.name;
  switch (entry.kind) {
    case Kind::File:
      testing::writeFileOfSize(path, "", entry.size);
      // Set last, because writing or resizing the file would move its write time to the present.
      testing::setLastWrite100ns(path, kNow - entry.age);
      break;
    case Kind::Directory:
      fs::create_directory(path);
      // With an old time, a directory named "output.log" shows that the pass looks at the type: by
      // name and age alone it would go.
      testing::setLastWrite100ns(path, kNow - entry.age);
      break;
    case Kind::Link:
      // The target is stored as text and need not exist; the links to "missing" and "nowhere"
      // dangle.
      fs::create_symlink(entry.target, path);
      break;
  }
}

// Builds the case's tree below `root`; the handles that hold markers are
// kept in `held` for the duration of the pass.
void buildTree(const fs::path& root, const RetentionCase& testCase,
               std::vector<platform::FileHandle>& held) {
  for (const Session& session : testCase.sessions) {
    const fs::path directory = root / session.name;
    fs::create_directory(directory);
    const fs::path marker = directory / ".active";
    // Marker::None leaves no ".active" file at all, and the pass then counts the session but does
    // not prune it. Marker::Ended leaves a marker that nobody holds, which lets the pass prune.
    if (session.marker != Marker::None) testing::writeFile(marker, "");
    if (session.marker == Marker::HeldByOwner) held.push_back(platform::openMarkerAsOwner(marker));
    if (session.marker == Marker::HeldByCleaner) held.push_back(platform::openMarkerAsCleaner(marker));
    for (const Entry& entry : session.entries) makeEntry(directory, entry);
  }
  for (const Entry& entry : testCase.rootEntries) makeEntry(root, entry);
  // ASSERT_TRUE needs a function that returns void, so the handles leave through `held`. Without a
  // valid handle the marker would not be held, and the case would no longer test a session that is
  // in use.
  for (const platform::FileHandle& handle : held) ASSERT_TRUE(handle.valid());
}

// The result has the form of treeBelow's paths, so the two can be compared as strings: kA with
// "output.log" gives "session-1700000000000-11/output.log".
std::set<std::string> withPrefix(const std::string& session, std::set<std::string> names) {
  std::set<std::string> paths;
  for (const std::string& name : names) paths.insert(session + "/" + name);
  return paths;
}

// Every output file and the marker of `session`, and the session itself.
std::set<std::string> wholeSession(const std::string& session, std::set<std::string> files) {
  std::set<std::string> paths = withPrefix(session, std::move(files));
  paths.insert(session + "/.active");
  paths.insert(session);
  return paths;
}

// The union of the parts, so that a case can mix whole sessions with single files.
std::set<std::string> joined(std::initializer_list<std::set<std::string>> parts) {
  std::set<std::string> all;
  for (const auto& part : parts) all.insert(part.begin(), part.end());
  return all;
}

// Decimal, like the budget: 2 * kMB is exactly the budget of two files. The four names below sort
// in the order kA, kB, kC, kRunning, which is the order in which the pass visits them.
constexpr std::uint64_t kMB = 1'000'000;
const std::string kA = "session-1700000000000-11";
const std::string kB = "session-1700000000001-12";
const std::string kC = "session-1700000000002-13";
const std::string kRunning = "session-1700000000003-14";

// Each case is one tree and one pass. Cases about the budget mostly keep the files younger than
// seven days, and cases about age keep the sizes tiny, so that a removal has one possible reason.
// To change a size, add up the output files of all sessions again, running ones and those without
// a marker included, since they count towards the budget although their files stay.
std::vector<RetentionCase> retentionCases() {
  // endedA holds 600,000 + 400,000 bytes and endedB 1,000,000, together exactly the budget of two
  // files, so nothing goes until a case adds a byte. At 2,000,001 bytes the first session's oldest
  // file, "output.1.log", goes; that leaves 1,400,001, and the pass stops there.
  const Session endedA{kA, Marker::Ended,
                       {file("output.1.log", 600'000, 3 * k100nsPerDay),
                        file("output.log", 400'000, 2 * k100nsPerDay)}};
  const Session endedB{kB, Marker::Ended, {file("output.log", kMB)}};
  // In the name order case the files add up to 4,200,000 bytes. The sessions ending in 100-1 and
  // 200-1 go whole, leaving 3,200,000 and then 2,200,000; "output.log" of the twelve-digit session
  // brings that to 1,700,000, so its "output.1.log" stays. In the case after it, 2,300,000 bytes
  // fall to 2,100,000 and to exactly 2,000,000 as kA is emptied, which ends the pruning for the
  // budget; in kB only the file of eight days goes, for its age.
  return {
      {"a root without session directories", 2,
       {{"archive", Marker::Ended, {file("output.log", 5 * kMB, 30 * k100nsPerDay)}}},
       {file("notes.txt", 5 * kMB, 30 * k100nsPerDay), file("output.log", 10, 30 * k100nsPerDay)},
       {}},
      {"only a running session, far over the budget and old", 2,
       {{kRunning, Marker::HeldByOwner,
         {file("output.log", 3 * kMB, 30 * k100nsPerDay), file("output.1.log", kMB, 40 * k100nsPerDay)}}},
       {},
       {}},
      {"ended sessions at exactly the budget", 2, {endedA, endedB}, {}, {}},
      {"a directory named like an output file is not counted", 2,
       {endedA, endedB, {kRunning, Marker::HeldByOwner, {directory("output.log"), directory("output.1.log")}}},
       {},
       {}},
      {"one byte over the budget in a running session", 2,
       {endedA, endedB, {kRunning, Marker::HeldByOwner, {file("output.log", 1)}}},
       {},
       {kA + "/output.1.log"}},
      {"one byte over the budget in an ended session", 2,
       {endedA, endedB, {kC, Marker::Ended, {file("output.3.log", 1)}}},
       {},
       {kA + "/output.1.log"}},
      {"eight files: exactly at the budget of 8,000,000 bytes", 8,
       {{kA, Marker::Ended, {file("output.log", 1)}},
        {kRunning, Marker::HeldByOwner, {file("output.log", 8 * kMB - 1)}}},
       {},
       {}},
      {"eight files: one byte over the budget", 8,
       {{kA, Marker::Ended, {file("output.log", 2)}},
        {kRunning, Marker::HeldByOwner, {file("output.log", 8 * kMB - 1)}}},
       {},
       wholeSession(kA, {"output.log"})},
      {"sessions in name order, each one's files oldest first", 2,
       {{"session-1700000000100-1", Marker::Ended,
         {file("output.1.log", 500'000, k100nsPerDay + 1), file("output.log", 500'000, k100nsPerDay)}},
        {"session-1700000000200-1", Marker::Ended,
         {file("output.1.log", 500'000, 5 * k100nsPerDay), file("output.log", 500'000, 4 * k100nsPerDay)}},
        // Twelve digits sort after thirteen that begin with 1: pruned last,
        // although its files are the oldest of all; within it the older
        // "output.log" goes before "output.1.log".
        {"session-999999999999-1", Marker::Ended,
         {file("output.log", 500'000, 6 * k100nsPerDay), file("output.1.log", 500'000, 5 * k100nsPerDay + 1)}},
        {"session-1700000000300-1", Marker::HeldByOwner, {file("output.log", 1'200'000)}}},
       {},
       joined({wholeSession("session-1700000000100-1", {"output.log", "output.1.log"}),
               wholeSession("session-1700000000200-1", {"output.log", "output.1.log"}),
               {"session-999999999999-1/output.log"}})},
      {"once at or below the budget only old files go", 2,
       {{kA, Marker::Ended,
         {file("output.1.log", 200'000, 3 * k100nsPerDay), file("output.log", 100'000, 2 * k100nsPerDay)}},
        {kB, Marker::Ended,
         {file("output.1.log", 50'000, 8 * k100nsPerDay), file("output.log", 50'000, k100nsPerDay)}},
        {kRunning, Marker::HeldByOwner, {file("output.log", 1'900'000)}}},
       {},
       joined({wholeSession(kA, {"output.log", "output.1.log"}), {kB + "/output.1.log"}})},
      {"running sessions alone over the budget empty every ended session", 2,
       {{kA, Marker::Ended, {file("output.log", 10), file("output.1.log", 10)}},
        {kB, Marker::Ended, {file("output.log", 10)}},
        {kRunning, Marker::HeldByOwner, {file("output.log", 2'500'000)}}},
       {},
       joined({wholeSession(kA, {"output.log", "output.1.log"}), wholeSession(kB, {"output.log"})})},
      {"the age limit: exactly seven days stay, one unit more goes, the future stays", 2,
       {{kA, Marker::Ended,
         {file("output.log", 10, kAgeLimit100ns), file("output.1.log", 10, kAgeLimit100ns + 1),
          file("output.2.log", 10, -1), file("output.3.log", 10, -30 * k100nsPerDay),
          file("output.4.log", 10, 20'000 * k100nsPerDay)}},
        {kB, Marker::Ended, {file("output.log", 10, kAgeLimit100ns + 1)}}},
       {},
       joined({{kA + "/output.1.log", kA + "/output.4.log"}, wholeSession(kB, {"output.log"})})},
      {"a session without marker is counted but never pruned", 2,
       {{kA, Marker::None,
         {file("output.log", 1'900'000, 30 * k100nsPerDay), file("output.1.log", 10, 30 * k100nsPerDay)}},
        {kB, Marker::Ended, {file("output.log", 200'000)}}},
       {},
       wholeSession(kB, {"output.log"})},
      {"markers held by their owner or by another cleaner are skipped", 2,
       {{kA, Marker::HeldByOwner, {file("output.log", kMB, 30 * k100nsPerDay)}},
        {kB, Marker::HeldByCleaner, {file("output.log", kMB, 30 * k100nsPerDay)}},
        {kC, Marker::Ended, {file("output.log", 1)}}},
       {},
       wholeSession(kC, {"output.log"})},
      {"marker and directory go only when nothing else is left", 2,
       {{kA, Marker::Ended,
         {file("output.log", 10, 8 * k100nsPerDay), file("notes.txt", 10, 8 * k100nsPerDay)}},
        {kB, Marker::Ended, {file("output.log", 10, 8 * k100nsPerDay), directory("keep", 8 * k100nsPerDay)}},
        {kC, Marker::Ended, {}}},
       {},
       joined({{kA + "/output.log", kB + "/output.log"}, wholeSession(kC, {})})},
      {"names that look like output files", 2,
       {{kA, Marker::Ended,
         {file("output.1.log", 10, 8 * k100nsPerDay), file("output.007.log", 10, 8 * k100nsPerDay),
          file("output.123456789012345678901234567890.log", 10, 8 * k100nsPerDay),
          file("Output.log", 10, 8 * k100nsPerDay), file("output.log.1", 10, 8 * k100nsPerDay),
          file("output..log", 10, 8 * k100nsPerDay), file("output.1a.log", 10, 8 * k100nsPerDay),
          file("output.log.bak", 10, 8 * k100nsPerDay), file("xoutput.log", 10, 8 * k100nsPerDay),
          file("output.-1.log", 10, 8 * k100nsPerDay), file("output.log ", 10, 8 * k100nsPerDay),
          directory("output.log", 8 * k100nsPerDay), link("output.2.log", "missing")}}},
       {},
       {kA + "/output.1.log", kA + "/output.007.log", kA + "/output.123456789012345678901234567890.log"}},
      {"look-alike output files are not counted", 2,
       {{kA, Marker::Ended,
         {file("output.log.1", 5 * kMB), file("Output.log", 5 * kMB), directory("output.log")}},
        {kB, Marker::Ended, {file("output.log", 100)}}},
       {},
       {}},
      {"names that look like session directories are neither counted nor pruned", 2,
       {{"Session-1700000000000-1", Marker::Ended,
         {file("output.log", 5 * kMB), file("output.1.log", 10, 30 * k100nsPerDay)}},
        {"xsession-1700000000000-2", Marker::Ended, {file("output.log", 5 * kMB)}},
        {"session", Marker::Ended, {file("output.log", 5 * kMB)}},
        {kB, Marker::Ended, {file("output.log", 100)}}},
       {file("session-1700000000000-3", 5 * kMB), link("session-1700000000000-4", "nowhere")},
       {}},
      {"a link to a directory is a session", 2,
       {{"linked", Marker::Ended, {file("output.log", 10, 8 * k100nsPerDay)}}},
       {link("session-1700000000000-5", "linked")},
       {"linked/output.log", "linked/.active", "session-1700000000000-5"}},
  };
}

// Holds no state: each case builds its own tree in the test body, so cases cannot affect one
// another.
class RetentionTable : public ::testing::TestWithParam<RetentionCase> {};

// Whether the case's tree holds a symbolic link.
bool makesLinks(const RetentionCase& testCase) {
  // Both places are searched, since a link can stand inside a session, like "output.2.log", or in
  // the root, like "session-1700000000000-5".
  auto isLink = [](const Entry& entry) { return entry.kind == Kind::Link; };
  bool links = std::any_of(testCase.rootEntries.begin(), testCase.rootEntries.end(), isLink);
  for (const Session& session : testCase.sessions) {
    links = links || std::any_of(session.entries.begin(), session.entries.end(), isLink);
  }
  return links;
}

// Whether a session of the case holds two names that differ only in letter
// case.
bool namesDifferInCaseOnly(const RetentionCase& testCase) {
  // The set starts empty for each session, because names clash only within one directory.
  // "Output.log" and "output.log" both fold to "output.log", so the second insert fails and the
  // answer is true.
  for (const Session& session : testCase.sessions) {
    std::set<std::string> folded;
    for (const Entry& entry : session.entries) {
      std::string name = entry.name;
      // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
      // hence the cast to unsigned char.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!folded.insert(name).second) return true;
    }
  }
  return false;
}

// Lists the tree before the pass, takes the case's `removed` paths from that list, and requires
// the tree after the pass to equal the rest.
TEST_P(RetentionTable, RemovesExactlyTheExpectedPaths) {
  const RetentionCase& testCase = GetParam();
  if (makesLinks(testCase)) CORVENTIDE_REQUIRE_SYMBOLIC_LINKS();
  // Where such names are one, the second entry would meet the first instead of standing beside it,
  // and the tree would not be the one the case describes.
  if (namesDifferInCaseOnly(testCase) && testing::fileNamesFoldCase()) {
    GTEST_SKIP() << "this file system takes names that differ in letter case for one";
  }
  testing::TemporaryDirectory temporary;
  const fs::path root = temporary.path() / "llama-text";
  fs::create_directory(root);
  // Declared outside buildTree so that the markers stay held during the pass, and after
  // `temporary` so that the handles are destroyed before the directory is removed.
  std::vector<platform::FileHandle> held;
  buildTree(root, testCase, held);

  const std::set<std::string> before = testing::treeBelow(root);
  // Erasing a path that is not in the set does nothing, so without this check a misspelt path in
  // `removed` would go unnoticed here.
  for (const std::string& path : testCase.removed) ASSERT_TRUE(before.count(path)) << path;
  std::set<std::string> expected = before;
  for (const std::string& path : testCase.removed) expected.erase(path);

  ASSERT_NO_THROW(testing::SessionLogTestPeer::enforceRetention(root, testCase.maxFiles, &fixedNow));
  // Equality works both ways: it fails when a listed path is still there, when an unlisted one is
  // gone, and when the pass leaves something new behind.
  EXPECT_EQ(testing::treeBelow(root), expected);
}

// Test names may hold only letters, digits and underscores and must be unique in the suite, so the
// title is reduced to its letters and digits: "one byte over the budget in a running session"
// becomes "onebyteoverthebudgetinarunningsession". Two titles must therefore differ in more than
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RetentionTable, ::testing::ValuesIn(retentionCases()),
                         [](const ::testing::TestParamInfo<RetentionCase>& info) {
                           std::string name;
                           for (char c : info.param.title) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST(Retention, KeepsTheBoundaryAgainstTheRealClock) {
  // The pass reads the clock itself, a little after the times were set, so
  // the two files stand five seconds inside and outside the limit.
  testing::TemporaryDirectory temporary;
  const fs::path root = temporary.path();
  const fs::path session = root / "session-1-1";
  fs::create_directory(session);
  // A marker that nobody holds makes the session an ended one; without it the pass would prune
  // nothing here.
  testing::writeFile(session / ".active", "");
  testing::writeFile(session / "output.log", "young");
  testing::writeFile(session / "output.1.log", "old");
  const std::int64_t now = platform::systemTime100ns();
  // This file is 6 days, 23 hours, 59 minutes and 55 seconds old, so it stays as long as the pass
  // reads the clock within five seconds. The other is already past the limit, and a delay only
  // makes it older.
  testing::setLastWrite100ns(session / "output.log", now - kAgeLimit100ns + 5 * k100nsPerSecond);
  testing::setLastWrite100ns(session / "output.1.log", now - kAgeLimit100ns - 5 * k100nsPerSecond);

  SessionLog::enforceRetention(root, 2);

  // The two files hold eight bytes, far below the budget, so only age can have removed
  // "output.1.log". The marker stays because an output file is left.
  EXPECT_EQ(testing::namesIn(session), (std::set<std::string>{".active", "output.log"}));
}

// A missing root is reported as an error and not taken for an empty one. The exception is caught
// by hand because its path and code are checked as well as its type.
TEST(Retention, FailsOnAMissingRoot) {
  testing::TemporaryDirectory temporary;
  const fs::path root = temporary.path() / "absent";
  try {
    SessionLog::enforceRetention(root, 2);
    FAIL() << "no failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), root);
    // Comparing with std::errc goes through the portable error condition, so the platform's own
    // code for a missing path matches too.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// A session with an old output file, ended (marker not held).
void makeEndedSession(const fs::path& session) {
  fs::create_directory(session);
  testing::writeFile(session / ".active", "");
  testing::writeFile(session / "output.log", "old");
  // Eight days is past the limit of seven, so a pass at kNow that meets no failure removes the
  // whole session. The time is set after the write, which would otherwise reset it.
  testing::setLastWrite100ns(session / "output.log", kNow - 8 * k100nsPerDay);
}

// The first session is old enough to be pruned and comes first in name order, so its survival
// shows that the pass finishes counting every session before it deletes anything.
TEST(Retention, AFailureWhileCountingDeletesNothing) {
  CORVENTIDE_REQUIRE_SYMBOLIC_LINKS();
  testing::TemporaryDirectory temporary;
  const fs::path root = temporary.path();
  makeEndedSession(root / "session-1-1");
  // This session gets no marker, so it is counted but not pruned; the failure can then come only
  // from the counting. The link below bears an output file's name, which makes the counting look
  // at its type.
  fs::create_directory(root / "session-2-2");
  // A link to itself: its type cannot be read (a loop, not a missing file).
  fs::create_symlink("output.1.log", root / "session-2-2" / "output.1.log");

  EXPECT_THROW(testing::SessionLogTestPeer::enforceRetention(root, 2, &fixedNow), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(root / "session-1-1" / "output.log"));
}

// The three sessions are alike and old, apart from the link in the second, and are visited in name
// order. What is left of each shows how far the pass came: the first is gone, the second was
// entered and failed, the third was not reached.
TEST(Retention, AFailureInASessionReleasesItsMarkerAndEndsTheRun) {
  CORVENTIDE_REQUIRE_SYMBOLIC_LINKS();
  testing::TemporaryDirectory temporary;
  const fs::path root = temporary.path();
  makeEndedSession(root / "session-1-1");
  makeEndedSession(root / "session-2-2");
  // "loop" is not an output file's name, so the counting passes over it and the failure comes only
  // once this session is being pruned.
  fs::create_symlink("loop", root / "session-2-2" / "loop");
  makeEndedSession(root / "session-3-3");

  EXPECT_THROW(testing::SessionLogTestPeer::enforceRetention(root, 2, &fixedNow), fs::filesystem_error);

  EXPECT_FALSE(fs::exists(root / "session-1-1")) << "pruned before the failure";
  // The file is past the age limit, so its presence shows that the failure came before any
  // deletion in this session.
  EXPECT_TRUE(fs::exists(root / "session-2-2" / "output.log"));
  // The marker can be taken as a cleaner only when no one else holds it, so the pass must have let
  // go of it while the exception left. A marker still held would make later passes skip the
  // session.
  EXPECT_TRUE(platform::openMarkerAsCleaner(root / "session-2-2" / ".active").valid())
      << "the failing session's marker is still locked";
  EXPECT_TRUE(fs::exists(root / "session-3-3" / "output.log")) << "visited after the failure";
}

}  // namespace
}  // namespace corventide
