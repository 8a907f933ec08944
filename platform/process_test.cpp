// Child processes, the job and the output pipe on every platform. The
// children are this test executable started again in a role (test_child.h).
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/system.h"
#include "tests/support/child_roles.h"

namespace corventide::platform {
namespace {

namespace fs = std::filesystem;
namespace testchild = ::corventide::testing::roles;
using namespace testchild;

// Gives each test a fresh job. Tests start a role through start(), which puts the child into that
// job and returns it with the reading end of its output pipe; outputOf() goes on to read that pipe
// and wait for the exit. The tests below that use plain TEST need no shared job or make their own.
class ProcessTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use `job` without a null
  // check.
  void SetUp() override {
    job = Job::create();
    ASSERT_NE(job, nullptr);
  }

  // The checks are EXPECT because ASSERT needs a function that returns void. A failed start
  // therefore still returns, and the caller must test `process` before using it.
  StartedChild start(const ChildSpec& child) {
    StartedChild started = startChild(job.get(), child);
    EXPECT_NE(started.output, nullptr);
    EXPECT_NE(started.started.process, nullptr) << "start failed: " << started.started.errorCode;
    EXPECT_FALSE(started.started.jobAssignmentFailed) << started.started.errorCode;
    return started;
  }

  // Runs `child` to its end: everything it wrote.
  std::string outputOf(const ChildSpec& child) {
    StartedChild started = start(child);
    if (!started.started.process || !started.output) return "<not started>";
    // Read before waiting: a child that writes more than the pipe holds blocks until someone
    // reads, so waiting first could use up the whole bound.
    std::string output = readToEnd(*started.output);
    EXPECT_TRUE(started.started.process->waitForExit(30000));
    return output;
  }

  // On Windows its destructor closes the job, which kills members still running, so a test that
  // stops early at an ASSERT leaves no such child behind.
  std::unique_ptr<Job> job;
};

// ---------------------------------------------------------------------------
// What a child receives

TEST_F(ProcessTest, ChildWritesStandardOutputAndErrorIntoOnePipe) {
  StartedChild child = start({"streams", {"7"}, {}, {}});
  ASSERT_NE(child.started.process, nullptr);
  // One pipe carries both streams, and it ends only when the child's standard output and standard
  // error are both closed.
  EXPECT_EQ(readToEnd(*child.output), "out\nerr\n");
  EXPECT_TRUE(child.started.process->waitForExit(30000));
  // The role's argument comes back as its exit status, so 7 also shows that the argument arrived.
  EXPECT_EQ(child.started.process->exitStatus(), 7);
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // Blanks, quotation marks, backslashes before a quotation mark and at the
  // end, shell and command-interpreter syntax, and text beyond ASCII.
  ChildSpec child{"arguments",
                  {"a b", "", "\"q\"", "back\\", "two\\\\", "x\\\"y", "$HOME", "%PATH%", "*", "a&b|c",
                   "ü 日本"},
                  {},
                  {}};
  // The role puts brackets around each argument, which makes boundaries visible: "a b" split at
  // the blank would print [a][b], and a dropped empty argument would lose its [].
  EXPECT_EQ(outputOf(child),
            "[a b][][\"q\"][back\\][two\\\\][x\\\"y][$HOME][%PATH%][*][a&b|c][ü 日本]");
}

TEST_F(ProcessTest, TrailingArgumentsFollowTheOthers) {
  ProcessSpec spec = processSpecFor({"arguments", {"--port", "1"}, {}, {}});
  // "--port" is given twice on purpose: both must arrive, in order, with the trailing pair last
  // and nothing merged.
  spec.trailingArguments = {"--host", "127.0.0.1", "--port", "30000"};
  Redirection redirection;
  ASSERT_TRUE(redirection.ok());
  redirection.applyTo(spec);
  SpawnResult started = job->spawn(spec);
  // After the spawn, which needs these ends, and before the read: a write end still open in this
  // process would keep readToEnd from ever seeing the end.
  redirection.closeChildEnds();
  ASSERT_NE(started.process, nullptr) << started.errorCode;
  EXPECT_EQ(readToEnd(*redirection.reader), "[--port][1][--host][127.0.0.1][--port][30000]");
}

TEST_F(ProcessTest, ChildRunsInItsWorkingDirectoryWithTheNullDeviceAsInput) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string output = outputOf({"directory", {}, {}, pathToUtf8(directory.path())});
  // The role writes its directory on the first line and what it found on its input after that, so
  // the first line feed splits the two.
  const std::size_t feed = output.find('\n');
  ASSERT_NE(feed, std::string::npos) << output;
  // Compares the directories themselves, not their text, since the child may see another spelling
  // of the same path, such as one with symbolic links resolved.
  EXPECT_TRUE(fs::equivalent(pathFromUtf8(output.substr(0, feed)), directory.path()))
      << output.substr(0, feed);
  // The null device ends at once.
  EXPECT_EQ(output.substr(feed + 1), "end\n");
}

