// Damaged AppImages: an image whose digest was written when it was made
// (as the packaging does), damaged at chosen places and by seeded random
// flips, started in every way. Each such run says one line, that the image is
// damaged, ends with a failure status and leaves nothing mounted, extracted
// or running. Also what a failed extraction leaves, and the hash itself.
#include "digest.h"
#include "runtime_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

using namespace rttest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

constexpr const char* kData = "data from the image";
constexpr const char* kDamaged = "the image is damaged: ";

// The program is the system's shell, reached through a link in the image:
// damage to the image's files never changes what the program does, so a run
// shows the runtime's behaviour alone. Given these arguments it runs until
// it is told to end.
const std::vector<std::string> kRunsAWhile = {"-c", "exec sleep 600"};

// How long a run of a damaged image is waited for: far longer than ending a
// program takes, even one that has to be killed after its grace, and far
// shorter than the other waits, so that a program the runtime wrongly let be
// fails the test clearly instead of reaching their time-out.
constexpr std::chrono::seconds kEndsWithin{60};

// Offsets of the squashfs superblock fields the tests read.
constexpr std::uint64_t kInodeTableAt = 64;

std::uint64_t le64At(const std::string& bytes, std::uint64_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 |
            static_cast<unsigned char>(bytes[static_cast<size_t>(at) + static_cast<size_t>(i)]);
    return v;
}

// Where the runtime's digest section lies in a file.
std::uint64_t digestSectionAt(const std::string& file) {
    const auto u16 = [&](size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(file[at]) |
                                     static_cast<unsigned char>(file[at + 1]) << 8);
    };
    const std::uint64_t shoff = le64At(file, 0x28);
    const unsigned shnum = u16(0x3c), shstrndx = u16(0x3e);
    const std::uint64_t names = le64At(file, shoff + shstrndx * 64u + 24);
    for (unsigned i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + i * 64u;
        const unsigned nameAt = u16(sh) | u16(sh + 2) << 16;
        if (file.compare(names + nameAt, 14, std::string(".image_digest\0", 14)) == 0)
            return le64At(file, sh + 24);
    }
    ADD_FAILURE() << "no .image_digest section";
    return 0;
}

