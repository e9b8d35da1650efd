// The program's tree as a damaged image ends it, walked in a stand-in for
// /proc: which processes are signalled, walked again when a parent ends
// meanwhile, and a process signalled only while it is the one read.
#include "runtime_test_support.h"
#include "tree.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

using namespace rttest;
using ::testing::UnorderedElementsAreArray;

extern char** environ;

namespace {

constexpr pid_t kRuntime = 100, kSession = 50;
constexpr pid_t kWitness = 300, kKeeper = 200;

struct FakeProcess {
    pid_t pid, ppid, session;
    char state = 'S';
    unsigned long long start = 1;
};

// A folder laid out as /proc, holding a stat file per process, and a sender
// that notes whom it signals.
class FakeProc {
public:
    void add(const FakeProcess& p) {
        fs::create_directories(root() / std::to_string(p.pid));
        writeFile(root() / std::to_string(p.pid) / "stat", statOf(p), fs::perms::owner_all);
    }
    // A name with a ") " in it, as any program may call itself.
    static std::string statOf(const FakeProcess& p) {
        return std::to_string(p.pid) + " (odd) name) " + p.state + " " + std::to_string(p.ppid) +
               " " + std::to_string(p.pid) + " " + std::to_string(p.session) +
               " 0 -1 4194304 10 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(p.start) + " 1000 100\n";
    }
    void remove(pid_t pid) { fs::remove_all(root() / std::to_string(pid)); }
    fs::path root() const { return folder_.path() / "proc"; }

    program_tree tree() {
        program_tree t{};
        rootName_ = root().string();
        t.proc = rootName_.c_str();
        t.self = kRuntime;
        t.program = -1;  // signalled by its number: left out here
        t.witness = kWitness;
        t.keeper = kKeeper;
        t.session = kSession;
        t.send = [](const program_tree* t, const process* p, int signo) {
            auto* self = static_cast<FakeProc*>(t->context);
            self->sent.push_back(p->pid);
            EXPECT_EQ(signo, SIGTERM);
            if (self->onSend) self->onSend(p->pid);
            return 0;
        };
        t.context = this;
        return t;
    }