TEST_F(ProcessTest, ChildWithoutAWorkingDirectoryKeepsThisProcesssOwn) {
  const std::string output = outputOf({"directory", {}, {}, std::nullopt});
  const std::size_t feed = output.find('\n');
  ASSERT_NE(feed, std::string::npos) << output;
  EXPECT_TRUE(fs::equivalent(pathFromUtf8(output.substr(0, feed)), fs::current_path()))
      << output.substr(0, feed);
}

TEST_F(ProcessTest, EnvironmentVariablesAreAddedOrReplacedOnTopOfThisProcesssOwn) {
  const std::string kept = "kept value";
  const std::string replaced = "old value";
  ASSERT_TRUE(setEnvironmentValue("CORVENTIDE_PROCESS_TEST_KEPT", &kept));
  ASSERT_TRUE(setEnvironmentValue("CORVENTIDE_PROCESS_TEST_REPLACED", &replaced));
  // Three cases in one run: the first variable is only in this process, the second is in both and
  // must take the value of the spec, the third is only in the spec.
  const std::string output = outputOf(
      {"environment",
       {"CORVENTIDE_PROCESS_TEST_KEPT", "CORVENTIDE_PROCESS_TEST_REPLACED", "CORVENTIDE_PROCESS_TEST_NEW"},
       {{"CORVENTIDE_PROCESS_TEST_REPLACED", "new value"}, {"CORVENTIDE_PROCESS_TEST_NEW", "Zoë 日本"}},
       {}});
  setEnvironmentValue("CORVENTIDE_PROCESS_TEST_KEPT", nullptr);
  setEnvironmentValue("CORVENTIDE_PROCESS_TEST_REPLACED", nullptr);
  EXPECT_EQ(output,
            "CORVENTIDE_PROCESS_TEST_KEPT=kept value\n"
            "CORVENTIDE_PROCESS_TEST_REPLACED=new value\n"
            "CORVENTIDE_PROCESS_TEST_NEW=Zoë 日本\n");
}

TEST_F(ProcessTest, TheChildsProcessIdIsTheOneItSees) {
  StartedChild child = start({"pid", {}, {}, {}});
  ASSERT_NE(child.started.process, nullptr);
  EXPECT_EQ(readLine(*child.output), std::to_string(child.started.process->processId()));
  // Rules out a child that reports, and a ChildProcess that returns, the id of the test process.
  EXPECT_NE(child.started.process->processId(), currentProcessId());
}

TEST_F(ProcessTest, SpawnOutsideAJobWorksTheSameWay) {
  StartedChild child = startChild(nullptr, {"streams", {"5"}, {}, {}});
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  // On Windows a child without an outer job still joins a job of its own, so the flag can be set
  // here too.
  EXPECT_FALSE(child.started.jobAssignmentFailed);
  EXPECT_EQ(readToEnd(*child.output), "out\nerr\n");
  EXPECT_TRUE(child.started.process->waitForExit(30000));
  EXPECT_EQ(child.started.process->exitStatus(), 5);
}

// ---------------------------------------------------------------------------
// Running test, terminate and the bounded wait