class DamagedImage : public RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        makeAppDir();
        ASSERT_NO_FATAL_FAILURE(makeDigestedAppImage());
        good_ = readFile(image());
        offset_ = elfEnd(APPIMAGE_RUNTIME);
        tablesAt_ = offset_ + le64At(good_, offset_ + kInodeTableAt);
        ownNamespace_ = pidNamespaceUsable();
        testsNamespace_ = fs::read_symlink("/proc/self/ns/pid").string();
    }

    // A run whose end walks /proc and signals what the program started, in a
    // pid namespace of its own where the kernel allows one: a broken walk,
    // run as root, then reaches none of the machine's processes. What it
    // left mounted goes with that namespace, unseen in the test's own mount
    // table, so the namespace's first process tells it in a file named after
    // the run's folder.
    Launch inOwnNamespace(Launch l) const {
        if (!ownNamespace_) return l;
        l.ownPidNamespace = true;
        l.namespaceLeft = logs() / (l.cwd.filename().string() + ".namespace");
        return l;
    }

    // The run had a namespace of its own (where it was given one) and left
    // nothing mounted in it.
    void expectNothingLeftInItsNamespace(const Launch& l) const {
        if (l.namespaceLeft.empty()) return;
        const std::string left = readFile(l.namespaceLeft);
        const auto lines = linesOf(left);
        if (lines.empty()) {
            ADD_FAILURE() << "the run's namespace never told what it left";
            return;
        }
        EXPECT_NE(lines[0], testsNamespace_) << "the run had no pid namespace of its own";
        EXPECT_THAT(fuseMountsIn(left, work()), IsEmpty()) << "left mounted in its namespace";
    }

    // Folders, small files (packed into fragments), a file of several
    // blocks, links and a read-only folder: every table squashfs has.
    void makeAppDir() {
        const auto readable = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
        fs::create_symlink("/bin/sh", appDir() / "AppRun");
        fs::create_directories(appDir() / "usr/share/doc");
        fs::create_directories(appDir() / "usr/lib/locked");
        writeFile(appDir() / "usr/share/data.txt", std::string(kData) + "\n", readable);
        for (int i = 0; i < 40; ++i)
            writeFile(appDir() / "usr/share/doc" / ("page" + std::to_string(i) + ".txt"),
                      "page " + std::to_string(i) + std::string(static_cast<size_t>(i) * 37, 'x'),
                      readable);
        std::mt19937 random(11);
        std::string big(300 * 1024 + 5, '\0');
        for (auto& c : big) c = static_cast<char>(random());
        writeFile(appDir() / "usr/lib/big.bin", big, readable);
        writeFile(appDir() / "usr/lib/locked/readme", "read only", readable);
        fs::permissions(appDir() / "usr/lib/locked",
                        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
        fs::create_symlink("usr/share/data.txt", appDir() / ".DirIcon");
    }

    // The runtime, the image, and the digest written as the packaging does.
    void makeDigestedAppImage() {
        ASSERT_EQ(makeAppImage(appDir(), image(), {"-comp", "zstd"}), 0);
        Outcome digested = runTool(APPIMAGE_DIGEST, {"appimage-digest", image()});
        ASSERT_EQ(digested.status, 0) << digested.err;
        ASSERT_EQ(digested.err, "");
    }

    Launch launchOf(std::vector<std::string> args, const fs::path& cwd) const {
        Launch l = RuntimeFixture::launchOf(std::move(args));
        l.cwd = cwd;
        return l;
    }

    // A fresh folder to start the AppImage in, where an extraction would go.
    fs::path newCwd() {
        fs::path cwd = work() / ("cwd" + std::to_string(++cwds_));
        fs::create_directory(cwd);
        return cwd;
    }

    struct Start {
        const char* what;
        std::vector<std::string> args;
        bool needsFuse;
        // A run whose program the watch beside it may find the image damaged
        // under: its end then signals what the program started.
        bool signalsTheProgram;
    };
    // Every way to start the AppImage, its program given these arguments.
    std::vector<Start> starts(const std::vector<std::string>& program) const {
        std::vector<std::string> mounted = program;
        std::vector<std::string> extracted = {"--appimage-extract-and-run"};
        extracted.insert(extracted.end(), program.begin(), program.end());
        return {{"mounted", mounted, true, true},
                {"extracted and run", extracted, false, false},
                {"--appimage-extract", {"--appimage-extract"}, false, false},
                {"--appimage-mount", {"--appimage-mount"}, true, false}};
    }

    // Runs the file in every way; each run must name the damage.
    void expectDamagedInEveryStart(const std::string& file,
                                   const std::vector<std::string>& program = kRunsAWhile) {
        writeFile(image(), file, fs::perms::owner_all);
        for (const auto& s : starts(program)) {
            SCOPED_TRACE(s.what);
            if (s.needsFuse && !fuseUsable()) continue;
            fs::path cwd = newCwd();
            Launch l = launchOf(s.args, cwd);
            if (s.signalsTheProgram) l = inOwnNamespace(l);
            Outcome o = run(l, kEndsWithin);
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(fs::is_empty(cwd)) << "left where it was started";
            EXPECT_THAT(fuseMountsUnder(work()), IsEmpty());
            expectNothingLeftInItsNamespace(l);
            EXPECT_TRUE(fs::is_empty(tmp())) << "left in the temporary folder";
            EXPECT_TRUE(reapAll()) << "left running:" << childrenLeft();
        }
    }

    std::string flipped(std::string file, std::uint64_t at) const {
        file[static_cast<size_t>(at)] = static_cast<char>(file[static_cast<size_t>(at)] ^ 0x5a);
        return file;
    }

    std::string good_;
    bool ownNamespace_ = false;
    std::string testsNamespace_;  // as /proc/self/ns/pid reads
    std::uint64_t offset_ = 0;
    std::uint64_t tablesAt_ = 0;  // where the image's tables start in the file
    int cwds_ = 0;
};

