// The runtime's guards, each against the input or the event it is there for:
// superblocks and entry names crafted to lead a reader astray, the process
// holding the program's tree ending first, and stop signals that reach the
// program directly as well as through the runtime.
#include "runtime_test_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

using namespace rttest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// "ready" writes the program's pid where RUNTIME_TEST_READY says, in one
// rename. "linger" takes its time over a SIGTERM, until the test creates
// RUNTIME_TEST_READY.go. "sleep" ends at any stop signal, as a program
// without handlers does; "orphan" as well, after starting a command whose
// own shell ends at once, which tells its pid in RUNTIME_TEST_READY.orphan.
// "count" prints one GOT line per stop signal delivered (taken one at a
// time, in the kernel's order, so that two deliveries are never taken for
// one and a SIGTERM never overtakes a signal sent before it) and ends at
// SIGTERM.
// "await" ends well once the test creates RUNTIME_TEST_READY.go. "close"
// closes as the app does: at a stop signal it says CLOSING, and once the
// test creates RUNTIME_TEST_READY.go, CLOSED, exit 0; a second signal
// before that cuts the close short (CUT, exit 143). "blocked", once the
// test creates RUNTIME_TEST_READY.go, looks up a name in the mount, and
// ends (GOT=TERM, exit 0) at a SIGTERM as soon as that lookup returns.
// "tally" counts as "count" does, but a SIGTERM begins a close (CLOSING)
// that lasts until the test creates RUNTIME_TEST_READY.go, every signal
// still counted; then it takes what is still waiting for it, says CLOSED
// and exits 0. "die" kills itself with the signal RUNTIME_TEST_SIGNAL names.
// "leave" starts a process in a session of its own that keeps its folder
// (RUNTIME_TEST_LEAVE=cwd) or an open file (=file) in the mount, tells its
// pid in RUNTIME_TEST_READY.left, and exits 0. "readclose" closes at a stop
// signal by reading closing.txt from the image, which nothing read before,
// and then ends by that signal (exit 4 if the read fails).
constexpr const char* kAppRun = R"sh(#!/bin/sh
ready() { echo $$ > "$RUNTIME_TEST_READY.part" && mv "$RUNTIME_TEST_READY.part" "$RUNTIME_TEST_READY"; }
case "$RUNTIME_TEST_MODE" in
fds)
    exec ls -l /proc/self/fd ;;
sleep)
    ready
    exec sleep 600 ;;
orphan)
    sh -c 'sleep 1 & echo $! > "$RUNTIME_TEST_READY.orphan"'
    ready
    exec sleep 600 ;;
linger)
    trap 'echo GOT=TERM; while [ ! -e "$RUNTIME_TEST_READY.go" ]; do sleep 0.05; done; exit 0' TERM
    ready
    while :; do sleep 0.2; done ;;
await)
    ready
    while [ ! -e "$RUNTIME_TEST_READY.go" ]; do sleep 0.05; done
    exit 0 ;;
close)
    exec python3 -c '
import os, signal, sys, time
r, w = os.pipe()
os.set_blocking(w, False)
for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
    signal.signal(s, lambda *_: None)
signal.set_wakeup_fd(w)
ready = os.environ["RUNTIME_TEST_READY"]
with open(ready + ".part", "w") as f:
    f.write(str(os.getpid()))
os.rename(ready + ".part", ready)
os.read(r, 1)
print("CLOSING", flush=True)
os.set_blocking(r, False)
while not os.path.exists(ready + ".go"):
    try:
        if os.read(r, 1):
            print("CUT", flush=True)
            sys.exit(143)
    except BlockingIOError:
        pass
    time.sleep(0.02)
print("CLOSED", flush=True)
' ;;
blocked)
    exec python3 -c '
import os, signal, sys, time
def end(*_):
    print("GOT=TERM", flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
ready = os.environ["RUNTIME_TEST_READY"]
with open(ready + ".part", "w") as f:
    f.write(str(os.getpid()))
os.rename(ready + ".part", ready)
while not os.path.exists(ready + ".go"):
    time.sleep(0.02)
os.path.exists(os.environ["APPDIR"] + "/not-in-the-image")
while True:
    time.sleep(0.2)
' ;;
count)
    exec python3 -c '
import os, signal, sys
names = {signal.SIGINT: "INT", signal.SIGHUP: "HUP", signal.SIGTERM: "TERM"}
signal.pthread_sigmask(signal.SIG_BLOCK, names)
ready = os.environ["RUNTIME_TEST_READY"]
with open(ready + ".part", "w") as f:
    f.write(str(os.getpid()))
os.rename(ready + ".part", ready)
while True:
    b = signal.sigwaitinfo(names).si_signo
    print("GOT=" + names[b], flush=True)
    if b == signal.SIGTERM:
        sys.exit(0)
' ;;
tally)
    exec python3 -c '
import os, signal, sys, time
names = {signal.SIGINT: "INT", signal.SIGHUP: "HUP", signal.SIGTERM: "TERM"}
signal.pthread_sigmask(signal.SIG_BLOCK, names)
ready = os.environ["RUNTIME_TEST_READY"]
with open(ready + ".part", "w") as f:
    f.write(str(os.getpid()))
os.rename(ready + ".part", ready)
closing = False
while True:
    done = closing and os.path.exists(ready + ".go")
    if names.keys() & signal.sigpending():
        b = signal.sigwaitinfo(names).si_signo
        print("GOT=" + names[b], flush=True)
        if b == signal.SIGTERM and not closing:
            closing = True
            print("CLOSING", flush=True)
    elif done:
        print("CLOSED", flush=True)
        sys.exit(0)
    else:
        time.sleep(0.02)
' ;;
die)
    ready
    kill -s "$RUNTIME_TEST_SIGNAL" $$ ;;
readclose)
    for s in INT TERM HUP; do
        trap "kill \$w; cat \"\$APPDIR/closing.txt\" > /dev/null || exit 4; trap - $s; kill -s $s \$\$" $s
    done
    ready
    sleep 600 &
    w=$!
    wait
    exit 3 ;;
leave)
    left="$RUNTIME_TEST_READY.left"
    case "$RUNTIME_TEST_LEAVE" in
    cwd) setsid sh -c 'cd "$APPDIR" && echo $$ > "$1.part" && mv "$1.part" "$1" && exec sleep 600' sh "$left" ;;
    file) setsid sh -c 'exec 3< "$APPDIR/AppRun" && cd / && echo $$ > "$1.part" && mv "$1.part" "$1" && exec sleep 600' sh "$left" ;;
    esac < /dev/null > /dev/null 2>&1 &
    while [ ! -e "$left" ]; do sleep 0.05; done
    while [ "$(cat "/proc/$(cat "$left")/comm")" != sleep ]; do sleep 0.05; done
    ready
    exit 0 ;;
esac
exit 3
)sh";

constexpr const char* kNoFuse = "FUSE cannot be used by this user here (/dev/fuse, fusermount3)";

std::vector<std::string> valuesOf(const std::string& out, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& line : linesOf(out))
        if (line.rfind(name + "=", 0) == 0) values.push_back(line.substr(name.size() + 1));
    return values;
}

// Field n (from 1) of /proc/<pid>/stat, or "" once it has gone.
std::string statField(pid_t pid, int n) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= n && rest >> field; ++i) {
    }
    return field;
}

// Whether signal sig waits for the process pid as a whole (as a kill's
// does), from the mask /proc/<pid>/status shows in hexadecimal.
bool waitsFor(pid_t pid, int sig) {
    for (const auto& line : linesOf(readFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    return false;
}

// The kernel function pid waits in ("0" while it runs).
std::string waitChannel(pid_t pid) {
    return readFile("/proc/" + std::to_string(pid) + "/wchan");
}

// The process pid stopped, each of its threads then held by this test as
// their tracer, as a debugger holds a process: a SIGCONT no longer
// continues them. The threads held.
std::vector<pid_t> holdTraced(pid_t pid) {
    std::vector<pid_t> threads;
    kill(pid, SIGSTOP);
    if (!waitFor([&] { return statField(pid, 3) == "T"; })) {
        ADD_FAILURE() << pid << " never stopped";
        return threads;
    }
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t thread = std::stoi(e.path().filename().string());
        if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) == 0)
            threads.push_back(thread);
        else
            ADD_FAILURE() << "cannot trace " << thread << ": " << std::strerror(errno);
    }
    return threads;
}