TEST_F(ProcessTest, ExitIsCollectedOnceAndRemembered) {
  StartedChild child = start({"exit", {"3"}, {}, {}});
  ASSERT_NE(child.started.process, nullptr);
  ChildProcess& process = *child.started.process;
  EXPECT_TRUE(process.waitForExit(30000));
  // Asked twice because the exit can be collected from the system only once on POSIX; later
  // answers must come from what was remembered.
  EXPECT_FALSE(process.running());
  EXPECT_FALSE(process.running());
  EXPECT_EQ(process.exitStatus(), 3);
  // A bound of 0 does not wait at all, yet succeeds because the exit is already recorded.
  EXPECT_TRUE(process.waitForExit(0));
  process.terminate();  // an ended child is not ended again
  EXPECT_EQ(process.exitStatus(), 3);
}

TEST_F(ProcessTest, BoundedWaitGivesUpOnARunningChildAndTerminateEndsIt) {
  StartedChild child = start({"sleep", {std::to_string(kLongSleepMs)}, {}, {}});
  ASSERT_NE(child.started.process, nullptr);
  ChildProcess& process = *child.started.process;
  EXPECT_TRUE(process.running());
  EXPECT_FALSE(process.waitForExit(30));
  EXPECT_TRUE(process.running());
  // -1 stands until an exit has been recorded, so a wait that gave up must leave it unchanged.
  EXPECT_EQ(process.exitStatus(), -1);
  EXPECT_TRUE(processAlive(process.processId()));
  process.terminate();
  // terminate() does not itself promise a recorded exit; this wait collects it, and only then is
  // the status below meaningful.
  EXPECT_TRUE(process.waitForExit(5000));
  EXPECT_EQ(process.exitStatus(), kTerminatedExitStatus);
  EXPECT_FALSE(processAlive(process.processId()));
}

// ---------------------------------------------------------------------------
// The job

TEST_F(ProcessTest, ChildStartedFromAThreadThatEndsKeepsRunning) {
  StartedChild child;
  // On Linux a parent-death signal is tied to the thread that created the child, not to the whole
  // process, which is the kind of tie this thread would expose.
  std::thread requester([&] { child = start({"sleep", {std::to_string(kLongSleepMs)}, {}, {}}); });
  requester.join();
  ASSERT_NE(child.started.process, nullptr);
  // A tie to the life of the requesting thread would have ended it by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(child.started.process->running());
  child.started.process->terminate();
  EXPECT_TRUE(child.started.process->waitForExit(5000));
}

TEST_F(ProcessTest, ConcurrentSpawnsAllStart) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so that each writes its own element and the vector never
  // reallocates under them.
  std::vector<SpawnResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = job->spawn(processSpecFor({"exit", {std::to_string(i)}, {}, {}})); });
  }
  // All threads are joined before any ASSERT can return, since destroying a joinable std::thread
  // ends the process.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(results[i].process, nullptr) << results[i].errorCode;
    EXPECT_TRUE(results[i].process->waitForExit(30000));
    // Each child exits with its own index, so results swapped between threads would show, such as
    // status 4 in element 3.
    EXPECT_EQ(results[i].process->exitStatus(), i);
  }
}