TEST_F(DamagedImage, SoundImageRunsInEveryStart) {
    const std::vector<std::string> showData = {"-c", "cat \"$APPDIR/usr/share/data.txt\""};
    std::vector<std::string> extracted = {"--appimage-extract-and-run"};
    extracted.insert(extracted.end(), showData.begin(), showData.end());
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool needsFuse;
    } runs[] = {{"mounted", showData, true}, {"extracted and run", extracted, false}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        if (r.needsFuse && !fuseUsable()) continue;
        Outcome o = run(launchOf(r.args, newCwd()));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, std::string(kData) + "\n");
    }

    fs::path cwd = newCwd();
    Outcome o = run(launchOf({"--appimage-extract"}, cwd));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(readTree(cwd / "squashfs-root") == readTree(appDir()));

    if (fuseUsable()) {
        Child child = launch(launchOf({"--appimage-mount"}, newCwd()), logs());
        ASSERT_TRUE(waitFor([&] { return readFile(child.out).find('\n') != std::string::npos; }));
        fs::path point = linesOf(readFile(child.out)).at(0);
        EXPECT_EQ(readFile(point / "usr/share/data.txt"), std::string(kData) + "\n");
        kill(child.pid, SIGINT);
        Outcome mounted = finish(child);
        EXPECT_EQ(mounted.status, 0) << mounted.err;
        EXPECT_EQ(mounted.err, "");
    }
    EXPECT_THAT(fuseMountsUnder(work()), IsEmpty());
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(DamagedImage, DamageAtChosenPlaces) {
    const std::uint64_t record = digestSectionAt(good_);
    const struct {
        const char* what;
        std::string file;
    } files[] = {
        {"a superblock byte", flipped(good_, offset_ + 12)},
        {"the first data byte", flipped(good_, offset_ + 96)},
        {"the first byte of the tables", flipped(good_, tablesAt_)},
        {"the last byte of the file", flipped(good_, good_.size() - 1)},
        {"a byte appended", good_ + '\0'},
        {"the last byte cut off", good_.substr(0, good_.size() - 1)},
        {"the digest's mark", flipped(good_, record)},
        {"the digest's image size", flipped(good_, record + 8)},
        {"the digest's tables start", flipped(good_, record + 16)},
        {"the digest's hash of the whole", flipped(good_, record + 32)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        expectDamagedInEveryStart(f.file);
    }
}

// A digest record, whole and hashed to match, that starts the image's tables
// elsewhere than its superblock does: the bytes between the two starts would
// be left to the check beside the running program (or to none, where the
// tables were started later), so such a record is refused, before anything
// is mounted or extracted and before the program says a word.
TEST_F(DamagedImage, RecordStartingTheTablesElsewhereIsRefused) {
    constexpr std::uint64_t kTablesStartAt = 16, kTablesHashAt = 24;
    constexpr std::uint64_t kTablesSeed = 1, kSuperblockSize = 96;
    const std::uint64_t record = digestSectionAt(good_);
    const std::uint64_t start = le64At(good_, record + kTablesStartAt);
    ASSERT_EQ(offset_ + start, tablesAt_);
    const std::uint64_t imageSize = good_.size() - offset_;
    const struct {
        const char* what;
        std::uint64_t start;
    } cases[] = {{"earlier", start - 8}, {"later", start + 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("the tables started ") + c.what);
        xxh64 h;
        xxh64_begin(&h, kTablesSeed);
        xxh64_add(&h, good_.data() + offset_, kSuperblockSize);
        xxh64_add(&h, good_.data() + offset_ + c.start, imageSize - c.start);
        std::string file = good_;
        const std::uint64_t fields[][2] = {{kTablesStartAt, c.start},
                                           {kTablesHashAt, xxh64_end(&h)}};
        for (const auto& [at, value] : fields)
            for (int i = 0; i < 8; ++i)
                file[static_cast<size_t>(record + at) + static_cast<size_t>(i)] =
                    static_cast<char>(value >> (8 * i) & 0xff);
        expectDamagedInEveryStart(file, {"-c", "echo ran"});
    }
}

// Sixteen bytes flipped per copy, anywhere in the image or within its
// tables, which the squashfs reader follows blindly.
TEST_F(DamagedImage, SeededRandomFlipsInTheImage) {
    constexpr int kCopies = 300;
    constexpr int kFlipsPerCopy = 16;
    // One buffer for every copy: a fresh copy of the image each time would
    // fill the address sanitizer's quarantine with freed ones.
    std::string file;
    for (int seed = 0; seed < kCopies; ++seed) {
        std::mt19937_64 random(static_cast<std::uint64_t>(seed));
        const std::uint64_t from = seed % 2 == 0 ? offset_ : tablesAt_;
        std::uniform_int_distribution<std::uint64_t> where(from, good_.size() - 1);
        std::uniform_int_distribution<int> mask(1, 255);
        file = good_;
        for (int i = 0; i < kFlipsPerCopy; ++i) {
            auto at = static_cast<size_t>(where(random));
            file[at] = static_cast<char>(file[at] ^ mask(random));
        }
        SCOPED_TRACE("copy " + std::to_string(seed) + (seed % 2 == 0 ? " (image)" : " (tables)"));
        expectDamagedInEveryStart(file);
        if (HasFailure()) return;
    }
}

// A damaged image found while mounted ends the program and what it started
// (a script's commands, those whose own shell has ended too): told to end,
// and killed after a grace when they do not. Here all of them ignore the
// end from the start, as their caller left it (so the damage may be found
// before or after they start: they run until killed). Never a process the
// runtime did not start: where the AppImage leads a shell's job-controlled
// pipeline, the command after it shares its process group, and gets all
// the AppImage writes. Also on kernels without pidfds. Each run has a pid
// namespace of its own where the kernel allows one (see inOwnNamespace).
TEST_F(DamagedImage, ProgramThatIgnoresTheEndIsKilled) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    writeFile(image(), flipped(good_, offset_ + 200), fs::perms::owner_all);
    const std::string child = "echo $! > \"$RUNTIME_TEST_READY.child\"";
    const std::string script = "(exec sleep 600) & " + child + "; wait";
    const std::string orphan = "sh -c '(exec sleep 600) & " + child + "'; exec sleep 600";
    // The AppImage first in a pipeline of bash's, with job control: bash
    // gives the pipeline a process group, which the AppImage leads.
    const std::string pipeline =
        "set -m; (trap '' TERM; exec \"$0\" -c 'echo before; exec sleep 600') | cat > \"$1\"; "
        "s=(\"${PIPESTATUS[@]}\"); echo \"cat=${s[1]}\"; exit \"${s[0]}\"";
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool ownProcessGroup;
        bool withoutPidfdOpen;
        bool hasChild;  // a command the program started, which tells its pid
        bool inPipeline;
    } cases[] = {
        {"the program alone", {"-c", "exec sleep 600"}, false, false, false, false},
        {"a script and its command, the runtime leading its group",
         {"-c", script},
         true,
         false,
         true,
         false},
        {"a script and its command, in the caller's group",
         {"-c", script},
         false,
         false,
         true,
         false},
        {"a script and its command, without pidfd_open", {"-c", script}, true, true, true, false},
        {"a command whose shell has ended, in the caller's group",
         {"-c", orphan},
         false,
         false,
         true,
         false},
        {"the first command of a job-controlled pipeline", {}, false, false, false, true},
    };
    // Side by side: each waits out the same grace.
    std::vector<Launch> launches;
    std::vector<Child> children;
    std::vector<fs::path> readies, piped;
    for (const auto& c : cases) {
        fs::path cwd = newCwd();
        Launch l = launchOf(c.args, cwd);
        readies.push_back(cwd / "ready");
        piped.push_back(cwd / "piped.txt");
        l.env.push_back("RUNTIME_TEST_READY=" + readies.back().string());
        if (c.inPipeline) {
            l.exe = "/bin/bash";
            l.argv = {"bash", "-c", pipeline, image().string(), piped.back().string()};
        } else {
            l.ignoredSignals = {SIGTERM};
        }
        l.ownProcessGroup = c.ownProcessGroup;
        l.withoutPidfdOpen = c.withoutPidfdOpen;
        launches.push_back(inOwnNamespace(l));
        children.push_back(launch(launches.back(), logs()));
    }
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Outcome o = finish(children[i], kEndsWithin);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
        if (cases[i].hasChild) {
            const fs::path child = readies[i].string() + ".child";
            if (!fs::exists(child)) {
                ADD_FAILURE() << "the script never started its command";
                continue;
            }
            const pid_t pid = std::stoi(readFile(child));
            // In a namespace of the run's own the number is the namespace's,
            // not this /proc's; the run ends only once all of that namespace
            // has, and its first process tells what it left only then.
            if (launches[i].ownPidNamespace)
                EXPECT_TRUE(fs::exists(launches[i].namespaceLeft))
                    << "the script's command " << pid << " outlived the runtime";
            else
                EXPECT_TRUE(waitFor([&] { return processEnded(pid); }, kEndsWithin))
                    << "the script's command " << pid << " outlived the runtime";
        }
        if (cases[i].inPipeline) {
            EXPECT_EQ(o.out, "cat=0\n") << "the command after the AppImage was ended";
            EXPECT_EQ(readFile(piped[i]), "before\n");
        }
    }
    EXPECT_THAT(fuseMountsUnder(work()), IsEmpty());
    for (const auto& l : launches) expectNothingLeftInItsNamespace(l);
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// A damaged image found while mounted ends exactly what runs from the image.
// A command the program started gets the TERM at once, not only the KILL
// after the grace: it records each TERM and runs on. It is a grandchild of
// the program, below a shell that outlives the TERM too, and the newest
// process of the run (the last /proc lists, in a pid namespace of the run's
// own). The program either outlives the TERM as well or ends at it: the
// grace and the KILL hold either way. A process the program started that
// left its session (setsid) is not the runtime's: it outlives the command
// and says so. Each run has a pid namespace of its own where the kernel
// allows one (so a wrong walk reaches none of the machine's processes, and
// the run ends only once all of it has), and the check's verdict waits
// until the program's commands are all there.
TEST_F(DamagedImage, EndReachesAllTheProgramStartedAndNothingElse) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    writeFile(image(), flipped(good_, offset_ + 200), fs::perms::owner_all);
    // Each $1 the run's folder. The one writer of "link" is the command: the
    // process apart reads its end there. No process starts after the command.
    const std::string apart =
        ": > \"$1/apart\"; exec 3<\"$1/link\"; read x <&3; echo survived > \"$1/survived\"";
    const std::string command =
        "exec 3<>\"$1/hold\" 4<>\"$1/link\"; trap 'echo TERM >> \"$1/terms\"' TERM; "
        ": > \"$1/ready\"; while :; do read x <&3; done";
    const std::string between =
        "trap : TERM; sh -c \"$2\" sh \"$1\" & exec 3<>\"$1/between\"; "
        "while :; do read x <&3; done";
    const std::string starts =
        "readlink /proc/self/ns/pid > \"$1/namespace\"; "
        "setsid sh -c \"$2\" sh \"$1\" & while [ ! -e \"$1/apart\" ]; do sleep 0.01; done; "
        "sh -c \"$4\" sh \"$1\" \"$3\" & exec 3<>\"$1/wait\"; while :; do read x <&3; done";
    const struct {
        const char* what;
        std::string program;
    } cases[] = {
        {"under a program that outlives the TERM", "trap : TERM; " + starts},
        {"under a program that ends at the TERM", starts},
    };
    const bool ownNamespace = pidNamespaceUsable();
    const fs::path testsNamespace = fs::read_symlink("/proc/self/ns/pid");
    // Side by side: each waits out the same grace.
    std::vector<Child> children;
    std::vector<fs::path> dirs;
    for (const auto& c : cases) {
        const fs::path dir = newCwd();
        for (const char* fifo : {"hold", "link", "wait", "between"})
            ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0) << std::strerror(errno);
        Launch l = launchOf({"-c", c.program, "sh", dir.string(), apart, command, between}, dir);
        l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_HOLD_VERDICT);
        l.env.push_back("RUNTIME_TEST_HOLD_VERDICT=" + (dir / "ready").string());
        l.ownPidNamespace = true;
        dirs.push_back(dir);
        children.push_back(launch(l, logs()));
    }
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Outcome o = finish(children[i], kEndsWithin);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
        EXPECT_EQ(readFile(dirs[i] / "terms"), "TERM\n") << "what the command got";
        EXPECT_TRUE(waitFor([&] { return fs::exists(dirs[i] / "survived"); }, kEndsWithin))
            << "the process apart did not outlive the command";
        if (ownNamespace)
            EXPECT_NE(readFile(dirs[i] / "namespace"), testsNamespace.string() + "\n")
                << "the run had no pid namespace of its own";
    }
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// Whether a FIFO this process reads, without waiting, still has a writer.
bool writerLeft(int fifo) {
    char c;
    return read(fifo, &c, 1) < 0 && errno == EAGAIN;
}