// The mount's server stopped: held by this test as its tracer (the threads
// held, for reapTraced), or by a SIGSTOP alone, which a SIGCONT undoes.
std::vector<pid_t> stopServer(pid_t keeper, bool traced) {
    if (traced) return holdTraced(keeper);
    kill(keeper, SIGSTOP);
    EXPECT_TRUE(waitFor([&] { return statField(keeper, 3) == "T"; })) << keeper << " never stopped";
    return {};
}

// Once they have been killed, this test, their tracer, collects the end of
// each thread it held, without which the runtime's own wait for the
// process would not return. False if they are not all killed in time.
bool reapTraced(std::vector<pid_t> threads) {
    return waitFor([&] {
        for (auto it = threads.begin(); it != threads.end();) {
            int status = 0;
            pid_t r;
            while ((r = waitpid(*it, &status, __WALL | WNOHANG)) == *it && !WIFEXITED(status) &&
                   !WIFSIGNALED(status)) {
            }
            it = r == *it || (r < 0 && errno == ECHILD) ? threads.erase(it) : it + 1;
        }
        return threads.empty();
    });
}

// The signals delivered to the process pid from now until it has ended, in
// their order. This test traces each of its threads (and those they start
// later) for it, seized, which stops nothing: every signal delivered, even
// one the process ignores, stops the thread taking it for its tracer, which
// notes it and passes it on. A stop signal stops the process as it would
// untraced, until a SIGCONT. The tracer is a thread of its own that waits
// for its tracees alone, never for the test's children.
class SignalsDelivered {
public:
    explicit SignalsDelivered(pid_t pid) : pid_(pid), tracer_([this] { trace(); }) {
        whyNotTraced_ = seized_.get();
    }
    // A test that failed before it waited for the end: the process is
    // killed, so that the tracer ends.
    ~SignalsDelivered() {
        if (!tracer_.joinable()) return;
        kill(pid_, SIGKILL);
        tracer_.join();
    }
    SignalsDelivered(const SignalsDelivered&) = delete;
    SignalsDelivered& operator=(const SignalsDelivered&) = delete;

    // Empty once every thread of the process is traced, else why not.
    const std::string& whyNotTraced() const { return whyNotTraced_; }

    // Waits until the process has ended (at most kTimeout, then kills it
    // and fails the test).
    std::vector<int> untilEnded() {
        if (!tracer_.joinable()) return signals_;
        if (!waitFor([&] { return ended_.load(); })) {
            ADD_FAILURE() << "the traced process " << pid_ << " did not end";
            kill(pid_, SIGKILL);
        }
        tracer_.join();
        return signals_;
    }

private:
    static void* word(long value) { return reinterpret_cast<void*>(value); }

    void trace() {
        // Listed again until a pass finds no thread not yet traced: one that
        // a traced thread starts comes traced.
        std::vector<pid_t> traced;
        std::string why;
        for (bool more = true; more && why.empty();) {
            more = false;
            std::error_code ec;
            for (const auto& e :
                 fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
                const pid_t thread = std::stoi(e.path().filename().string());
                if (std::find(traced.begin(), traced.end(), thread) != traced.end()) continue;
                if (ptrace(PTRACE_SEIZE, thread, nullptr, word(PTRACE_O_TRACECLONE)) == 0) {
                    traced.push_back(thread);
                    more = true;
                } else if (errno != ESRCH) {
                    why = "cannot trace " + std::to_string(thread) + ": " + std::strerror(errno);
                }
            }
            if (ec) why = "cannot list the threads of " + std::to_string(pid_);
        }
        if (why.empty() && std::find(traced.begin(), traced.end(), pid_) == traced.end())
            why = std::to_string(pid_) + " is gone";
        seizing_.set_value(why);
        // Every stop of a tracee (see ptrace(2)), until none is left.
        int status = 0;
        for (pid_t thread;
             (thread = waitpid(-1, &status, __WALL | __WNOTHREAD)) > 0 || errno == EINTR;) {
            if (thread < 0 || !WIFSTOPPED(status)) continue;
            const int event = status >> 16, sig = WSTOPSIG(status);
            if (event == 0) {
                // A signal-delivery-stop: the signal goes on as it came.
                signals_.push_back(sig);
                ptrace(PTRACE_CONT, thread, nullptr, word(sig));
            } else if (event == PTRACE_EVENT_STOP &&
                       (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)) {
                // A group-stop: stopped, as untraced, until a SIGCONT.
                ptrace(PTRACE_LISTEN, thread, nullptr, nullptr);
            } else {
                // A new thread's first stop, a thread starting one, a
                // SIGCONT's word that the process goes on.
                ptrace(PTRACE_CONT, thread, nullptr, nullptr);
            }
        }
        ended_ = true;
    }

    const pid_t pid_;
    std::promise<std::string> seizing_;
    std::future<std::string> seized_ = seizing_.get_future();
    std::string whyNotTraced_;
    std::vector<int> signals_;
    std::atomic<bool> ended_{false};
    std::thread tracer_;  // last: it uses all the above
};

std::string littleEndian(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
    return s;
}

std::uint64_t readLittleEndian(const std::string& s, std::uint64_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::uint64_t>(i)]);
    return v;
}

class RuntimeGuardTest : public RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        const auto exe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
        writeFile(appDir() / "AppRun", kAppRun, exe);
        writeFile(appDir() / "closing.txt", "read at the close\n",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        ASSERT_EQ(makeAppImage(appDir(), image(), {"-comp", "zstd"}), 0);
    }

    // The AppImage started with AppRun doing what mode says.
    Launch launchOf(std::vector<std::string> args, const std::string& mode = "") const {
        return RuntimeFixture::launchOf(std::move(args), {"RUNTIME_TEST_MODE=" + mode});
    }

    // The runtime's keeper: its child in a session of its own.
    pid_t keeperOf(pid_t runtime) const {
        for (const auto& [pid, session] : childrenOf(runtime))
            if (session == pid) return pid;
        return -1;
    }

    // A FUSE device node every user may open, as desktop systems have it,
    // over /dev/fuse (in the test's own mounts).
    void openFuseToEveryUser() {
        fs::path dev = work() / "dev";
        mountTmpfs(dev, 0, "mode=755");
        ASSERT_EQ(mknod((dev / "fuse").c_str(), S_IFCHR | 0666, makedev(10, 229)), 0)
            << std::strerror(errno);
        chmod((dev / "fuse").c_str(), 0666);
        bindOver(dev / "fuse", "/dev/fuse");
    }

    // The runtime's witness of stop signals: its child in its own session
    // that is not the program.
    pid_t witnessOf(pid_t runtime, pid_t program) const {
        for (const auto& [pid, session] : childrenOf(runtime))
            if (session != pid && pid != program) return pid;
        return -1;
    }

    // The runtime held once at moment (see runtime_test_hold.c): armed by
    // arm(), held when held(), let go by letGo().
    void holdAt(Launch& l, const char* moment) const {
        l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_HOLD);
        l.env.push_back("RUNTIME_TEST_HOLD=" + hold().string());
        l.env.push_back(std::string("RUNTIME_TEST_HOLD_AT=") + moment);
    }
    fs::path hold() const { return work() / "hold"; }
    void arm() const { writeFile(hold().string() + ".arm", "", fs::perms::owner_all); }
    bool held() const {
        return waitFor(
                   [&] { return fs::exists(hold().string() + ".held") || lastLaunchEnded(); }) &&
               fs::exists(hold().string() + ".held");
    }
    void letGo() const { writeFile(hold().string() + ".go", "", fs::perms::owner_all); }
    void goOn() const { writeFile(readyFile().string() + ".go", "", fs::perms::owner_all); }
};