TEST(JobOwnerDeath, MemberDiesWhenItsOwnerIsKilledFromOutside) {
  TempDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const fs::path pidFile = directory.path() / "member.pid";
  // The owner is started outside any job here, so the only job that can end the member is the one
  // the owner holds.
  StartedChild owner = startChild(nullptr, {"job-owner", {pathToUtf8(pidFile)}, {}, {}});
  ASSERT_NE(owner.started.process, nullptr) << owner.started.errorCode;

  std::uint32_t member = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stops at the member's id, at the deadline or when the owner ends, so an owner that fails early
  // does not cost the full 30 seconds.
  while (member == 0 && std::chrono::steady_clock::now() < deadline &&
         owner.started.process->running()) {
    std::string content;
    // The file may not exist yet, or exist and still be empty; both mean another round.
    if (readWholeFile(pidFile, content) && !content.empty()) {
      member = static_cast<std::uint32_t>(std::stoul(content));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_GT(member, 0u) << "the owner did not report its member; owner exit "
                        << owner.started.process->exitStatus();
  EXPECT_TRUE(processAlive(member));

  // Only the owner is ended, the way a user or the system would end it; it
  // gets no chance to close its job.
  ASSERT_TRUE(killProcess(owner.started.process->processId()));
  EXPECT_TRUE(owner.started.process->waitForExit(5000));
  // The member is the owner's child, not this process's, so it can only be watched by its id.
  const bool gone = waitUntilGone(member, 5000);
  EXPECT_TRUE(gone);
  // A member that survived is ended here so that a failed test leaves no process behind.
  if (!gone) killProcess(member);
}

// ---------------------------------------------------------------------------
// The pipe

TEST(PipeReaderTest, ReadsBytesThenTheEnd) {
  FileHandle writeEnd;
  auto reader = PipeReader::create(writeEnd);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(writeEnd.valid());
  ASSERT_TRUE(writeAll(writeEnd, "abc"));
  // The last write end must go before the read, or readToEnd would wait for more after "abc".
  writeEnd.close();
  EXPECT_EQ(readToEnd(*reader), "abc");
  char c;
  // The end is lasting: another read returns 0 again and does not fail.
  EXPECT_EQ(reader->read(&c, 1), 0);
}

TEST(PipeReaderTest, WakeEndsABlockedReadAndEveryLaterOne) {
  FileHandle writeEnd;
  auto reader = PipeReader::create(writeEnd);
  ASSERT_NE(reader, nullptr);
  // `writeEnd` stays open and empty throughout, so the read cannot end by itself and a 0 can come
  // only from the wake.
  ReadOnAThread blocked(*reader);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // -2 means the read has not returned yet; the pause before gives the thread time to enter it.
  EXPECT_EQ(blocked.result(), -2) << "the read did not block";
  reader->wake();
  // Hangs (and the suite times out) if wake does not work.
  EXPECT_EQ(blocked.join(), 0);

  // Bytes that are still waiting are not read after a wake.
  ASSERT_TRUE(writeAll(writeEnd, "late"));
  char buffer[16];
  // A wake is permanent for its reader: the 4 waiting bytes stay unread and the result is still 0.
  EXPECT_EQ(reader->read(buffer, sizeof buffer), 0);
}

TEST(PipeReaderTest, WakeReachesAReadAtAnyMomentOfItsStart) {
  // The wake comes before, during or after the reader's start of a read;
  // in every case the read returns.
  for (int round = 0; round < 200; ++round) {
    // A new pipe each round, because a reader that has been woken would return 0 at once from then
    // on.
    FileHandle writeEnd;
    auto reader = PipeReader::create(writeEnd);
    ASSERT_NE(reader, nullptr);
    ReadOnAThread blocked(*reader);
    // Odd rounds give the reading thread a chance to run first, which shifts where the wake falls.
    if (round % 2 == 1) std::this_thread::yield();
    reader->wake();
    ASSERT_EQ(blocked.join(), 0) << "round " << round;
  }
}

TEST(PipeReaderTest, WakeCutsAReadThatAGrandchildHoldsOpen) {
  // The child ends at once, but the grandchild it started holds the write
  // end: the pipe never ends by itself while the grandchild lives.
  std::unique_ptr<Job> job = Job::create();
  ASSERT_NE(job, nullptr);
  StartedChild child = startChild(job.get(), {"grandchild", {"0"}, {}, {}});
  ASSERT_NE(child.started.process, nullptr) << child.started.errorCode;
  // Reads one line, not to the end: the grandchild keeps the pipe open, so readToEnd would block
  // here.
  const std::string grandchild = readLine(*child.output);
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(child.started.process->waitForExit(30000));
  EXPECT_TRUE(processAlive(static_cast<std::uint32_t>(std::stoul(grandchild))));

  ReadOnAThread blocked(*child.output);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The child has already exited, so a read still at -2 shows that the grandchild alone keeps the
  // pipe open.
  EXPECT_EQ(blocked.result(), -2) << "the pipe ended while the grandchild holds it";
  child.output->wake();
  EXPECT_EQ(blocked.join(), 0);
  // No ChildProcess stands for the grandchild, so it is ended by the id it was reported under.
  killProcess(static_cast<std::uint32_t>(std::stoul(grandchild)));
}

}  // namespace
}  // namespace corventide::platform