// Waits until every writer of a FIFO this process reads has closed it.
bool everyWriterGone(int fifo) {
    return waitFor(
        [&] {
            pollfd p{fifo, POLLIN, 0};
            return poll(&p, 1, 1000) > 0 && !writerLeft(fifo);
        },
        kEndsWithin);
}

// What the program started gets the grace after the program has ended, and
// is killed only after it. The program ends at the TERM; one command it
// started takes the TERM and finishes its close only once the test lets it,
// another is deaf to it. The runtime is held once it has looked at what is
// left, in the grace (RUNTIME_TEST_HOLD at "grace"): killed early, the
// closing command would never finish. Each command holds a FIFO's writing
// end, so that the test sees its end as that FIFO's last writer gone.
TEST_F(DamagedImage, WhatIsLeftGetsTheGraceAndIsKilledAfterIt) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    writeFile(image(), flipped(good_, offset_ + 200), fs::perms::owner_all);
    const fs::path dir = newCwd();
    for (const char* fifo : {"hold", "go", "closing", "deaf"})
        ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0) << std::strerror(errno);
    // The test's ends are open before the run, so that no open of the
    // commands waits.
    const int go = open((dir / "go").c_str(), O_RDWR | O_CLOEXEC);
    const int closing = open((dir / "closing").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int deaf = open((dir / "deaf").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_TRUE(go >= 0 && closing >= 0 && deaf >= 0) << std::strerror(errno);
    const std::string closes =
        "exec 3<>\"$1/hold\" 4>\"$1/closing\"; "
        "trap 'read x <\"$1/go\"; echo closed > \"$1/closed\"; exit 0' TERM; "
        ": > \"$1/closing.ready\"; while :; do read x <&3; done";
    const std::string ignores =
        "exec 3<>\"$1/hold\" 4>\"$1/deaf\"; trap '' TERM; : > \"$1/deaf.ready\"; "
        "while :; do read x <&3; done";
    const std::string program =
        "sh -c \"$2\" sh \"$1\" & sh -c \"$3\" sh \"$1\" & "
        "while [ ! -e \"$1/closing.ready\" ] || [ ! -e \"$1/deaf.ready\" ]; do sleep 0.01; done; "
        ": > \"$1/ready\"; wait";
    const std::string hold = (work() / "hold").string();
    Launch l = launchOf({"-c", program, "sh", dir.string(), closes, ignores}, dir);
    l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_HOLD_VERDICT + ":" +
                    RUNTIME_TEST_HOLD);
    l.env.push_back("RUNTIME_TEST_HOLD_VERDICT=" + (dir / "ready").string());
    l.env.push_back("RUNTIME_TEST_HOLD=" + hold);
    l.env.push_back("RUNTIME_TEST_HOLD_AT=grace");
    l.ownPidNamespace = true;
    writeFile(hold + ".arm", "", fs::perms::owner_all);
    Child child = launch(l, logs());
    EXPECT_TRUE(
        waitFor([&] { return fs::exists(hold + ".held") || lastLaunchEnded(); }, kEndsWithin) &&
        fs::exists(hold + ".held"))
        << "the runtime never waited in the grace";
    EXPECT_TRUE(writerLeft(deaf)) << "the deaf command was killed within the grace";
    EXPECT_TRUE(writerLeft(closing)) << "the closing command was killed within the grace";
    EXPECT_EQ(write(go, "go\n", 3), 3) << std::strerror(errno);
    EXPECT_TRUE(everyWriterGone(closing)) << "the closing command never ended";
    EXPECT_EQ(readFile(dir / "closed"), "closed\n") << "the close did not finish";
    writeFile(hold + ".go", "", fs::perms::owner_all);
    Outcome o = finish(child, kEndsWithin);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
    EXPECT_TRUE(everyWriterGone(deaf)) << "the deaf command outlived the run";
    for (const int fd : {go, closing, deaf}) close(fd);
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// What is left once the grace is over is killed at every look, until none
// of it is left: a process can start another in the moment between the
// look that found it and its kill, which the next look finds. Here a chain
// of processes deaf to TERM, each of which starts the next just before the
// runtime kills it (RUNTIME_TEST_BEFORE_KILL, without pidfds, so that the
// kill goes through kill()): one look kills the first two, whose last
// child it never saw. The program itself ends at the TERM, so that the
// chain is left to the grace. Once the run has ended, every process of the
// chain has: the runtime ends only when it has found none left.
TEST_F(DamagedImage, WhatIsLeftIsKilledAtEveryLookAfterTheGrace) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    constexpr int kChain = 3;
    writeFile(image(), flipped(good_, offset_ + 200), fs::perms::owner_all);
    const fs::path dir = newCwd();
    // Each process of the chain tells its pid in "chain" and makes the file
    // named by it; asked, it starts the next (up to kChain), waits until
    // that one has done the same, and answers.
    const std::string chain = R"py(
import os, signal, sys
d, last = sys.argv[1], int(sys.argv[2])
place = 1
def join():
    pid = os.getpid()
    with open(d + "/chain", "a") as f:
        f.write("%d\n" % pid)
    open("%s/%d" % (d, pid), "w").close()
def asked(*_):
    global place
    me = os.getpid()
    if place < last:
        r, w = os.pipe()
        if os.fork() == 0:
            os.close(r)
            place += 1
            join()
            os.close(w)
            return
        os.close(w)
        os.read(r, 1)
        os.close(r)
    open("%s/%d.answered" % (d, me), "w").close()
signal.signal(signal.SIGTERM, signal.SIG_IGN)
signal.signal(signal.SIGUSR1, asked)
join()
open(d + "/ready", "w").close()
while True:
    signal.pause()
)py";
    Launch l = launchOf({"-c", "python3 -c \"$2\" \"$1\" \"$3\" & wait", "sh", dir.string(), chain,
                         std::to_string(kChain)},
                        dir);
    l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_HOLD_VERDICT + ":" +
                    RUNTIME_TEST_HOLD);
    l.env.push_back("RUNTIME_TEST_HOLD_VERDICT=" + (dir / "ready").string());
    l.env.push_back("RUNTIME_TEST_BEFORE_KILL=" + dir.string());
    l.withoutPidfdOpen = true;
    Outcome o = run(l, kEndsWithin);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
    const std::vector<std::string> pids = linesOf(readFile(dir / "chain"));
    EXPECT_EQ(pids.size(), static_cast<size_t>(kChain)) << "the chain was not started whole";
    for (const auto& pid : pids)
        EXPECT_TRUE(processEnded(std::stoi(pid))) << "process " << pid << " outlived the run";
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// The times, by the monotonic clock, a file of the program's holds, one a
// line (a last line cut off by a kill is passed over).
std::vector<double> timesIn(const fs::path& file) {
    std::vector<double> times;
    const std::string text = readFile(file);
    for (const auto& line : linesOf(text.substr(0, text.rfind('\n') + 1)))
        times.push_back(std::stod(line));
    return times;
}