class ImageGuards : public RuntimeGuardTest {};
class KeeperGuards : public RuntimeGuardTest {};
class SignalGuards : public RuntimeGuardTest {};

// Superblocks whose sizes and tables would send the squashfs reader outside
// the image: each is named damaged before anything reads the image.
TEST_F(ImageGuards, SuperblockLeadingOutsideTheImage) {
    const std::string good = readFile(image());
    const std::uint64_t sb = fs::file_size(APPIMAGE_RUNTIME);
    auto field = [&](std::uint64_t at, int bytes) {
        return readLittleEndian(good, sb + at, bytes);
    };
    enum : std::uint64_t {
        kBlockSize = 12,
        kBlockLog = 22,
        kRootInode = 32,
        kBytesUsed = 40,
        kIdTable = 48,
        kXattrTable = 56,
        kInodeTable = 64,
        kDirectoryTable = 72,
        kFragmentTable = 80,
        kLookupTable = 88
    };
    const std::uint64_t bytesUsed = field(kBytesUsed, 8);
    const std::uint64_t inodes = field(kInodeTable, 8);
    const std::uint64_t directories = field(kDirectoryTable, 8);
    ASSERT_NE(field(kFragmentTable, 8), ~std::uint64_t{0}) << "the image needs a fragment table";
    ASSERT_NE(field(kLookupTable, 8), ~std::uint64_t{0}) << "the image needs an export table";

    const char* tables = "the squashfs superblock is damaged: its tables lie outside the image";
    const char* blockSize = "the squashfs superblock is damaged: block size";
    const char* root = "the squashfs superblock is damaged: its root inode lies outside";
    const struct {
        const char* what;
        std::vector<std::pair<std::uint64_t, std::string>> patches;
        const char* says;
    } cases[] = {
        {"inode table inside the superblock", {{kInodeTable, littleEndian(40, 8)}}, tables},
        {"directory table before the inode table",
         {{kDirectoryTable, littleEndian(inodes - 1, 8)}},
         tables},
        {"id table before the directory table",
         {{kIdTable, littleEndian(directories - 1, 8)}},
         tables},
        {"id table past the end", {{kIdTable, littleEndian(bytesUsed, 8)}}, tables},
        {"fragment table past the end",
         {{kFragmentTable, littleEndian(bytesUsed + 4096, 8)}},
         tables},
        {"export table past the end", {{kLookupTable, littleEndian(bytesUsed, 8)}}, tables},
        {"xattr table past the end", {{kXattrTable, littleEndian(bytesUsed + 1, 8)}}, tables},
        {"block size and its log disagree", {{kBlockSize, littleEndian(1u << 16, 4)}}, blockSize},
        {"block size below 4 KiB",
         {{kBlockSize, littleEndian(2048, 4)}, {kBlockLog, littleEndian(11, 2)}},
         blockSize},
        {"block size above 1 MiB",
         {{kBlockSize, littleEndian(1u << 21, 4)}, {kBlockLog, littleEndian(21, 2)}},
         blockSize},
        {"root inode's block past the inode table",
         {{kRootInode, littleEndian((directories - inodes) << 16, 8)}},
         root},
        {"root inode's offset past its block", {{kRootInode, littleEndian(8192, 8)}}, root},
    };
    const std::vector<std::vector<std::string>> starts = {{"--appimage-extract"}, {}};
    int n = 0;
    for (const auto& c : cases) {
        std::string file = good;
        for (const auto& [at, bytes] : c.patches) file.replace(sb + at, bytes.size(), bytes);
        writeFile(image(), file, fs::perms::owner_all);
        for (const auto& args : starts) {
            SCOPED_TRACE(std::string(c.what) + (args.empty() ? ", run" : ", extracted"));
            fs::path cwd = work() / ("cwd" + std::to_string(++n));
            fs::create_directory(cwd);
            Launch l = launchOf(args);
            l.cwd = cwd;
            Outcome o = finish(launch(l, logs()));
            EXPECT_EQ(o.status, 1);
            EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(c.says))) << o.err;
            EXPECT_TRUE(fs::is_empty(cwd));
            EXPECT_TRUE(nothingLeft());
        }
    }
}

// An entry named ".." in a folder: followed, the folder's contents would be
// written beside ./squashfs-root (or beside the temporary copy) instead of
// inside it.
TEST_F(ImageGuards, EntryNamedDotDotIsRefused) {
    fs::path crafted = work() / "Crafted";
    fs::create_directories(crafted / "zz");
    writeFile(crafted / "AppRun", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    writeFile(crafted / "zz/escaped.txt", "outside\n", fs::perms::owner_read);
    // Uncompressed tables, so that the folder's name can be changed in place.
    ASSERT_EQ(makeAppImage(crafted, image(), {"-noI", "-noD", "-noF", "-noX"}), 0);
    std::string file = readFile(image());
    const std::uint64_t sb = fs::file_size(APPIMAGE_RUNTIME);
    const auto at = file.find("zz", sb);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(file.find("zz", at + 1), std::string::npos) << "the name must be found once";
    file.replace(at, 2, "..");
    writeFile(image(), file, fs::perms::owner_all);

    const struct {
        const char* what;
        std::vector<std::string> args;
        fs::path outside;  // where the escaped file would land
    } cases[] = {
        {"extracted here", {"--appimage-extract"}, work() / "cwd/escaped.txt"},
        {"extracted and run", {"--appimage-extract-and-run"}, tmp() / "escaped.txt"},
    };
    fs::create_directory(work() / "cwd");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf(c.args);
        l.cwd = work() / "cwd";
        Outcome o = finish(launch(l, logs()));
        EXPECT_EQ(o.status, 1);
        EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr("an entry with an unusable name")))
            << o.err;
        EXPECT_FALSE(fs::exists(c.outside));
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
}

// The runtime's own descriptors (the keeper's pipes above all, whose
// holder keeps the tree) are none of the program's.
TEST_F(KeeperGuards, ProgramInheritsNoDescriptorOfTheRuntime) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool needsFuse;
    } cases[] = {{"mounted", {}, true}, {"extracted", {"--appimage-extract-and-run"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsFuse && !fuseUsable()) continue;
        Outcome o = finish(launch(launchOf(c.args, "fds"), logs()));
        EXPECT_EQ(o.status, 0) << o.err;
        // "lr-x------ 1 user group 64 date N -> target", for each of the
        // descriptors the program came with and the folder ls reads.
        std::map<int, std::string> fds;
        for (const auto& line : linesOf(o.out)) {
            const auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            const auto number = line.rfind(' ', arrow - 1) + 1;
            fds[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
        }
        EXPECT_EQ(fds.count(STDERR_FILENO), 1u) << o.out;
        for (const auto& [fd, target] : fds)
            if (fd > STDERR_FILENO) EXPECT_EQ(target.rfind('/', 0), 0u) << fd << " -> " << target;
    }
}

// The keeper (which serves the mount, or holds the extracted copy) ends
// while the program runs: the runtime says what ended, takes away what it
// left at once, reaps it, tells the program to end and ends non-zero, even
// when the program then exits 0.
TEST_F(KeeperGuards, KeeperEndingFirstIsSaidAndCleanedUp) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        int signal;
        const char* says;
    } cases[] = {
        {"mounted, killed", {}, SIGKILL, "the process serving the mounted image"},
        {"mounted, terminated", {}, SIGTERM, "the process serving the mounted image"},
        {"mounted, crashed", {}, SIGABRT, "the process serving the mounted image"},
        {"extracted, killed",
         {"--appimage-extract-and-run"},
         SIGKILL,
         "the process holding the extracted image"},
        {"extracted, terminated",
         {"--appimage-extract-and-run"},
         SIGTERM,
         "the process holding the extracted image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.args.empty() && !fuseUsable()) continue;
        Child child = launch(launchOf(c.args, "linger"), logs());
        if (waitUntilReady() < 0) return;
        pid_t keeper = keeperOf(child.pid);
        ASSERT_GT(keeper, 0) << childrenLeft();
        EXPECT_FALSE(nothingLeft());
        kill(keeper, c.signal);
        // Told to end, the program lingers: by then the runtime has said
        // it, cleaned up and reaped the keeper.
        EXPECT_TRUE(
            waitFor([&] { return readFile(child.out).find("GOT=TERM") != std::string::npos; }));
        EXPECT_TRUE(nothingLeft()) << "left:" << fuseMountsUnder(work()).size();
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(keeper))) << "the keeper is not reaped";
        writeFile(readyFile().string() + ".go", "", fs::perms::owner_all);
        Outcome o = finish(child);
        fs::remove(readyFile().string() + ".go");
        EXPECT_EQ(o.status, 1) << o.err;
        const std::string how = "killed by signal " + std::to_string(c.signal);
        EXPECT_THAT(linesOf(o.err), ElementsAre(AllOf(HasSubstr(c.says), HasSubstr(how),
                                                      HasSubstr("the program is told to end"))));
    }
}

