/*
 * Starts the runtime under test as a child process, waits for it with a time limit and inspects
 * what it leaves behind: mounts, files and processes. A Launch goes through launch, which spawns
 * the launcher with its output in log files, then finish, which reaps that child and reads the
 * logs into an Outcome. The fixture brackets each test with adopting orphans beforehand and
 * unmounting and reaping afterwards. Two file-wide statics link the parts: the test whose wait ran
 * out and the pid launched last. A Child must be finished before reapAll or killChildren runs,
 * since both reap whatever child they find.
 */
#include "runtime_test_support.h"

#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace rttest {

// A file that cannot be opened reads as an empty string, not an error. The /proc walks below rely
// on this, because a process may vanish between being listed and being read.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& content, fs::perms mode) {
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode is set, and a mode without write permission does not get in the way.
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The test in which a wait ran out: every later wait of that test has
// failed already and so gives up at once instead of waiting out kTimeout too.
static const ::testing::TestInfo* gaveUpIn = nullptr;

// Polls every 20 ms. ready may have side effects, such as reaping a child, so it is not called
// again once it has returned true.
bool waitFor(const std::function<bool()>& ready, std::chrono::seconds within) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test && test == gaveUpIn) return ready();
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Outside a test this stores null, which the check above ignores, so no later wait is
            // cut short.
            gaveUpIn = test;
            // One last look, for a condition that came true between the previous look and the
            // deadline check.
            return ready();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Directories get owner rights first, since one without them can be neither listed nor emptied.
// The change is made while the iterator stands on a directory, before the increment descends into
// it. Symlinks are passed over because the change would follow them to a target outside the tree.
void removeTree(const fs::path& path) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator does not yield the root itself, so it gets its rights here.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

Folder::Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base && *base ? base : "/tmp") + "/appimage_runtime_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so path_ is taken from templ only
    // afterwards. The directory starts as 0700, hence the permissions call below.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = templ;
    // Unprivileged runs read the AppImage in here.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

Folder::~Folder() {
    removeTree(path_);
}

// Keys are paths relative to root, which has no entry itself. Links are recorded as links and not
// followed.
Tree readTree(const fs::path& root) {
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) continue;
        // The type stays '?' for whatever is neither file, directory nor link, such as a socket or
        // fifo. The mode keeps the setuid, setgid and sticky bits.
        Entry entry{'?', static_cast<unsigned>(st.st_mode & 07777), ""};
        if (S_ISREG(st.st_mode)) {
            entry.type = 'f';
            entry.content = readFile(e.path());
        } else if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            entry.mode = 0;  // a link's own mode means nothing
            entry.content = fs::read_symlink(e.path()).string();
        }
        tree[e.path().lexically_relative(root).string()] = entry;
    }
    return tree;
}

std::vector<std::string> fuseMountsUnder(const fs::path& dir) {
    return fuseMountsIn(readFile("/proc/self/mountinfo"), dir);
}

std::vector<std::string> fuseMountsIn(const std::string& mountTable, const fs::path& dir) {
    std::vector<std::string> found;
    // The slash keeps "/w" from matching "/w2/m"; it also means a mount on dir itself is not
    // counted.
    const std::string prefix = dir.string() + "/";
    for (const auto& line : linesOf(mountTable)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        // Optional fields of varying number start at index 6 and end with "-", and the type
        // follows. In "40 30 0:50 / /w/m rw shared:7 - fuse.x x ro" the mount point is field 4,
        // dash stops at 7 and the type is field 8.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
        const std::string& point = fields[4];
        const std::string& type = fields[dash + 1];
        if (type.rfind("fuse", 0) == 0 && point.rfind(prefix, 0) == 0)
            found.push_back(point + " (" + type + ")");
    }
    return found;
}

// Lets lastLaunchEnded ask about the run without its Child. It keeps its value after that child is
// reaped.
static pid_t lastLaunched = -1;