// The grace a damaged image gives the program counts from the TERM the
// damage sent, whatever comes after it. A SIGTERM to the runtime alone
// then is handed on and bounds the program a grace of its own, from that
// TERM, and the server of the mount is looked at a bound after it (5 s):
// neither shortens the damage's grace. The program takes every TERM and
// runs on, telling each TERM and, every 50 ms, that it still runs, by its
// own clock; it is killed once the damage's grace is over (10 s after its
// TERM), not at the server's look (5 s after the second TERM, which the
// test sends as soon as the program has told the first).
TEST_F(DamagedImage, LaterTermLeavesTheDamagesGraceWhole) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    writeFile(image(), flipped(good_, offset_ + 200), fs::perms::owner_all);
    const fs::path dir = newCwd();
    const std::string program = R"py(
import os, signal, sys, time
d = sys.argv[1]
def term(*_):
    with open(d + "/terms", "a") as f:
        f.write("%.3f\n" % time.monotonic())
signal.signal(signal.SIGTERM, term)
open(d + "/ready", "w").close()
while True:
    with open(d + "/runs", "a") as f:
        f.write("%.3f\n" % time.monotonic())
    time.sleep(0.05)
)py";
    Launch l = launchOf({"-c", "exec python3 -c \"$2\" \"$1\"", "sh", dir.string(), program}, dir);
    l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_HOLD_VERDICT);
    l.env.push_back("RUNTIME_TEST_HOLD_VERDICT=" + (dir / "ready").string());
    Child child = launch(l, logs());
    EXPECT_TRUE(
        waitFor([&] { return !timesIn(dir / "terms").empty() || lastLaunchEnded(); }, kEndsWithin))
        << "the damage's TERM never came";
    kill(child.pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return timesIn(dir / "terms").size() >= 2 || lastLaunchEnded(); },
                        kEndsWithin))
        << "the second TERM was not handed on";
    Outcome o = finish(child, kEndsWithin);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
    const std::vector<double> terms = timesIn(dir / "terms"), runs = timesIn(dir / "runs");
    ASSERT_EQ(terms.size(), 2u) << readFile(dir / "terms");
    ASSERT_FALSE(runs.empty());
    // Killed at 10 s, less the moments the TERM and the last line took to
    // come; a kill at the look 5 s after the second TERM would leave the
    // program about 5 s.
    EXPECT_GE(runs.back() - terms[0], 8.0)
        << "killed " << runs.back() - terms[0] << " s after the damage's TERM, "
        << runs.back() - terms[1] << " s after the second";
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// A stopped process acts on no signal but SIGKILL until it is continued: the
// damaged image's TERM comes with a SIGCONT, so that a program, or a command
// it started, that was stopped when the damage was found closes on the TERM
// instead of being killed after the grace. Each stops itself, and the
// check's verdict waits until it is stopped.
TEST_F(DamagedImage, StoppedProcessClosesOnTheEnd) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    writeFile(image(), flipped(good_, offset_ + 200), fs::perms::owner_all);
    const std::string stops =
        "trap 'echo closed > \"$1/closed\"; exit 7' TERM; kill -STOP $$; wait";
    // Once process $c shows as stopped.
    const std::string readyOnceStopped =
        "(while [ \"$(cut -d' ' -f3 /proc/$c/stat)\" != T ]; do sleep 0.01; done; "
        ": > \"$1/ready\") & ";
    const struct {
        const char* what;
        std::string program;
    } cases[] = {
        {"the program", "c=$$; " + readyOnceStopped + stops},
        {"a command the program started",
         "sh -c \"$2\" sh \"$1\" & c=$!; " + readyOnceStopped + "wait"},
    };
    // Side by side: a run that fails waits out the grace.
    std::vector<Child> children;
    std::vector<fs::path> dirs;
    for (const auto& c : cases) {
        const fs::path dir = newCwd();
        Launch l = launchOf({"-c", c.program, "sh", dir.string(), stops}, dir);
        l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_HOLD_VERDICT);
        l.env.push_back("RUNTIME_TEST_HOLD_VERDICT=" + (dir / "ready").string());
        l.ownPidNamespace = true;
        dirs.push_back(dir);
        children.push_back(launch(l, logs()));
    }
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Outcome o = finish(children[i], kEndsWithin);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
        EXPECT_EQ(readFile(dirs[i] / "closed"), "closed\n") << "killed instead of closing";
    }
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// Where /proc cannot be read, the runtime cannot tell what the program
// started: a damaged image found while mounted then says so in one line
// beside the damage, and still ends the program.
TEST_F(DamagedImage, UnreadableProcIsSaid) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    writeFile(image(), flipped(good_, offset_ + 200), fs::perms::owner_all);
    Launch l = launchOf(kRunsAWhile, newCwd());
    l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_NO_PROC);
    Outcome o = run(l, kEndsWithin);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(linesOf(o.err),
                ElementsAre(HasSubstr("cannot read the processes in /proc"), HasSubstr(kDamaged)))
        << o.err;
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// Where the watch that checks a mounted image beside its program cannot be
// set up (here the runtime gets no descriptor for it), nothing would check
// the image's files: the runtime says so in one line and checks the whole
// image before the program starts. A sound image runs; one damaged in a
// file's data is refused before the program reads a byte.
TEST_F(DamagedImage, WithoutAWatchTheWholeImageIsCheckedBeforeTheProgram) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    const std::string says = "cannot check the image while the program runs (" +
                             std::string(std::strerror(EMFILE)) +
                             "), so all of it is checked before it starts";
    const struct {
        const char* what;
        std::string file;
        int status;
        std::string out;
        std::vector<::testing::Matcher<std::string>> err;
    } cases[] = {
        {"sound", good_, 0, std::string(kData) + "\n", {HasSubstr(says)}},
        {"a data byte flipped",
         flipped(good_, offset_ + 200),
         1,
         "",
         {HasSubstr(says), HasSubstr(kDamaged)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file in the image's place: the last run's processes may hold
        // the file they ran for a moment after they have been reaped, and
        // a write over it would fail (text file busy).
        const fs::path next = work() / "next.AppImage";
        writeFile(next, c.file, fs::perms::owner_all);
        fs::rename(next, image());
        Launch l = launchOf({"-c", "cat \"$APPDIR/usr/share/data.txt\""}, newCwd());
        l.env.push_back(std::string("LD_PRELOAD=") + RUNTIME_TEST_NO_EVENTFD);
        Outcome o = run(l, kEndsWithin);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAreArray(c.err)) << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_THAT(fuseMountsUnder(work()), IsEmpty());
        EXPECT_TRUE(fs::is_empty(tmp())) << "left in the temporary folder";
    }
}