// The runtime's witness, which tells its stop signals apart, ends or gets a
// stop signal of its own while the program runs: as for the keeper, the
// runtime says what happened, reaps it, tells the program to end and ends
// non-zero. The witness is there before the program. A witness stopped
// right after it has told of its signal (the runtime held as it tells the
// program to end, until the witness shows as stopped) would never see its
// socket close: it is killed, and the runtime says its line and ends while
// nothing continues the witness.
TEST_F(KeeperGuards, WitnessEndingOrSignalledAloneIsSaidAndEndsTheProgram) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        const char* what;
        int signal;
        std::string says;
        bool stoppedOnceTold = false;
    } cases[] = {
        {"killed", SIGKILL, "was killed by signal " + std::to_string(SIGKILL)},
        {"terminated", SIGTERM, "got signal " + std::to_string(SIGTERM)},
        {"hung up", SIGHUP, "got signal " + std::to_string(SIGHUP)},
        {"terminated, then stopped", SIGTERM, "got signal " + std::to_string(SIGTERM), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf({}, "linger");
        l.ownProcessGroup = true;
        if (c.stoppedOnceTold) holdAt(l, "handed-on");
        Child child = launch(l, logs());
        const pid_t program = waitUntilReady();
        if (program < 0) return;
        const pid_t witness = witnessOf(child.pid, program);
        ASSERT_GT(witness, 0) << childrenLeft();
        // Started first: no later (in clock ticks since boot), and its pid
        // handed out before the program's. The kernel hands pids out in
        // turn, wrapping around at pid_max, so the program's comes a few
        // after the witness's, counted round the wrap.
        EXPECT_LE(std::stoll(statField(witness, 22)), std::stoll(statField(program, 22)));
        const long pidMax = std::stol(readFile("/proc/sys/kernel/pid_max"));
        const long after = ((program - witness) % pidMax + pidMax) % pidMax;
        EXPECT_GT(after, 0);
        EXPECT_LT(after, pidMax / 2)
            << "the witness " << witness << " came after the program " << program;
        if (c.stoppedOnceTold) arm();
        kill(witness, c.signal);
        EXPECT_TRUE(
            waitFor([&] { return readFile(child.out).find("GOT=TERM") != std::string::npos; }));
        if (c.stoppedOnceTold) {
            ASSERT_TRUE(held()) << readFile(child.err);
            kill(witness, SIGSTOP);
            ASSERT_TRUE(waitFor([&] { return statField(witness, 3) == "T"; }));
            letGo();
            // An event of a moment: a runtime that waits for the stopped
            // witness to end shows as this wait running out.
            EXPECT_TRUE(
                waitFor([&] { return !readFile(child.err).empty(); }, std::chrono::seconds(30)))
                << "the runtime waits for its stopped witness";
        }
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(witness))) << "the witness is not reaped";
        writeFile(readyFile().string() + ".go", "", fs::perms::owner_all);
        Outcome o = finish(child);
        fs::remove(readyFile().string() + ".go");
        for (const char* left : {".arm", ".held", ".go"}) fs::remove(hold().string() + left);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(linesOf(o.err),
                    ElementsAre(AllOf(HasSubstr("the process telling the runtime's stop signals"),
                                      HasSubstr(c.says), HasSubstr("the program is told to end"))));
        EXPECT_TRUE(nothingLeft());
    }
}

// A helper of the runtime (the witness, the keeper) is stopped, and then a
// stop signal comes to the runtime alone: the program still ends (or
// --appimage-mount its wait), and so does the runtime, which kills the
// helper that does not answer, says so in one line and leaves nothing
// mounted or extracted. A keeper stopped by a signal is the runtime's own
// to continue, with the request to end: the program's close, which reads a
// file of the image it had not read, returns, and the keeper lets go as it
// does. One held by a tracer stays stopped, and is killed.
TEST_F(KeeperGuards, StoppedHelperHoldsNoStopSignal) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    enum class Helper { Witness, Keeper, TracedKeeper };
    const std::string witnessSays = "the process telling the runtime's stop signals apart";
    const struct {
        const char* what;
        Helper helper;
        int signal;
        std::vector<std::string> args;
        std::string says;
        bool asNobody = false;  // a user's mount, detached through fusermount3
    } cases[] = {
        {"witness, TERM", Helper::Witness, SIGTERM, {}, witnessSays},
        {"witness, INT", Helper::Witness, SIGINT, {}, witnessSays},
        {"witness, HUP", Helper::Witness, SIGHUP, {}, witnessSays},
        {"traced keeper, TERM",
         Helper::TracedKeeper,
         SIGTERM,
         {},
         "the process serving the mounted image"},
        {"traced keeper, INT",
         Helper::TracedKeeper,
         SIGINT,
         {},
         "the process serving the mounted image"},
        {"traced keeper, HUP",
         Helper::TracedKeeper,
         SIGHUP,
         {},
         "the process serving the mounted image"},
        {"traced keeper of a user's mount, TERM",
         Helper::TracedKeeper,
         SIGTERM,
         {},
         "the process serving the mounted image",
         true},
        {"traced keeper of an extracted copy, TERM",
         Helper::TracedKeeper,
         SIGTERM,
         {"--appimage-extract-and-run"},
         "the process holding the extracted image"},
        // No program: the signal ends the mount, and the killed keeper
        // makes that a failure.
        {"traced keeper of --appimage-mount, INT",
         Helper::TracedKeeper,
         SIGINT,
         {"--appimage-mount"},
         "the process serving the mounted image"},
        {"keeper, TERM", Helper::Keeper, SIGTERM, {}, ""},
        {"keeper, INT", Helper::Keeper, SIGINT, {}, ""},
        {"keeper, HUP", Helper::Keeper, SIGHUP, {}, ""},
        {"keeper of a user's mount, TERM", Helper::Keeper, SIGTERM, {}, "", true},
        {"keeper of an extracted copy, TERM",
         Helper::Keeper,
         SIGTERM,
         {"--appimage-extract-and-run"},
         ""},
        {"keeper of --appimage-mount, INT", Helper::Keeper, SIGINT, {"--appimage-mount"}, ""},
    };
    if (noPrivateMounts_.empty()) ASSERT_NO_FATAL_FAILURE(openFuseToEveryUser());
    // Side by side: each waits out the same bound.
    struct Run {
        Child child;
        pid_t program = -1, helper = -1;
        std::vector<pid_t> traced;
    };
    std::vector<Run> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Run r;
        if (c.asNobody && !noPrivateMounts_.empty()) {
            runs.push_back(r);
            continue;
        }
        const fs::path ready = readyDir() / ("run" + std::to_string(runs.size()));
        Launch l = launchOf(c.args, c.helper == Helper::Keeper ? "readclose" : "sleep");
        l.env.push_back("RUNTIME_TEST_READY=" + ready.string());
        l.ownProcessGroup = true;
        l.asNobody = c.asNobody;
        r.child = launch(l, logs());
        const bool mountOnly = c.args == std::vector<std::string>{"--appimage-mount"};
        if (mountOnly) {
            ASSERT_TRUE(waitFor([&] {
                return readFile(r.child.out).find('\n') != std::string::npos || lastLaunchEnded();
            }));
        } else {
            ASSERT_TRUE(waitFor([&] { return fs::exists(ready) || lastLaunchEnded(); }) &&
                        fs::exists(ready))
                << "the program never said it runs";
            r.program = std::stoi(readFile(ready));
        }
        r.helper =
            c.helper == Helper::Witness ? witnessOf(r.child.pid, r.program) : keeperOf(r.child.pid);
        ASSERT_GT(r.helper, 0) << childrenLeft();
        if (c.helper == Helper::TracedKeeper) {
            r.traced = holdTraced(r.helper);
        } else {
            kill(r.helper, SIGSTOP);
            ASSERT_TRUE(waitFor([&] { return statField(r.helper, 3) == "T"; }));
        }
        kill(r.child.pid, c.signal);
        runs.push_back(r);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].child.pid < 0) continue;
        SCOPED_TRACE(cases[i].what);
        if (!runs[i].traced.empty()) EXPECT_TRUE(reapTraced(runs[i].traced));
        Outcome o = finish(runs[i].child);
        const bool killed = cases[i].helper != Helper::Keeper;
        EXPECT_EQ(o.status, runs[i].program > 0 ? 128 + cases[i].signal : killed ? 1 : 0) << o.err;
        if (killed)
            EXPECT_THAT(linesOf(o.err),
                        ElementsAre(AllOf(HasSubstr(cases[i].says), HasSubstr("did not"),
                                          HasSubstr("is killed"))))
                << o.err;
        else
            EXPECT_THAT(o.err, IsEmpty());
        if (runs[i].program > 0) EXPECT_TRUE(processEnded(runs[i].program));
        EXPECT_TRUE(waitFor([&] { return processEnded(runs[i].helper); }));
    }
    EXPECT_TRUE(nothingLeft()) << "left:" << fuseMountsUnder(work()).size();
}