// The caller owns the returned child and hands it to finish to be reaped. The static counter gives
// each run its own pair of logs, so several runs of one test do not overwrite each other.
Child launch(const Launch& l, const fs::path& logDir) {
    static int runs = 0;
    Child c;
    ++runs;
    c.out = logDir / ("run" + std::to_string(runs) + ".out");
    c.err = logDir / ("run" + std::to_string(runs) + ".err");

    // The test's environment with the launch's variables over it, a later
    // setting of a name over an earlier one.
    std::vector<std::string> env;
    auto set = [&env](const std::string& var) {
        // The name keeps its '=', so "PATH=" does not match "PATHS=x". Each setting must therefore
        // contain one.
        const std::string name = var.substr(0, var.find('=') + 1);
        for (auto& v : env)
            if (v.rfind(name, 0) == 0) {
                v = var;
                return;
            }
        env.push_back(var);
    };
    for (char** e = environ; *e; ++e) set(*e);
    for (const auto& var : l.env) set(var);
    // Both arrays point into the strings of env and setup, so they are filled only once those
    // vectors are complete: growth would move the strings.
    std::vector<char*> envp, argv;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    // The launcher's options, then the program and its argv.
    std::vector<std::string> setup = {RUNTIME_TEST_LAUNCH};
    for (int s : l.ignoredSignals) setup.push_back("--ignore=" + std::to_string(s));
    if (l.ownProcessGroup) setup.push_back("--own-group");
    if (!l.terminal.empty()) setup.push_back("--terminal=" + l.terminal);
    if (!l.cwd.empty()) setup.push_back("--cwd=" + l.cwd.string());
    if (l.asNobody) setup.push_back("--nobody");
    if (l.keepMountPrivilege) setup.push_back("--keep-mount-privilege");
    if (l.withoutPidfdOpen) setup.push_back("--without-pidfd-open");
    if (l.ownPidNamespace) setup.push_back("--own-pid-namespace");
    if (!l.namespaceLeft.empty()) setup.push_back("--namespace-left=" + l.namespaceLeft.string());
    // The launcher stops reading options here, so program arguments that look like options pass
    // through. The next word is the file to execute and the rest its whole argv, so l.argv must
    // begin with argv[0].
    setup.push_back("--");
    setup.push_back(l.exe.string());
    setup.insert(setup.end(), l.argv.begin(), l.argv.end());
    for (auto& a : setup) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec applies to these descriptors only; the copies dup2 makes on stdout and stderr
    // stay open across the exec.
    int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A spawn, not a fork: under the address sanitizer this process maps
    // hundreds of megabytes, whose page tables a fork would copy and the
    // exec tear down again on every run. The launcher does the run's setup.
    posix_spawn_file_actions_t redirect;
    posix_spawn_file_actions_init(&redirect);
    posix_spawn_file_actions_adddup2(&redirect, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&redirect, err, STDERR_FILENO);
    const int spawned =
        posix_spawn(&c.pid, RUNTIME_TEST_LAUNCH, &redirect, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&redirect);
    close(out);
    close(err);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0)
        throw std::runtime_error("cannot start " RUNTIME_TEST_LAUNCH ": " +
                                 std::string(std::strerror(spawned)));
    lastLaunched = c.pid;
    return c;
}

Outcome finish(const Child& c, std::chrono::seconds within) {
    Outcome o;
    int status = 0;
    pid_t got = 0;
    // If an earlier wait of this test ran out, this looks only once, and a runtime still running
    // is killed right away.
    bool ended = waitFor(
        [&] {
            got = waitpid(c.pid, &status, WNOHANG);
            // An error such as ECHILD also ends the wait, as polling on could not succeed; got
            // then differs from c.pid and is reported below.
            return got == c.pid || (got < 0 && errno != EINTR);
        },
        within);
    // Killed only while it is still this test's child: a pid already waited
    // for may be another program's.
    if (ended && got != c.pid) {
        ADD_FAILURE() << "the runtime was waited for elsewhere: " << std::strerror(errno);
        status = 0;
    } else if (!ended) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
        ADD_FAILURE() << "the runtime did not end within " << within.count() << " s";
    }
    // A death by signal is given as a shell gives it: SIGKILL, number 9, becomes 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = readFile(c.out);
    o.err = readFile(c.err);
    return o;
}