// Every byte the squashfs reader reads before any file, the superblock and
// the tables after the data, is covered by the check made before mounting:
// a flip anywhere there is refused before the program starts. A small image
// without padding keeps the runs few.
TEST_F(DamagedImage, EveryByteOfTheSuperblockAndTablesIsCheckedBeforeMounting) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    const fs::path small = work() / "small";
    fs::create_directory(small);
    fs::create_symlink("/bin/sh", small / "AppRun");
    writeFile(small / "data.txt", kData, fs::perms::owner_read | fs::perms::others_read);
    ASSERT_EQ(makeAppImage(small, image(), {"-comp", "zstd", "-nopad"}), 0);
    Outcome digested = runTool(APPIMAGE_DIGEST, {"appimage-digest", image()});
    ASSERT_EQ(digested.status, 0) << digested.err;
    const std::string good = readFile(image());
    std::uint64_t tables = good.size() - offset_;
    // The lowest start the superblock gives a table (absent ones are all ones).
    for (std::uint64_t field = 48; field <= 88; field += 8) {
        const std::uint64_t at = le64At(good, offset_ + field);
        if (at != ~std::uint64_t{0} && at < tables) tables = at;
    }
    std::vector<std::uint64_t> places;
    for (std::uint64_t at = 0; at < 96; ++at) places.push_back(offset_ + at);
    for (std::uint64_t at = offset_ + tables; at < good.size(); ++at) places.push_back(at);
    for (const std::uint64_t at : places) {
        SCOPED_TRACE("byte " + std::to_string(at - offset_) + " of the image");
        writeFile(image(), flipped(good, at), fs::perms::owner_all);
        Outcome o = run(launchOf({"-c", "echo ran"}, newCwd()), kEndsWithin);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(kDamaged))) << o.err;
        EXPECT_EQ(o.out, "") << "the program ran";
        EXPECT_TRUE(fs::is_empty(tmp())) << "left in the temporary folder";
        if (HasFailure()) return;
    }
}