// A program a signal ends is named in one line, with the signal, since the
// status the runtime passes on (128 + the signal) leaves the shell nothing
// to name; a program that exits is not.
TEST_F(KeeperGuards, ProgramEndedBySignalIsNamed) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        const char* signal;
        int status;
        const char* says;  // nullptr: no line
    } cases[] = {
        {"BUS", 128 + SIGBUS, "was killed by signal 7 (Bus error)"},
        {"SEGV", 128 + SIGSEGV, "was killed by signal 11 (Segmentation fault)"},
        {"ABRT", 128 + SIGABRT, "was killed by signal 6 (Aborted)"},
        {"KILL", 128 + SIGKILL, "was killed by signal 9 (Killed)"},
        {"", 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        Launch l = launchOf({}, c.says ? "die" : "");
        l.env.push_back(std::string("RUNTIME_TEST_SIGNAL=") + c.signal);
        Child child = launch(l, logs());
        Outcome o = finish(child);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.says) {
            const std::string pid = readFile(readyFile());
            EXPECT_THAT(linesOf(o.err),
                        ElementsAre(HasSubstr(": the program (pid " +
                                              pid.substr(0, pid.find('\n')) + ") " + c.says)))
                << o.err;
        } else {
            EXPECT_THAT(o.err, IsEmpty());
        }
        fs::remove(readyFile());
        EXPECT_TRUE(nothingLeft());
    }
}

// A process the program started that left its session, its folder or an
// open file in the mount, is still there when the program has ended: the
// runtime names it in one line, and what becomes of its mount.
TEST_F(KeeperGuards, ProcessStillUsingTheMountAtTheEndIsNamed) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    for (const char* how : {"cwd", "file"}) {
        SCOPED_TRACE(how);
        Launch l = launchOf({}, "leave");
        l.env.push_back(std::string("RUNTIME_TEST_LEAVE=") + how);
        // The server keeps what it holds for an open file until the file's
        // release, which a detached mount never sends: the leak checker
        // would count that.
        if (std::string(how) == "file") {
            const char* asan = std::getenv("ASAN_OPTIONS");
            l.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        }
        Outcome o = finish(launch(l, logs()));
        const pid_t left = std::stoi(readFile(readyFile().string() + ".left"));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_THAT(linesOf(o.err),
                    ElementsAre(AllOf(HasSubstr("process " + std::to_string(left) + " (sleep)"),
                                      HasSubstr("still uses the mounted image"),
                                      HasSubstr("detached lazily"))))
            << o.err;
        kill(left, SIGKILL);
        EXPECT_TRUE(waitFor([&] { return processEnded(left); }));
        fs::remove(readyFile());
        fs::remove(readyFile().string() + ".left");
        EXPECT_TRUE(nothingLeft());
    }
}

// The runtime adopts what the program started whose own parent ended (so
// that a damaged image can end it too), and reaps it when it ends: no
// zombie stays with the runtime while the program runs.
TEST_F(KeeperGuards, AdoptedOrphanIsReaped) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    Child child = launch(launchOf({}, "orphan"), logs());
    if (waitUntilReady() < 0) return;
    const pid_t orphan = std::stoi(readFile(readyFile().string() + ".orphan"));
    EXPECT_TRUE(waitFor([&] { return !fs::exists("/proc/" + std::to_string(orphan)); }))
        << "the orphan " << orphan << " stays, state " << statField(orphan, 3) << ", parent "
        << statField(orphan, 4) << " (the runtime is " << child.pid << ")";
    kill(child.pid, SIGTERM);
    Outcome o = finish(child);
    fs::remove(readyFile().string() + ".orphan");
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
    EXPECT_TRUE(nothingLeft());
}

// Mounted, the process that reads the image ahead finishes early in a run
// (this image holds no program to read): the keeper reaps it then, not at
// the end, and is left without children.
TEST_F(KeeperGuards, FinishedReaderAheadIsNoZombie) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    Child child = launch(launchOf({}, "linger"), logs());
    if (waitUntilReady() < 0) return;
    const pid_t keeper = keeperOf(child.pid);
    ASSERT_GT(keeper, 0) << childrenLeft();
    EXPECT_TRUE(waitFor([&] { return childrenOf(keeper).empty(); }))
        << "the keeper keeps a child:" << childrenLeftOf(keeper);
    kill(child.pid, SIGTERM);
    writeFile(readyFile().string() + ".go", "", fs::perms::owner_all);
    Outcome o = finish(child);
    fs::remove(readyFile().string() + ".go");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(nothingLeft());
}

