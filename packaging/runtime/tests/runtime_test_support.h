// Helpers of the AppImage runtime's tests: an AppDir with a little of
// everything an application's tree holds, the AppImage made from it, and
// runs of that AppImage with their outcome and what they left behind.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rttest {

namespace fs = std::filesystem;

// Every wait of these tests, for an event that takes milliseconds on an idle
// machine.
constexpr std::chrono::seconds kTimeout{120};

// The user unprivileged runs switch to.
constexpr uid_t kNobody = 65534;

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& content, fs::perms mode);
std::vector<std::string> linesOf(const std::string& text);

// Polls until ready() holds or kTimeout has passed; returns ready().
bool waitFor(const std::function<bool()>& ready, std::chrono::seconds within = kTimeout);

// A folder of the test's own, deleted with everything in it (read-only
// folders included) when the object goes.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void removeTree(const fs::path& path);

// One entry of a tree as the tests compare it: type, permission bits and
// content (a link's target for a symbolic link).
struct Entry {
    char type;  // 'f' file, 'd' folder, 'l' link
    unsigned mode;
    std::string content;
    bool operator==(const Entry& o) const {
        return type == o.type && mode == o.mode && content == o.content;
    }
};
using Tree = std::map<std::string, Entry>;
Tree readTree(const fs::path& root);

// The FUSE mounts under dir in this process's mount table.
std::vector<std::string> fuseMountsUnder(const fs::path& dir);
// The FUSE mounts under dir in a mount table as /proc's mountinfo shows it
// (lines of other forms passed over).
std::vector<std::string> fuseMountsIn(const std::string& mountTable, const fs::path& dir);

struct Launch {
    fs::path exe;
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // NAME=value, over the test's own environment
    fs::path cwd;
    bool asNobody = false;
    bool ownProcessGroup = false;     // as a shell starts a job
    std::vector<int> ignoredSignals;  // as the runtime's parent may leave them
    // A user who may still unmount (as in a container holding the
    // privilege): an unprivileged run keeps CAP_SYS_ADMIN across its exec.
    bool keepMountPrivilege = false;
    // The runtime as a terminal's session leader and foreground job, on the
    // pseudo-terminal with this name.
    std::string terminal;
    // As on kernels before pidfds: pidfd_open fails with ENOSYS.
    bool withoutPidfdOpen = false;
    // The runtime in a pid namespace of its own, where the kernel allows
    // one, below a process that ends once all of the namespace has: pids
    // the program tells are the namespace's.
    bool ownPidNamespace = false;
    // With that namespace: where its first process, once all of it has
    // ended, writes the namespace's name and then its mount table. The
    // mounts the run left go with the namespace, and the test's own table
    // never shows them.
    fs::path namespaceLeft;
};

struct Child {
    pid_t pid = -1;
    fs::path out, err;
};

// The outcome as a shell reports it: the exit status, or 128 + the signal.
struct Outcome {
    int status = -1;
    std::string out, err;
};

Child launch(const Launch& l, const fs::path& logDir);
// Waits (at most within, then kills it and fails the test) for the child.
Outcome finish(const Child& c, std::chrono::seconds within = kTimeout);

// The test process adopts the orphans of its children (a killed runtime's
// keeper and program), so that it can tell when they are all gone.
void adoptOrphans();
// Reaps children until none is left; false if some outlive kTimeout.
bool reapAll();
// The children left (of this process, or of pid), with their states and
// command lines, for a failure's message.
std::string childrenLeft();
std::string childrenLeftOf(pid_t pid);

// Empty when this process now has a mount namespace of its own, in which
// mounts neither reach nor come from the rest of the machine; otherwise why
// not (the test then skips).
std::string enterPrivateMountNamespace();

// Whether this machine lets the test's user mount through FUSE.
bool fuseUsable();

// Whether the kernel lets the test's user give a run a pid namespace of its
// own (Launch::ownPidNamespace).
bool pidNamespaceUsable();

// The squashfs superblock fields the bad-input cases damage.
struct Superblock {
    static constexpr std::uint64_t kCompressionAt = 20;
    static constexpr std::uint64_t kBytesUsedAt = 40;
};

// The end of the ELF file: its section header table or last section.
std::uint64_t elfEnd(const fs::path& file);

// Whether the last child launch() started has ended (it is not reaped).
bool lastLaunchEnded();

// Kills this process's children, and the orphans it adopts meanwhile,
// until none is left: a failed test leaves nothing running.
void killChildren();

// Whether pid has ended (gone, or a zombie not yet reaped).
bool processEnded(pid_t pid);

// The processes whose parent is pid, each with its session id.
std::map<pid_t, pid_t> childrenOf(pid_t pid);

// What every runtime test stands on: a folder of its own holding the
// temporary folder the runtime mounts and extracts in, the folder the program
// says it runs in (both open to the unprivileged runs), the runs' logs and an
// AppDir. After the test, the mounts it made go; after a failure, whatever it
// started is killed; and every process the runtime started must have ended.
class RuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path work() const { return work_.path(); }
    fs::path tmp() const { return work() / "tmp"; }
    fs::path readyDir() const { return work() / "ready"; }
    fs::path readyFile() const { return readyDir() / "pid"; }
    fs::path logs() const { return work() / "logs"; }
    fs::path appDir() const { return work() / "AppDir"; }
    fs::path image() const { return work() / "app.AppImage"; }

    // mksquashfs's image of dir, with these options, behind the runtime:
    // 0, or mksquashfs's status (the test then has failed).
    int makeAppImage(const fs::path& dir, const fs::path& out,
                     const std::vector<std::string>& options);

    // The AppImage started in work() with these arguments and, over the
    // test's own environment, these variables: its temporary folder tmp(),
    // readyFile() for the program to say it runs, no extract-and-run.
    Launch launchOf(std::vector<std::string> args, std::vector<std::string> env = {}) const;

    Outcome run(const Launch& l, std::chrono::seconds within = kTimeout);
    Outcome runTool(const fs::path& exe, std::vector<std::string> argv);

    // The pid the program wrote in readyFile() once it runs, or -1 (the test
    // then has failed).
    pid_t waitUntilReady();

    bool nothingLeft() const;

    // A tmpfs at dir, taken away again after the test.
    void mountTmpfs(const fs::path& dir, unsigned long flags, const char* options = "mode=1777");
    void bindOver(const fs::path& from, const fs::path& to);
    // Takes the test's mounts away now, each expected to go.
    void undoMounts();

    Folder work_;
    std::string noPrivateMounts_;  // why the test has no mounts of its own
    std::vector<fs::path> mounts_;
};

}  // namespace rttest