// An extraction that comes to nothing leaves ./squashfs-root as it found it:
// absent, or with what it held before.
TEST_F(DamagedImage, FailedExtractionTakesOutWhatItWrote) {
    if (!noPrivateMounts_.empty()) GTEST_SKIP() << noPrivateMounts_;
    const struct {
        const char* what;
        bool fullDisk;  // the folder has room for the small files only
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"a pattern that matches nothing",
         false,
         {"--appimage-extract", "no/such/*"},
         "nothing in the image matches no/such/*"},
        {"a full disk", true, {"--appimage-extract"}, "No space left on device"},
        {"a full disk, with a pattern",
         true,
         {"--appimage-extract", "usr/lib/*"},
         "No space left on device"},
    };
    for (const auto& c : cases) {
        for (bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (earlier ? ", over an earlier ./squashfs-root" : ""));
            fs::path cwd = newCwd();
            if (c.fullDisk) {
                ASSERT_EQ(mount("tmpfs", cwd.c_str(), "tmpfs", 0, "size=160k"), 0);
                mounts_.push_back(cwd);
            }
            Tree before;
            if (earlier) {
                fs::create_directories(cwd / "squashfs-root/usr/lib");
                writeFile(cwd / "squashfs-root/keep.txt", "mine", fs::perms::owner_all);
                writeFile(cwd / "squashfs-root/usr/lib/old.txt", "older", fs::perms::owner_all);
                before = readTree(cwd);
            }
            Outcome o = run(launchOf(c.args, cwd));
            EXPECT_EQ(o.status, 1);
            EXPECT_THAT(linesOf(o.err), ElementsAre(HasSubstr(c.says)));
            Tree after = readTree(cwd);
            std::vector<std::string> paths, want;
            for (const auto& [path, entry] : after) paths.push_back(path);
            for (const auto& [path, entry] : before) want.push_back(path);
            EXPECT_EQ(paths, want);
            for (const auto& [path, entry] : before)
                if (entry.type == 'f') EXPECT_EQ(after[path].content, entry.content) << path;
        }
    }
}