// Descendants whose parent ends are then reparented to this process instead of init, which is what
// lets reapAll, childrenLeft and killChildren see them.
void adoptOrphans() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool reapAll() {
    return waitFor([] {
        pid_t r;
        while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        // ECHILD means no child is left, running or ended. A result of 0 means some still run, so
        // the wait goes on.
        return r < 0 && errno == ECHILD;
    });
}

std::string childrenLeft() {
    return childrenLeftOf(getpid());
}

std::string childrenLeftOf(pid_t pid) {
    std::string left;
    const std::string self = std::to_string(pid);
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string stat = readFile(e.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or ')', so the last
        // one is sought: "12 (a) b) S 7" leaves "S 7", state and parent. Entries of /proc that are
        // not processes give no ')' and are skipped.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != self) continue;
        std::string cmdline = readFile(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        left += "\n  " + e.path().filename().string() + " " + state + " " + cmdline;
    }
    return left;
}

// Returns an empty string on success, otherwise the reason it could not be done.
std::string enterPrivateMountNamespace() {
    if (geteuid() != 0) return "needs root to make the mounts it runs under";
    if (unshare(CLONE_NEWNS) != 0)
        return "cannot make a mount namespace: " + std::string(std::strerror(errno));
    // A new namespace starts with copies of mounts that may still be shared with the old one;
    // without this step, mounts made here could propagate back out.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make the mounts private: " + std::string(std::strerror(errno));
    return "";
}

bool fuseUsable() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return false;
    // Root can mount by itself; other users need the fusermount3 helper.
    return geteuid() == 0 || access("/usr/bin/fusermount3", X_OK) == 0;
}