// --appimage-mount ends with its mount: non-zero when its keeper was killed,
// zero when its user unmounted it.
TEST_F(KeeperGuards, MountOptionEndsWithItsMount) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        const char* what;
        bool killKeeper;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"keeper killed", true, 1, {"the process serving the mounted image"}},
        {"unmounted by its user", false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Child child = launch(launchOf({"--appimage-mount"}), logs());
        ASSERT_TRUE(waitFor([&] {
            return readFile(child.out).find('\n') != std::string::npos || lastLaunchEnded();
        }));
        const std::string point = linesOf(readFile(child.out)).at(0);
        if (c.killKeeper) {
            const pid_t keeper = keeperOf(child.pid);
            ASSERT_GT(keeper, 0) << childrenLeft();
            kill(keeper, SIGKILL);
        } else {
            EXPECT_EQ(umount2(point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
        Outcome o = finish(child);
        EXPECT_EQ(o.status, c.status) << o.err;
        std::vector<::testing::Matcher<std::string>> lines;
        for (const auto& l : c.lines) lines.push_back(HasSubstr(l));
        EXPECT_THAT(linesOf(o.err), ElementsAreArray(lines)) << o.err;
        EXPECT_TRUE(nothingLeft());
    }
}

// A user's fusermount3 cannot unmount without /etc/mtab (as in some
// containers and chroots). Where the user holds the privilege, the runtime
// detaches the mount itself, which a kept keeper's end says in one line;
// where not, the mount would stay, so the image is extracted instead, which
// is said at the start and leaves nothing.
TEST_F(KeeperGuards, FailingFusermount3IsSaidAndFallsBackToDetaching) {
    if (!noPrivateMounts_.empty()) GTEST_SKIP() << noPrivateMounts_;
    ASSERT_NO_FATAL_FAILURE(openFuseToEveryUser());
    // /etc as it is, but without mtab.
    fs::path etc = work() / "etc";
    fs::create_directory(etc);
    bindOver("/etc", etc);
    mountTmpfs("/etc", 0, "mode=755");
    for (const auto& e : fs::directory_iterator(etc))
        if (e.path().filename() != "mtab")
            fs::create_symlink(e.path(), fs::path("/etc") / e.path().filename());
    if (HasFatalFailure()) return;

    const auto fusermountFailed = [](const char* then) {
        return AllOf(HasSubstr("fusermount3 -u could not unmount"),
                     HasSubstr("failed to open /etc/mtab"), HasSubstr(then));
    };
    const struct {
        const char* what;
        bool mayDetach;  // the user holds the mount privilege
        bool killKeeper;
        int status;
        std::vector<::testing::Matcher<std::string>> lines;
    } cases[] = {
        {"the program ends, the user may detach", true, false, 3, {}},
        {"the keeper is killed, the user may detach",
         true,
         true,
         1,
         {HasSubstr("the process serving the mounted image"),
          fusermountFailed("it is detached with umount2 instead")}},
        {"the program ends, the user may not detach",
         false,
         false,
         3,
         {AllOf(HasSubstr("FUSE cannot be used"), HasSubstr("there is no /etc/mtab"),
                HasSubstr("extracted into " + tmp().string()))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf({}, c.killKeeper ? "linger" : "");
        l.asNobody = true;
        l.keepMountPrivilege = c.mayDetach;
        Child child = launch(l, logs());
        if (c.killKeeper) {
            if (waitUntilReady() < 0) return;
            const pid_t keeper = keeperOf(child.pid);
            ASSERT_GT(keeper, 0) << childrenLeft();
            kill(keeper, SIGKILL);
            EXPECT_TRUE(waitFor([&] { return nothingLeft(); }));
            writeFile(readyFile().string() + ".go", "", fs::perms::all);
        }
        Outcome o = finish(child);
        fs::remove(readyFile().string() + ".go");
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAreArray(c.lines)) << o.err;
        const std::vector<std::string> left = fuseMountsUnder(work());
        EXPECT_THAT(left, IsEmpty());
        for (const auto& m : left) umount2(m.substr(0, m.rfind(" (")).c_str(), MNT_DETACH);
        EXPECT_TRUE(nothingLeft());
    }
    // --appimage-mount, which cannot extract instead, refuses at once.
    Launch l = launchOf({"--appimage-mount"});
    l.asNobody = true;
    Outcome o = run(l);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(linesOf(o.err), ElementsAre(AllOf(HasSubstr("FUSE cannot be used"),
                                                  HasSubstr("there is no /etc/mtab"))));
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(nothingLeft());
}

// A stop signal reaches the program once: directly when it went to the
// whole process group (a kill of the group, the terminal's Ctrl-C), through
// the runtime when it was sent to the runtime alone.
TEST_F(SignalGuards, StopSignalReachesTheProgramOnce) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    enum class To { Runtime, Group, Terminal };
    const struct {
        const char* what;
        int signal;
        const char* name;
        To to;
    } cases[] = {
        {"INT to the group", SIGINT, "INT", To::Group},
        {"HUP to the group", SIGHUP, "HUP", To::Group},
        {"INT to the runtime", SIGINT, "INT", To::Runtime},
        {"HUP to the runtime", SIGHUP, "HUP", To::Runtime},
        {"Ctrl-C on the terminal", SIGINT, "INT", To::Terminal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf({}, "count");
        int terminal = -1;
        if (c.to == To::Terminal) {
            terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(terminal, 0) << std::strerror(errno);
            ASSERT_EQ(grantpt(terminal), 0);
            ASSERT_EQ(unlockpt(terminal), 0);
            l.terminal = ptsname(terminal);
        } else {
            l.ownProcessGroup = true;
        }
        Child child = launch(l, logs());
        if (waitUntilReady() < 0) return;
        if (c.to == To::Terminal)
            EXPECT_EQ(write(terminal, "\x03", 1), 1);
        else
            kill(c.to == To::Group ? -child.pid : child.pid, c.signal);
        EXPECT_TRUE(waitFor([&] { return !valuesOf(readFile(child.out), "GOT").empty(); }));
        // Handed on after whatever the runtime did with the first.
        kill(child.pid, SIGTERM);
        Outcome o = finish(child);
        if (terminal >= 0) close(terminal);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_THAT(valuesOf(o.out, "GOT"), ElementsAre(c.name, "TERM"));
        EXPECT_THAT(o.err, IsEmpty());
        EXPECT_TRUE(nothingLeft());
    }
}

// Ctrl-C twice (or three times) in quick succession, each to the whole
// group: the runtime's pending SIGINT may stand for several while its
// witness tells each. Neither is taken for a signal to the witness alone,
// and none is handed on: the program gets each directly, at most as many
// as were sent (its own may coalesce too). Many rounds, since the signals
// meet in every order. First the order that loses the count where each
// telling is paired with one signal of the runtime's, made to happen: the
// runtime held (stopped) while its witness reads two of the group's
// interrupts apart, so that the runtime's one pending SIGINT stands for
// both tellings.
TEST_F(SignalGuards, QuickGroupInterruptsAreNeitherLostNorDoubled) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    constexpr int kRounds = 300;
    Launch l = launchOf({}, "count");
    l.ownProcessGroup = true;
    Child child = launch(l, logs());
    const pid_t program = waitUntilReady();
    if (program < 0) return;
    const pid_t witness = witnessOf(child.pid, program);
    ASSERT_GT(witness, 0) << childrenLeft();
    size_t sent = 0, got = 0;
    kill(child.pid, SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return statField(child.pid, 3) == "T"; }));
    for (int i = 0; i < 2; ++i, ++sent) {
        kill(-child.pid, SIGINT);
        EXPECT_TRUE(waitFor([&] { return !waitsFor(witness, SIGINT); }));
    }
    EXPECT_TRUE(waitsFor(child.pid, SIGINT));
    kill(child.pid, SIGCONT);
    waitFor([&] {
        got = valuesOf(readFile(child.out), "GOT").size();
        return got > 0 || lastLaunchEnded();
    });
    for (int round = 0; round < kRounds && !lastLaunchEnded(); ++round) {
        const int n = 2 + round % 2;
        for (int i = 0; i < n; ++i) kill(-child.pid, SIGINT);
        sent += static_cast<size_t>(n);
        // Each round reaches the program at least once before the next.
        const size_t before = got;
        waitFor([&] {
            got = valuesOf(readFile(child.out), "GOT").size();
            return got > before || lastLaunchEnded();
        });
    }
    kill(child.pid, SIGTERM);
    Outcome o = finish(child);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, IsEmpty());
    const std::vector<std::string> values = valuesOf(o.out, "GOT");
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), "TERM");
    const auto ints = static_cast<size_t>(std::count(values.begin(), values.end(), "INT"));
    EXPECT_EQ(ints, values.size() - 1) << o.out;
    EXPECT_GE(ints, static_cast<size_t>(kRounds));
    EXPECT_LE(ints, sent);
    EXPECT_TRUE(nothingLeft());
}

// A send to the group takes its time between the witness and the runtime
// (thousands of processes between them in the group's order, as a busy
// host's sender held up there): the witness tells of it only once it has
// reached the runtime too, so that it is never taken for one sent to the
// witness alone. Each stop signal, since the first of a number reaching
// the processes between is the slowest.
TEST_F(SignalGuards, GroupSignalSlowToReachTheRuntimeIsTheGroups) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    constexpr int kBetween = 3000;
    Launch l = launchOf({}, "count");
    l.ownProcessGroup = true;
    l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_HOLD);
    l.env.push_back("RUNTIME_TEST_FILL=" + std::to_string(kBetween));
    Child child = launch(l, logs());
    const bool ready = waitUntilReady() > 0;
    std::vector<std::string> expected;
    for (const auto& [signal, name] : {std::pair{SIGINT, "INT"}, std::pair{SIGHUP, "HUP"}}) {
        if (!ready) break;
        kill(-child.pid, signal);
        expected.push_back(name);
        EXPECT_TRUE(waitFor([&] {
            return valuesOf(readFile(child.out), "GOT").size() >= expected.size() ||
                   lastLaunchEnded();
        }));
    }
    kill(child.pid, SIGTERM);
    expected.push_back("TERM");
    // The processes put between are what the group has left once the
    // runtime has ended (not yet reaped, so that the group's number is
    // still the runtime's).
    EXPECT_TRUE(waitFor([&] {
        siginfo_t ended{};
        const int r =
            waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOHANG | WNOWAIT);
        return r == 0 && ended.si_pid == child.pid;
    }));
    kill(-child.pid, SIGKILL);
    Outcome o = finish(child);
    if (!ready) return;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, IsEmpty());
    EXPECT_THAT(valuesOf(o.out, "GOT"), ElementsAreArray(expected));
    EXPECT_TRUE(nothingLeft());
}