// The published XXH64 values, fed whole and in pieces that cut its 32-byte
// stripes anywhere.
TEST(Xxh64, PublishedValuesWhateverThePieces) {
    const struct {
        std::string input;
        std::uint64_t seed, hash;
    } cases[] = {
        {"", 0, 0xef46db3751d8e999},
        {"a", 0, 0xd24ec4f1a98c6e5b},
        {"abc", 0, 0x44bc2cf5ad770999},
        {"message digest", 0, 0x066ed728fceeb3be},
        {"abcdefghijklmnopqrstuvwxyz", 0, 0xcfe1f278fa89835c},
        {"The quick brown fox jumps over the lazy dog", 0, 0x0b242d361fda71bc},
        {"The quick brown fox jumps over the lazy dog", 1, 0xdf5091b6dad2c6db},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         0, 0xe04a477f19ee145d},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{5}, size_t{31}, size_t{33}, c.input.size() + 1}) {
            SCOPED_TRACE("\"" + c.input + "\" in pieces of " + std::to_string(piece));
            xxh64 h;
            xxh64_begin(&h, c.seed);
            for (size_t at = 0; at < c.input.size(); at += piece)
                xxh64_add(&h, c.input.data() + at, std::min(piece, c.input.size() - at));
            EXPECT_EQ(xxh64_end(&h), c.hash);
        }
    }
}

}  // namespace