    std::vector<pid_t> sent;
    std::function<void(pid_t)> onSend;

private:
    Folder folder_;
    std::string rootName_;
};

// Each case a table of processes: those of the program's tree are signalled,
// each once, whatever its depth or place in the table; none else.
TEST(ProgramTree, SignalsTheProgramsTreeAndNothingElse) {
    const struct {
        const char* what;
        std::vector<FakeProcess> table;
        std::vector<pid_t> signalled;
    } cases[] = {
        {"the program and what it started, four deep",
         {{101, kRuntime, kSession},
          {102, 101, kSession},
          {103, 102, kSession},
          {104, 103, kSession}},
         {101, 102, 103, 104}},
        {"orphans the runtime adopted, and theirs",
         {{110, kRuntime, kSession}, {111, 110, kSession}},
         {110, 111}},
        {"a process that left the program's session, and what it started",
         {{101, kRuntime, kSession}, {102, 101, 102}, {103, 102, 102}, {104, 101, kSession}},
         {101, 104}},
        {"an orphan of the keeper's tree, adopted by the runtime, in the keeper's session",
         {{101, kRuntime, kSession}, {kKeeper, kRuntime, kKeeper}, {201, kRuntime, kKeeper}},
         {101}},
        {"the helpers and what they started",
         {{kWitness, kRuntime, kSession},
          {301, kWitness, kSession},
          {kKeeper, kRuntime, kKeeper},
          {202, kKeeper, kKeeper}},
         {}},
        {"the rest of the runtime's session and group, a shell's pipeline",
         {{kSession, 1, kSession},
          {kRuntime, kSession, kSession},
          {120, kSession, kSession},
          {121, 120, kSession}},
         {}},
        {"a program's child that has ended, not yet reaped",
         {{101, kRuntime, kSession}, {102, 101, kSession, 'Z'}},
         {101}},
        {"a loop of parents, as numbers given out again while /proc is read may show",
         {{101, kRuntime, kSession},
          {102, 104, kSession},
          {103, 102, kSession},
          {104, 103, kSession}},
         {101}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProc proc;
        for (const auto& p : c.table) proc.add(p);
        const program_tree t = proc.tree();
        EXPECT_EQ(tree_signal(&t, SIGTERM), static_cast<int>(c.signalled.size()));
        EXPECT_THAT(proc.sent, UnorderedElementsAreArray(c.signalled));
    }
}

// A parent is found wherever /proc lists it: every process but one is the
// parent of another, down a chain, and the one that is not (the chain's
// end) is neither the first nor the last the folder lists, nor the highest
// number.
TEST(ProgramTree, FindsAParentWhereverTheTableHoldsIt) {
    FakeProc proc;
    std::vector<pid_t> pids;
    for (pid_t pid = 101; pid <= 108; ++pid) {
        proc.add({pid, 1, kSession});
        pids.push_back(pid);
    }
    // The folder's order, which writing into the entries leaves as it is.
    std::vector<pid_t> listed;
    for (const auto& e : fs::directory_iterator(proc.root()))
        listed.push_back(static_cast<pid_t>(std::stoi(e.path().filename().string())));
    ASSERT_EQ(listed.size(), pids.size());
    const pid_t highest = pids.back();
    pid_t end = -1;
    for (const pid_t pid : listed)
        if (pid != listed.front() && pid != listed.back() && pid != highest) end = pid;
    std::vector<pid_t> chain = {end};
    for (const pid_t pid : listed)
        if (pid != end) chain.push_back(pid);
    for (size_t i = 0; i < chain.size(); ++i)
        proc.add({chain[i], i + 1 < chain.size() ? chain[i + 1] : kRuntime, kSession});
    const program_tree t = proc.tree();
    EXPECT_EQ(tree_signal(&t, SIGTERM), static_cast<int>(pids.size()));
    EXPECT_THAT(proc.sent, UnorderedElementsAreArray(pids));
}

// A table far larger than its first allotment, most of it one deep chain
// below the program, beside a chain of the rest of the session and one that
// left it: the walk finds every process of the program's tree and no other.
TEST(ProgramTree, LargeTableWithADeepChain) {
    constexpr pid_t kDeep = 3000, kBeside = 600, kApart = 400;
    FakeProc proc;
    std::vector<pid_t> tree;
    pid_t pid = 1000;
    for (pid_t i = 0; i < kDeep; ++i, ++pid) {
        proc.add({pid, i == 0 ? kRuntime : pid - 1, kSession});
        tree.push_back(pid);
    }
    for (pid_t i = 0; i < kBeside; ++i, ++pid)
        proc.add({pid, i == 0 ? kSession : pid - 1, kSession});
    const pid_t leader = pid;
    for (pid_t i = 0; i < kApart; ++i, ++pid)
        proc.add({pid, i == 0 ? tree.back() : pid - 1, leader});
    const program_tree t = proc.tree();
    EXPECT_EQ(tree_signal(&t, SIGTERM), kDeep);
    EXPECT_THAT(proc.sent, UnorderedElementsAreArray(tree));
}

// A chain of 10,000, each the parent of the next: a reading's walk steps
// from each process to its parent once, the verdict of what lies above kept
// for those below, so that its steps grow with the table, whatever the
// order the folder lists it in. Walked up to the runtime from each process
// afresh, the chain would cost the square of its depth (seconds of a walk
// repeated at every end during the grace).
TEST(ProgramTree, WalkStepsToEachParentOncePerReading) {
    constexpr pid_t kDeep = 10000;
    FakeProc proc;
    std::set<pid_t> chain;
    for (pid_t pid = 1000; pid < 1000 + kDeep; ++pid) {
        proc.add({pid, pid == 1000 ? kRuntime : pid - 1, kSession});
        chain.insert(pid);
    }
    size_t steps = 0;
    program_tree t = proc.tree();
    t.steps = &steps;
    EXPECT_EQ(tree_signal(&t, SIGTERM), kDeep);
    EXPECT_EQ(std::set<pid_t>(proc.sent.begin(), proc.sent.end()), chain);
    // Nothing changes between them: the table is read twice, the second
    // time to find none adopted meanwhile.
    constexpr size_t kReadings = 2;
    EXPECT_LE(steps, kReadings * kDeep) << "steps for a chain of " << kDeep;
}

// A parent that ends while /proc is read leaves its child listed under a
// parent no longer listed; by then the child is the runtime's, which the
// walk that follows finds.
TEST(ProgramTree, WalksAgainForAChildWhoseParentEndedMeanwhile) {
    FakeProc proc;
    proc.add({101, kRuntime, kSession});
    proc.add({103, 102, kSession});
    proc.onSend = [&](pid_t) {
        proc.remove(103);
        proc.add({103, kRuntime, kSession});
    };
    const program_tree t = proc.tree();
    EXPECT_EQ(tree_signal(&t, SIGTERM), 2);
    EXPECT_THAT(proc.sent, UnorderedElementsAreArray({101, 103}));
}

// Parents that end one after another while the tree is walked: each
// reading finds one more child of the first the runtime has adopted since,
// and the walk reads again until a reading finds none.
TEST(ProgramTree, WalksAgainForAsLongAsParentsEndMeanwhile) {
    constexpr pid_t kChildren = 6;
    FakeProc proc;
    proc.add({101, kRuntime, kSession});
    // Each listed under a parent that has ended, until the runtime adopts it.
    for (pid_t i = 0; i < kChildren; ++i) proc.add({201 + i, 150 + i, kSession});
    std::vector<pid_t> all = {101};
    for (pid_t i = 0; i < kChildren; ++i) all.push_back(201 + i);
    pid_t next = 201;
    proc.onSend = [&](pid_t) {
        if (next < 201 + kChildren) proc.add({next++, kRuntime, kSession});
    };
    const program_tree t = proc.tree();
    EXPECT_EQ(tree_signal(&t, SIGTERM), static_cast<int>(all.size()));
    EXPECT_THAT(proc.sent, UnorderedElementsAreArray(all));
}

// A process signalled ends and its number is given out again, within the
// walk, to a new process of the tree: that one is another process and is
// signalled too.
TEST(ProgramTree, NumberGivenOutAgainWithinTheWalkIsSignalledAgain) {
    FakeProc proc;
    proc.add({101, kRuntime, kSession, 'S', 5});
    bool given = false;
    proc.onSend = [&](pid_t) {
        if (given) return;
        given = true;
        proc.add({101, kRuntime, kSession, 'S', 9});
    };
    const program_tree t = proc.tree();
    EXPECT_EQ(tree_signal(&t, SIGTERM), 2);
    EXPECT_THAT(proc.sent, ::testing::ElementsAre(101, 101));
}

// A script that starts a command for every one ended: what starts while the
// tree is walked is signalled as found, but does not keep the walk going.
TEST(ProgramTree, WhatStartsMeanwhileDoesNotKeepTheWalkGoing) {
    constexpr pid_t kMost = 1000;
    FakeProc proc;
    proc.add({101, kRuntime, kSession});
    pid_t next = 102;
    proc.onSend = [&](pid_t) {
        if (next < kMost) proc.add({next++, 101, kSession});
    };
    const program_tree t = proc.tree();
    tree_signal(&t, SIGTERM);
    EXPECT_LT(proc.sent.size(), 10u) << "the walk went on with every new command";
}

// Where the table cannot be read, the caller is told, not left to believe
// the tree had nothing in it.
TEST(ProgramTree, UnreadableProcIsAnError) {
    FakeProc proc;
    const program_tree t = proc.tree();
    errno = 0;
    EXPECT_EQ(tree_signal(&t, SIGTERM), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A real process behind a stand-in's entry: signalled while the entry shows
// the start the table read, not once its number shows another process's.
TEST(ProgramTree, SignalsOnlyTheProcessRead) {
    const struct {
        const char* what;
        unsigned long long readStart, nowStart;
        bool signalled;
    } cases[] = {
        {"the same process", 5, 5, true},
        {"its number since given to another", 5, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = -1;
        char sleep[] = "sleep", forever[] = "600";
        char* argv[] = {sleep, forever, nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        FakeProc proc;
        proc.add({pid, kRuntime, kSession, 'S', c.nowStart});
        program_tree t = proc.tree();
        const process read{pid, kRuntime, kSession, 'S', c.readStart};
        EXPECT_EQ(tree_send_proven(&t, &read, SIGTERM), c.signalled ? 0 : -1);
        if (!c.signalled) kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signalled ? SIGTERM : SIGKILL);
    }
}

// The number given out again after the check, before the signal: the
// process read ends while its entry is being read (the entry a FIFO, which
// the test writes once that has happened) and a new process gets its
// number. The signal goes through what was opened before the check, which
// reaches the one read, now gone: the new process is not signalled.
TEST(ProgramTree, NumberGivenOutAgainAfterTheCheckIsNotSignalled) {
    pid_t pid = -1;
    char sleep[] = "sleep", forever[] = "600";
    char* argv[] = {sleep, forever, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    FakeProc proc;
    const FakeProcess entryRead{pid, kRuntime, kSession, 'S', 5};
    const process read{pid, kRuntime, kSession, 'S', 5};
    fs::create_directories(proc.root() / std::to_string(pid));
    const fs::path entry = proc.root() / std::to_string(pid) / "stat";
    ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0) << std::strerror(errno);
    pid_t successor = -1;
    int made = 0;
    std::thread meanwhile([&] {
        // Opened once the check opens the entry to read it (until then no
        // reader: ENXIO).
        int fd = -1;
        waitFor([&] { return (fd = open(entry.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // The number given out again, as the kernel would in time.
        pid_t number = pid;
        clone_args args{};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uintptr_t>(&number);
        args.set_tid_size = 1;
        successor = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
        if (successor == 0)
            for (;;) syscall(SYS_pause);
        made = successor > 0 ? 0 : errno;
        const std::string stat = FakeProc::statOf(entryRead);
        if (fd >= 0 && write(fd, stat.data(), stat.size()) < 0) made = errno;
        if (fd >= 0) close(fd);
    });
    program_tree t = proc.tree();
    const int sent = tree_send_proven(&t, &read, SIGTERM);
    meanwhile.join();
    if (successor < 0) GTEST_SKIP() << "no number can be chosen here: " << std::strerror(made);
    ASSERT_EQ(successor, pid);
    EXPECT_EQ(sent, -1);
    kill(successor, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(successor, &status, 0), successor);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the new process under the number was signalled";
}

}  // namespace