// The program is stopped when a SIGTERM comes, to the runtime or to the
// whole group: it is continued after the signal, as service managers do,
// and ends by it at once.
TEST_F(SignalGuards, StoppedProgramIsContinuedAfterTheSignal) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        const char* what;
        bool toGroup;
    } cases[] = {{"TERM to the runtime", false}, {"TERM to the group", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf({}, "sleep");
        l.ownProcessGroup = true;
        Child child = launch(l, logs());
        const pid_t program = waitUntilReady();
        if (program < 0) return;
        kill(program, SIGSTOP);
        ASSERT_TRUE(waitFor([&] { return statField(program, 3) == "T"; }));
        kill(c.toGroup ? -child.pid : child.pid, SIGTERM);
        Outcome o = finish(child);
        EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
        EXPECT_THAT(o.err, IsEmpty());
        EXPECT_TRUE(nothingLeft());
    }
}

// A program that does not end at SIGTERM is killed, with what it started,
// a stated time after it, in one line; the runtime ends non-zero.
TEST_F(SignalGuards, ProgramDeafToTermIsKilledAfterItsGrace) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    Child child = launch(launchOf({}, "linger"), logs());
    if (waitUntilReady() < 0) return;
    kill(child.pid, SIGTERM);
    Outcome o = finish(child);
    EXPECT_EQ(o.status, 128 + SIGKILL) << o.err;
    EXPECT_THAT(valuesOf(o.out, "GOT"), ElementsAre("TERM"));
    EXPECT_THAT(linesOf(o.err), ElementsAre(AllOf(HasSubstr("did not end within 10 s of SIGTERM"),
                                                  HasSubstr("is killed"))));
    EXPECT_TRUE(nothingLeft());
}

// A stop signal to the runtime alone arrives while the runtime waits for
// its witness's word about one sent to the group (held there): the group's
// reached the program directly, and this one is handed on, not merged into
// it.
TEST_F(SignalGuards, SignalToTheRuntimeAloneWhileItAsksIsHandedOn) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    Launch l = launchOf({}, "count");
    l.ownProcessGroup = true;
    holdAt(l, "answer");
    Child child = launch(l, logs());
    if (waitUntilReady() < 0) return;
    arm();
    kill(-child.pid, SIGINT);
    ASSERT_TRUE(held()) << readFile(child.err);
    EXPECT_TRUE(waitFor([&] { return !valuesOf(readFile(child.out), "GOT").empty(); }));
    kill(child.pid, SIGINT);
    EXPECT_TRUE(waitsFor(child.pid, SIGINT));
    letGo();
    // Read after the INT, whatever the runtime did with it.
    kill(child.pid, SIGTERM);
    Outcome o = finish(child);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(valuesOf(o.out, "GOT"), ElementsAre("INT", "INT", "TERM"));
    EXPECT_THAT(o.err, IsEmpty());
    EXPECT_TRUE(nothingLeft());
}

// The witness is stopped when a SIGTERM comes to the runtime alone: the
// runtime hands it on once the witness has not answered in time, kills
// the witness and adds no request of its own, so that the close the
// program began runs whole; a run that lost its witness ends non-zero.
TEST_F(KeeperGuards, StoppedWitnessLeavesTheProgramOneRequestToEnd) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    Launch l = launchOf({}, "close");
    l.ownProcessGroup = true;
    holdAt(l, "handed-on");
    Child child = launch(l, logs());
    const pid_t program = waitUntilReady();
    if (program < 0) return;
    const pid_t witness = witnessOf(child.pid, program);
    ASSERT_GT(witness, 0) << childrenLeft();
    kill(witness, SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return statField(witness, 3) == "T"; }));
    arm();
    kill(child.pid, SIGTERM);
    // Held once the signal is handed on, until the program has taken it:
    // a second one after that is not merged into it.
    ASSERT_TRUE(held()) << readFile(child.err);
    EXPECT_TRUE(waitFor([&] { return readFile(child.out).find("CLOSING") != std::string::npos; }));
    letGo();
    EXPECT_TRUE(waitFor([&] { return processEnded(witness) || lastLaunchEnded(); }));
    EXPECT_TRUE(waitFor([&] { return !readFile(child.err).empty(); }));
    goOn();
    Outcome o = finish(child);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(linesOf(o.out), ElementsAre("CLOSING", "CLOSED"));
    EXPECT_THAT(linesOf(o.err),
                ElementsAre(AllOf(HasSubstr("the process telling the runtime's stop signals"),
                                  HasSubstr("did not answer"), HasSubstr("is killed"),
                                  HasSubstr("the program was asked to end already"))));
    EXPECT_TRUE(nothingLeft());
}

// The witness is stopped when a SIGTERM comes to the whole group: the
// program has it directly, and the witness, which does not answer, holds
// it unread. The runtime kills the witness once it has not answered in
// time and hands nothing on, so that the program, whose close takes longer
// than that, gets one SIGTERM and closes whole. The runtime is held
// (stopped) until the program has taken the group's, so that a second one
// could not merge into it.
TEST_F(KeeperGuards, StoppedWitnessLeavesTheProgramOneRequestFromTheGroup) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    Launch l = launchOf({}, "tally");
    l.ownProcessGroup = true;
    Child child = launch(l, logs());
    const pid_t program = waitUntilReady();
    if (program < 0) return;
    const pid_t witness = witnessOf(child.pid, program);
    ASSERT_GT(witness, 0) << childrenLeft();
    for (const pid_t stopped : {witness, child.pid}) {
        kill(stopped, SIGSTOP);
        ASSERT_TRUE(waitFor([&] { return statField(stopped, 3) == "T"; }));
    }
    kill(-child.pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return readFile(child.out).find("CLOSING") != std::string::npos; }));
    kill(child.pid, SIGCONT);
    // Whatever the runtime hands on, it hands on before the witness goes.
    EXPECT_TRUE(waitFor([&] { return processEnded(witness) || lastLaunchEnded(); }));
    EXPECT_TRUE(waitFor([&] { return !readFile(child.err).empty(); }));
    goOn();
    Outcome o = finish(child);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(linesOf(o.out), ElementsAre("GOT=TERM", "CLOSING", "CLOSED"));
    EXPECT_THAT(linesOf(o.err),
                ElementsAre(AllOf(HasSubstr("the process telling the runtime's stop signals"),
                                  HasSubstr("did not answer"), HasSubstr("is killed"),
                                  HasSubstr("the program was asked to end already"))));
    EXPECT_TRUE(nothingLeft());
}