bool pidNamespaceUsable() {
    // Asked in a child of its own, whose namespaces go with it.
    const pid_t child = fork();
    // Asks for the same flags as the launcher, which carries on without a namespace when refused.
    // _exit keeps the copied test process from running exit handlers or flushing its buffers a
    // second time.
    if (child == 0) _exit(unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Finds where the ELF file's own bytes end, which is where makeAppImage's appended squashfs
// begins. The result is the furthest of the section header table's end and each section's end: a
// table at 9000 with 30 entries of 64 ends at 10920, and a section at 10900 of size 100 raises
// that to 11000. Expects a 64-bit ELF.
std::uint64_t elfEnd(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr eh{};
    in.read(reinterpret_cast<char*>(&eh), sizeof eh);
    std::uint64_t end = eh.e_shoff + std::uint64_t{eh.e_shnum} * eh.e_shentsize;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh{};
        in.seekg(static_cast<std::streamoff>(eh.e_shoff + i * sizeof sh));
        in.read(reinterpret_cast<char*>(&sh), sizeof sh);
        // A NOBITS section such as .bss has a size but takes no bytes in the file.
        if (sh.sh_type != SHT_NOBITS && sh.sh_offset + sh.sh_size > end)
            end = sh.sh_offset + sh.sh_size;
    }
    return end;
}

bool lastLaunchEnded() {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped so that finish can still collect its status. While it
    // runs, waitid also returns 0 but leaves si_pid at 0, hence the last check.
    return lastLaunched > 0 &&
           waitid(P_PID, static_cast<id_t>(lastLaunched), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == lastLaunched;
}

// True when the process is gone or a zombie nobody has reaped yet. Works for processes that are
// not children of this one.
bool processEnded(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// Maps each direct child's pid to its session id, which is the fourth field after the command
// name.
std::map<pid_t, pid_t> childrenOf(pid_t pid) {
    std::map<pid_t, pid_t> found;
    const std::string parent = std::to_string(pid);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string stat = readFile(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid, pgrp, session;
        rest >> state >> ppid >> pgrp >> session;
        if (ppid == parent) found[std::stoi(e.path().filename())] = std::stoi(session);
    }
    return found;
}

void killChildren() {
    // Not a wait that gives up: killed processes end in moments, and their
    // orphans come to this process one generation at a time.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto children = childrenOf(getpid());
        if (children.empty()) return;
        // These are this process's own unreaped children, so their pids cannot pass to other
        // processes before the waitpid below.
        for (const auto& [pid, session] : children) kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RuntimeFixture::SetUp() {
    adoptOrphans();
    // Where it can, each test runs in mounts of its own: whatever a failing
    // run leaves mounted goes with the test process.
    noPrivateMounts_ = enterPrivateMountNamespace();
    for (const auto& dir : {tmp(), readyDir(), logs(), appDir()}) fs::create_directory(dir);
    // Unprivileged runs write here too.
    const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
    // Set after creation because the umask would cut a mode given there. The sticky bit keeps
    // users from deleting each other's files.
    fs::permissions(tmp(), shared);
    fs::permissions(readyDir(), shared);
}

void RuntimeFixture::TearDown() {
    // Last mounted goes first, since a later mount may lie on or inside an earlier one; MNT_DETACH
    // works even while one is in use.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    // Only after a failure: in a test that passed so far, surviving processes must remain for the
    // check below to report.
    if (HasFailure()) killChildren();
    EXPECT_TRUE(reapAll()) << "processes the runtime started outlived it:" << childrenLeft();
}

int RuntimeFixture::makeAppImage(const fs::path& dir, const fs::path& out,
                                 const std::vector<std::string>& options) {
    fs::path squashfs = work() / "image.squashfs";
    // Without -noappend, mksquashfs would add to the image a previous call left at the same path.
    std::vector<std::string> argv = {"mksquashfs",  dir,         squashfs,
                                     "-root-owned", "-noappend", "-quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    Outcome made = runTool(MKSQUASHFS, std::move(argv));
    if (made.status != 0) {
        ADD_FAILURE() << "mksquashfs: " << made.err;
        return made.status;
    }
    writeFile(out, readFile(APPIMAGE_RUNTIME) + readFile(squashfs),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    return 0;
}

Launch RuntimeFixture::launchOf(std::vector<std::string> args, std::vector<std::string> env) const {
    Launch l;
    l.exe = image();
    l.argv = {image().string()};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.env = {"TMPDIR=" + tmp().string(), "RUNTIME_TEST_READY=" + readyFile().string(),
             "APPIMAGE_EXTRACT_AND_RUN="};
    // The caller's variables come last, so launch lets them override the defaults above.
    l.env.insert(l.env.end(), env.begin(), env.end());
    l.cwd = work();
    return l;
}

Outcome RuntimeFixture::run(const Launch& l, std::chrono::seconds within) {
    return finish(launch(l, logs()), within);
}

Outcome RuntimeFixture::runTool(const fs::path& exe, std::vector<std::string> argv) {
    Launch l;
    l.exe = exe;
    l.argv = std::move(argv);
    return run(l);
}

// Returns the pid the program wrote, or -1 after recording a failure. The file is checked again
// after the wait because that also ends when the runtime does.
pid_t RuntimeFixture::waitUntilReady() {
    // A runtime that ended can no longer start the program.
    if (!waitFor([&] { return fs::exists(readyFile()) || lastLaunchEnded(); }) ||
        !fs::exists(readyFile())) {
        ADD_FAILURE() << "the program never said it runs";
        return -1;
    }
    // The file must appear with the pid already in it, as it is read once it exists. Removing it
    // lets the next run be awaited the same way.
    pid_t pid = std::stoi(readFile(readyFile()));
    fs::remove(readyFile());
    return pid;
}

bool RuntimeFixture::nothingLeft() const {
    return fuseMountsUnder(work()).empty() && fs::is_empty(tmp());
}

void RuntimeFixture::mountTmpfs(const fs::path& dir, unsigned long flags, const char* options) {
    fs::create_directories(dir);
    // ASSERT_EQ returns from this function only, so a failed mount is not recorded and the calling
    // test continues.
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", flags, options), 0) << std::strerror(errno);
    mounts_.push_back(dir);
}

void RuntimeFixture::bindOver(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
        << to << ": " << std::strerror(errno);
    mounts_.push_back(to);
}

void RuntimeFixture::undoMounts() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        EXPECT_EQ(umount2(it->c_str(), MNT_DETACH), 0) << *it << ": " << std::strerror(errno);
    // Keeps TearDown from unmounting these paths again, which could take off a mount lying
    // beneath.
    mounts_.clear();
}

}  // namespace rttest