// The witness is killed while the program runs: the runtime tells the
// program to end, with a SIGCONT, so that a stopped program closes at once
// rather than being killed after its grace. Signals that come afterwards
// are told apart without the witness: one sent to the runtime alone is
// handed on, the terminal's Ctrl-C reached the program directly and is
// not. A SIGTERM to the runtime alone after each, handed on behind it,
// shows that the runtime is done with it.
TEST_F(SignalGuards, AfterTheWitnessIsLostTheProgramIsToldOnceAndGetsWhatWasTheRuntimes) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    enum class Then { Nothing, InterruptTheRuntime, InterruptOnTheTerminal };
    const struct {
        const char* what;
        bool programStopped;
        Then then;
        std::vector<std::string> got;
    } cases[] = {
        {"the program stopped", true, Then::Nothing, {"TERM"}},
        {"INT to the runtime alone", false, Then::InterruptTheRuntime, {"TERM", "INT", "TERM"}},
        {"Ctrl-C on the terminal", false, Then::InterruptOnTheTerminal, {"TERM", "INT", "TERM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf({}, "tally");
        int terminal = -1;
        if (c.then == Then::InterruptOnTheTerminal) {
            terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(terminal, 0) << std::strerror(errno);
            ASSERT_EQ(grantpt(terminal), 0);
            ASSERT_EQ(unlockpt(terminal), 0);
            l.terminal = ptsname(terminal);
        } else {
            l.ownProcessGroup = true;
        }
        Child child = launch(l, logs());
        const pid_t program = waitUntilReady();
        if (program < 0) return;
        const pid_t witness = witnessOf(child.pid, program);
        ASSERT_GT(witness, 0) << childrenLeft();
        if (c.programStopped) {
            kill(program, SIGSTOP);
            ASSERT_TRUE(waitFor([&] { return statField(program, 3) == "T"; }));
        }
        kill(witness, SIGKILL);
        const auto got = [&](size_t n) {
            return waitFor([&] {
                return valuesOf(readFile(child.out), "GOT").size() >= n || lastLaunchEnded();
            });
        };
        EXPECT_TRUE(got(1));
        if (c.then != Then::Nothing) {
            if (c.then == Then::InterruptOnTheTerminal)
                EXPECT_EQ(write(terminal, "\x03", 1), 1);
            else
                kill(child.pid, SIGINT);
            EXPECT_TRUE(got(2));
            kill(child.pid, SIGTERM);
            EXPECT_TRUE(got(3));
        }
        goOn();
        Outcome o = finish(child);
        fs::remove(readyFile().string() + ".go");
        if (terminal >= 0) close(terminal);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(valuesOf(o.out, "GOT"), ElementsAreArray(c.got)) << o.out;
        EXPECT_THAT(o.out, HasSubstr("CLOSED"));
        EXPECT_THAT(linesOf(o.err),
                    ElementsAre(AllOf(HasSubstr("the process telling the runtime's stop signals"),
                                      HasSubstr("was killed by signal 9"),
                                      HasSubstr("the program is told to end"))))
            << o.err;
        EXPECT_TRUE(nothingLeft());
    }
}

// The server of the mount is stopped when the program ends well. Stopped
// by a signal, it is the runtime's own to continue: it lets go, and the run
// ends as the program did. Held by a tracer, which SIGCONT does not end, it
// is killed once it has not let go within its bound, said in one line, and
// the run, which did not end cleanly, ends non-zero.
TEST_F(KeeperGuards, ServerStoppedAtAWellEndedProgramFailsTheRun) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        const char* what;
        bool traced;
        int status;
        std::vector<::testing::Matcher<std::string>> lines;
    } cases[] = {
        {"stopped", false, 0, {}},
        {"traced",
         true,
         1,
         {AllOf(HasSubstr("the process serving the mounted image"), HasSubstr("did not let go"),
                HasSubstr("is killed"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Child child = launch(launchOf({}, "await"), logs());
        if (waitUntilReady() < 0) return;
        const pid_t keeper = keeperOf(child.pid);
        ASSERT_GT(keeper, 0) << childrenLeft();
        const std::vector<pid_t> traced = stopServer(keeper, c.traced);
        goOn();
        if (c.traced) EXPECT_TRUE(reapTraced(traced));
        Outcome o = finish(child);
        fs::remove(readyFile().string() + ".go");
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAreArray(c.lines)) << o.err;
        EXPECT_TRUE(waitFor([&] { return processEnded(keeper); }));
        EXPECT_TRUE(nothingLeft());
    }
}

// The server of the mount is stopped while the program, which ends at
// SIGTERM, waits on the mount. Stopped by a signal, it is continued with
// the request to end: the program's lookup returns, and the program ends
// as it does, the run with it. Held by a tracer, it stays stopped: the
// bound on it starts at the stop signal, not at the program's end, and it
// is killed then, said in one line, the program's lookup fails and it
// ends; non-zero status.
TEST_F(KeeperGuards, StoppedServerIsKilledABoundAfterTheStopSignal) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        const char* what;
        bool traced;
        int status;
        std::vector<::testing::Matcher<std::string>> lines;
    } cases[] = {
        {"stopped", false, 0, {}},
        {"traced",
         true,
         1,
         {AllOf(HasSubstr("the process serving the mounted image"),
                HasSubstr("still stopped 5 s after"), HasSubstr("is killed"),
                HasSubstr("the program was asked to end already"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Child child = launch(launchOf({}, "blocked"), logs());
        const pid_t program = waitUntilReady();
        if (program < 0) return;
        const pid_t keeper = keeperOf(child.pid);
        ASSERT_GT(keeper, 0) << childrenLeft();
        const std::vector<pid_t> traced = stopServer(keeper, c.traced);
        goOn();
        // Waiting in FUSE's request, which only the server can answer.
        ASSERT_TRUE(waitFor([&] {
            const std::string in = waitChannel(program);
            return in.find("fuse") != std::string::npos || in == "request_wait_answer";
        })) << "the program waits in "
            << waitChannel(program);
        kill(child.pid, SIGTERM);
        if (c.traced) EXPECT_TRUE(reapTraced(traced));
        Outcome o = finish(child);
        fs::remove(readyFile().string() + ".go");
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_THAT(valuesOf(o.out, "GOT"), ElementsAre("TERM"));
        EXPECT_THAT(linesOf(o.err), ElementsAreArray(c.lines)) << o.err;
        EXPECT_TRUE(waitFor([&] { return processEnded(keeper); }));
        EXPECT_TRUE(nothingLeft());
    }
}

// The keeper is continued only where a signal stopped it: a SIGCONT also
// takes back a SIGSTOP still on its way, which a tracer attaching waits on
// (a debugger, or the leak checker of a sanitizer build at the keeper's
// exit), and that wait may then never end. Traced by this test, which so
// sees every signal delivered to it, a keeper that is never stopped gets no
// SIGCONT, neither with a stop signal to the runtime nor at the program's
// own end; a SIGWINCH from the test, ignored as such a SIGCONT would be,
// shows the tracing sees what the keeper ignores. The leak checker, which
// cannot trace the keeper while this test does, is off for these runs.
TEST_F(KeeperGuards, KeeperNotStoppedIsSentNoSigcont) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const std::vector<std::string> copy = {"--appimage-extract-and-run"};
    const struct {
        const char* what;
        std::vector<std::string> args;
        int signal;  // to the runtime; 0: the program ends on its own
    } cases[] = {
        {"mounted, TERM", {}, SIGTERM},     {"mounted, INT", {}, SIGINT},
        {"mounted, HUP", {}, SIGHUP},       {"mounted, the program's end", {}, 0},
        {"extracted, TERM", copy, SIGTERM}, {"extracted, the program's end", copy, 0},
    };
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf(c.args, c.signal ? "sleep" : "await");
        l.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        Child child = launch(l, logs());
        if (waitUntilReady() < 0) return;
        const pid_t keeper = keeperOf(child.pid);
        ASSERT_GT(keeper, 0) << childrenLeft();
        SignalsDelivered delivered(keeper);
        ASSERT_THAT(delivered.whyNotTraced(), IsEmpty());
        kill(keeper, SIGWINCH);
        if (c.signal)
            kill(child.pid, c.signal);
        else
            goOn();
        const std::vector<int> signals = delivered.untilEnded();
        Outcome o = finish(child);
        fs::remove(readyFile().string() + ".go");
        EXPECT_THAT(signals, AllOf(Contains(SIGWINCH), Not(Contains(SIGCONT))));
        EXPECT_EQ(o.status, c.signal ? 128 + c.signal : 0) << o.err;
        EXPECT_THAT(o.err, IsEmpty());
        EXPECT_TRUE(nothingLeft());
    }
}

}  // namespace
