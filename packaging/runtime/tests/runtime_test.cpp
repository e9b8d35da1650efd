// The AppImage runtime run as a user runs it: an AppImage made here from a
// small AppDir (mksquashfs, zstd) with the runtime in front, started mounted,
// extracted and with bad input, and checked for what it leaves behind.
#include "runtime_test_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

using namespace rttest;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace runtime_test {
namespace {

// Prints what the runtime gave it, then does what RUNTIME_TEST_MODE says.
// "ready" tells the test the program runs (and its traps are set) by writing
// the shell's pid where RUNTIME_TEST_READY says, in one rename. The traps'
// shell waits in short sleeps of its own: a background child it would have
// to kill may not have reached its exec when the signal comes, and would
// take the kill for the shell's trap. "leave" starts two processes in
// sessions of their own and exits 0 once both run: one running the image's
// own usr/bin/sleep from the root folder, which tells its pid in
// RUNTIME_TEST_READY.exe, and one running the system's sleep in a folder
// beside the mount whose name begins with the mount's, "$APPDIR-x", which
// tells its pid in RUNTIME_TEST_READY.beside.
constexpr const char* kAppRun = R"sh(#!/bin/sh
printf 'APPIMAGE=%s\nAPPDIR=%s\nARGV0=%s\nOWD=%s\n' "$APPIMAGE" "$APPDIR" "$ARGV0" "$OWD"
printf 'MOUNT=%s\n' "$(awk -v d="$APPDIR" '$5 == d { for (i = 7; $i != "-"; ++i) ; print $(i + 1) }' /proc/self/mountinfo)"
for arg in "$@"; do printf 'ARG=[%s]\n' "$arg"; done
printf 'DATA=%s\n' "$(cat "$APPDIR/usr/share/data.txt")"
ready() { echo $$ > "$RUNTIME_TEST_READY.part" && mv "$RUNTIME_TEST_READY.part" "$RUNTIME_TEST_READY"; }
case "$RUNTIME_TEST_MODE" in
crash) kill -SEGV $$ ;;
sleep) ready; exec sleep 600 ;;
trap)
    trap 'echo "GOT=TERM"; exit 42' TERM
    trap 'echo "GOT=INT"; exit 43' INT
    trap 'echo "GOT=HUP"; exit 44' HUP
    ready
    while :; do sleep 0.2; done ;;
leave)
    mkdir "$APPDIR-x"
    setsid sh -c 'cd / && echo $$ > "$1.part" && mv "$1.part" "$1" && exec "$APPDIR/usr/bin/sleep" 600' sh "$RUNTIME_TEST_READY.exe" < /dev/null > /dev/null 2>&1 &
    setsid sh -c 'cd "$APPDIR-x" && echo $$ > "$1.part" && mv "$1.part" "$1" && exec sleep 600' sh "$RUNTIME_TEST_READY.beside" < /dev/null > /dev/null 2>&1 &
    for left in "$RUNTIME_TEST_READY.exe" "$RUNTIME_TEST_READY.beside"; do
        while [ ! -e "$left" ]; do sleep 0.05; done
        while [ "$(cat "/proc/$(cat "$left")/comm")" != sleep ]; do sleep 0.05; done
    done
    exit 0 ;;
esac
exit 3
)sh";

constexpr const char* kData = "data from the image";

constexpr const char* kNoFuse = "FUSE cannot be used by this user here (/dev/fuse, fusermount3)";

// What AppRun printed: its variables and its arguments, in order.
struct Report {
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
};

Report reportOf(const std::string& out) {
    Report r;
    for (const auto& line : linesOf(out)) {
        if (line.rfind("ARG=[", 0) == 0 && line.back() == ']') {
            r.args.push_back(line.substr(5, line.size() - 6));
            continue;
        }
        auto eq = line.find('=');
        if (eq != std::string::npos) r.vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

std::string listing(const fs::path& dir) {
    std::string s;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) s += " " + e.path().filename().string();
    return s.empty() ? " (empty)" : s;
}

std::uint64_t readLe64(const fs::path& file, std::uint64_t at) {
    std::string bytes = readFile(file).substr(at, 8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    return v;
}

class RuntimeTest : public RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        makeAppDir();
        ASSERT_EQ(makeAppImage(appDir(), image(), {"-comp", "zstd"}), 0);
        offset_ = fs::file_size(APPIMAGE_RUNTIME);
    }

    void makeAppDir() {
        const auto exe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
        const auto readable = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
        fs::create_directories(appDir() / "usr/bin");
        fs::create_directories(appDir() / "usr/share");
        fs::create_directories(appDir() / "usr/lib/locked");
        writeFile(appDir() / "AppRun", kAppRun, exe);
        writeFile(appDir() / "usr/bin/tool", "#!/bin/sh\necho tool\n", exe);
        writeFile(appDir() / "usr/share/data.txt", std::string(kData) + "\n", readable);
        writeFile(appDir() / "usr/share/icon.png", "not really a picture", readable);
        writeFile(appDir() / "private.key", "for the owner only",
                  fs::perms::owner_read | fs::perms::owner_write);
        // Larger than a data block and than the runtime's copy buffer, and
        // not compressible: read back block by block.
        std::mt19937 random(7);
        std::string big(1536 * 1024 + 77, '\0');
        for (auto& c : big) c = static_cast<char>(random());
        writeFile(appDir() / "usr/lib/big.bin", big, readable);
        writeFile(appDir() / "usr/lib/locked/readme", "read only",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(appDir() / "usr/lib/locked", exe & ~fs::perms::owner_write);
        fs::create_symlink("usr/share/icon.png", appDir() / ".DirIcon");
    }

    Outcome runWith(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return run(launchOf(std::move(args), std::move(env)));
    }

    void expectNothingLeft() const {
        EXPECT_THAT(fuseMountsUnder(work()), IsEmpty());
        EXPECT_TRUE(fs::is_empty(tmp())) << "left in the temporary folder:" << listing(tmp());
    }

    void expectRanMounted(const Outcome& o) const {
        Report r = reportOf(o.out);
        EXPECT_EQ(r.vars["MOUNT"], "fuse.appimage") << o.out << o.err;
        EXPECT_THAT(r.vars["APPDIR"], StartsWith(tmp().string() + "/"));
        EXPECT_EQ(r.vars["DATA"], kData);
    }

    void expectRanExtracted(const Outcome& o) const {
        Report r = reportOf(o.out);
        EXPECT_EQ(r.vars["MOUNT"], "") << o.out << o.err;
        EXPECT_THAT(r.vars["APPDIR"], StartsWith(tmp().string() + "/"));
        EXPECT_EQ(r.vars["DATA"], kData);
    }

    // A character device node for the FUSE device in a tmpfs that allows
    // devices, with the given mode.
    fs::path fuseDeviceNode(mode_t mode) {
        fs::path dev = work() / "dev";
        if (!fs::exists(dev / "fuse")) {
            mountTmpfs(dev, 0, "mode=755");
            EXPECT_EQ(mknod((dev / "fuse").c_str(), S_IFCHR | 0600, makedev(10, 229)), 0)
                << std::strerror(errno);
        }
        chmod((dev / "fuse").c_str(), mode);
        return dev / "fuse";
    }

    std::uint64_t offset_ = 0;
};

class AppImageFile : public RuntimeTest {};
class AppImageExtract : public RuntimeTest {};
class AppImageMounted : public RuntimeTest {};
class AppImageExtracted : public RuntimeTest {};
class AppImageFallback : public RuntimeTest {};
class AppImageBadInput : public RuntimeTest {};
class AppImageFolders : public RuntimeTest {};

TEST_F(AppImageFile, HeaderIsA64BitElfMarkedType2) {
    for (const fs::path& file : {fs::path(APPIMAGE_RUNTIME), image()}) {
        std::string head = readFile(file).substr(0, 11);
        EXPECT_EQ(head.substr(0, 4),
                  "\x7f"
                  "ELF")
            << file;
        EXPECT_EQ(head[4], 2) << file << ": not 64-bit";
        EXPECT_EQ(head.substr(8, 3), std::string("AI\x02")) << file;
    }
}

TEST_F(AppImageFile, OffsetIsTheElfEndWhereUnsquashfsFindsTheImage) {
    EXPECT_EQ(elfEnd(APPIMAGE_RUNTIME), offset_);
    Outcome o = runWith({"--appimage-offset"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, std::to_string(offset_) + "\n");

    Outcome listed =
        runTool(UNSQUASHFS, {"unsquashfs", "-o", std::to_string(offset_), "-l", image()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const char* path :
         {"squashfs-root/AppRun", "squashfs-root/.DirIcon", "squashfs-root/usr/lib/locked/readme"})
        EXPECT_THAT(listed.out, HasSubstr(std::string(path) + "\n"));
}

TEST_F(AppImageFile, HelpAndVersion) {
    const struct {
        const char* option;
        const char* says;
    } cases[] = {{"--appimage-help", "--appimage-extract [PATTERN]"},
                 {"--appimage-version", "AppImage runtime"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Outcome o = runWith({c.option});
        EXPECT_EQ(o.status, 0);
        EXPECT_THAT(o.out, HasSubstr(c.says));
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(AppImageExtract, GivesTheAppDirFileForFile) {
    Outcome o = runWith({"--appimage-extract"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    Tree want = readTree(appDir());
    Tree got = readTree(work() / "squashfs-root");
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, entry] : want) {
        SCOPED_TRACE(path);
        ASSERT_EQ(got.count(path), 1u);
        EXPECT_EQ(got[path].type, entry.type);
        EXPECT_EQ(got[path].mode, entry.mode);
        EXPECT_TRUE(got[path].content == entry.content);
    }
    EXPECT_EQ(got["private.key"].mode, 0600u);
    EXPECT_EQ(got[".DirIcon"].content, "usr/share/icon.png");
    expectNothingLeft();
}

TEST_F(AppImageExtract, WithAPatternOnlyWhatMatches) {
    const struct {
        const char* pattern;
        std::vector<std::string> paths;  // what squashfs-root then holds
    } cases[] = {
        {"usr/bin/*", {"usr", "usr/bin", "usr/bin/tool"}},
        {".DirIcon", {".DirIcon"}},
        {"*.txt", {"usr", "usr/share", "usr/share/data.txt"}},
        {"usr/lib/locked*", {"usr", "usr/lib", "usr/lib/locked", "usr/lib/locked/readme"}},
    };
    Tree source = readTree(appDir());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        fs::path cwd = work() / ("cwd" + std::to_string(++n));
        fs::create_directory(cwd);
        Launch l = launchOf({"--appimage-extract", c.pattern});
        l.cwd = cwd;
        Outcome o = run(l);
        EXPECT_EQ(o.status, 0) << o.err;
        Tree got = readTree(cwd / "squashfs-root");
        std::vector<std::string> paths;
        for (const auto& [path, entry] : got) {
            paths.push_back(path);
            EXPECT_TRUE(entry == source[path]) << path;
        }
        EXPECT_THAT(paths, ElementsAreArray(c.paths));
    }

    Outcome none = runWith({"--appimage-extract", "no/such/*"});
    EXPECT_NE(none.status, 0);
    EXPECT_THAT(linesOf(none.err), ElementsAreArray({HasSubstr("nothing in the image matches")}));
}

TEST_F(AppImageMounted, ProgramSeesItsEnvironmentAndItsArgumentsUnchanged) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    // Started through a symbolic link from another folder, by a relative name.
    fs::path elsewhere = work() / "some folder";
    fs::create_directory(elsewhere);
    fs::create_symlink(image(), elsewhere / "link to app");
    const std::vector<std::string> args = {
        "plain",       "two words", "",  "'single'",           "\"double\"",
        "back\\slash", "$HOME",     "*", "--appimage-extract", "  "};
    Launch l = launchOf(args);
    l.exe = elsewhere / "link to app";
    l.argv[0] = "./link to app";
    l.cwd = elsewhere;
    Outcome o = run(l);
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_EQ(o.err, "");
    Report r = reportOf(o.out);
    EXPECT_EQ(r.vars["APPIMAGE"], fs::canonical(image()).string());
    EXPECT_EQ(r.vars["ARGV0"], "./link to app");
    EXPECT_EQ(r.vars["OWD"], fs::canonical(elsewhere).string());
    EXPECT_THAT(r.args, ElementsAreArray(args));
    expectRanMounted(o);
    expectNothingLeft();
}

TEST_F(AppImageMounted, ExitStatusComesBackAndNothingIsLeft) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        const char* what;
        const char* mode;
        bool killProgram;
        int status;
        std::vector<int> ignored;
    } cases[] = {
        {"the program exits", "", false, 3, {}},
        {"the program crashes", "crash", false, 128 + SIGSEGV, {}},
        {"the program is killed", "sleep", true, 128 + SIGKILL, {}},
        {"started with SIGCHLD ignored", "", false, 3, {SIGCHLD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf({}, {std::string("RUNTIME_TEST_MODE=") + c.mode});
        l.ignoredSignals = c.ignored;
        Child child = launch(l, logs());
        // Not a kill(-1) when the program never came: that is every process.
        if (c.killProgram)
            if (const pid_t program = waitUntilReady(); program > 0) kill(program, SIGKILL);
        Outcome o = finish(child);
        EXPECT_EQ(o.status, c.status) << o.err;
        expectRanMounted(o);
        expectNothingLeft();
    }
}

// Sent to the runtime, or to its whole process group as the terminal's
// Ctrl-C and hang-up are: the program gets the signal, the mount stays
// until the program has ended.
TEST_F(AppImageMounted, StopSignalsReachTheProgram) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    const struct {
        int signal;
        const char* name;
        int status;  // what the program's trap exits with
        bool toGroup;
    } cases[] = {{SIGTERM, "TERM", 42, false},
                 {SIGINT, "INT", 43, false},
                 {SIGHUP, "HUP", 44, false},
                 {SIGINT, "INT", 43, true},
                 {SIGHUP, "HUP", 44, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.toGroup ? " to the process group" : ""));
        Launch l = launchOf({}, {"RUNTIME_TEST_MODE=trap"});
        l.ownProcessGroup = true;
        Child child = launch(l, logs());
        waitUntilReady();
        kill(c.toGroup ? -child.pid : child.pid, c.signal);
        Outcome o = finish(child);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(reportOf(o.out).vars["GOT"], c.name);
        expectNothingLeft();
        EXPECT_TRUE(reapAll()) << "left running:" << childrenLeft();
    }
}

// What still uses the mount as the runtime ends is named, what only looks
// like it is not: a process running a program of the image, its folders and
// files elsewhere, is named in one line; one whose folder is beside the
// mount, under a name that begins with the mount's, is not.
TEST_F(AppImageMounted, ProcessRunningTheImagesProgramIsNamedOneBesideTheMountIsNot) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    fs::copy_file(fs::canonical("/bin/sleep"), appDir() / "usr/bin/sleep");
    ASSERT_EQ(makeAppImage(appDir(), image(), {"-comp", "zstd"}), 0);
    Launch l = launchOf({}, {"RUNTIME_TEST_MODE=leave"});
    // The server keeps what it holds for the running program's file until
    // the file's release, which a detached mount never sends: the leak
    // checker would count that.
    const char* asan = std::getenv("ASAN_OPTIONS");
    l.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    Outcome o = run(l);
    const pid_t exe = std::stoi(readFile(readyFile().string() + ".exe"));
    const pid_t beside = std::stoi(readFile(readyFile().string() + ".beside"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(linesOf(o.err),
                ElementsAre(AllOf(HasSubstr("process " + std::to_string(exe) + " (sleep)"),
                                  HasSubstr("still uses the mounted image"))))
        << o.err << "(the process beside the mount is " << beside << ")";
    for (const pid_t pid : {exe, beside}) {
        kill(pid, SIGKILL);
        EXPECT_TRUE(waitFor([&] { return processEnded(pid); }));
    }
    fs::remove(readyFile().string() + ".exe");
    fs::remove(readyFile().string() + ".beside");
    const std::string mount = reportOf(o.out).vars["APPDIR"];
    EXPECT_THAT(mount, StartsWith(tmp().string() + "/"));
    if (!mount.empty()) fs::remove(mount + "-x");
    expectNothingLeft();
}

TEST_F(AppImageMounted, MountOptionPrintsWhereAndHoldsUntilInterrupted) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    Child child = launch(launchOf({"--appimage-mount"}), logs());
    ASSERT_TRUE(waitFor(
        [&] { return readFile(child.out).find('\n') != std::string::npos || lastLaunchEnded(); }));
    fs::path point = linesOf(readFile(child.out)).at(0);
    EXPECT_THAT(point.string(), StartsWith(tmp().string() + "/"));
    EXPECT_THAT(fuseMountsUnder(work()), ElementsAreArray({point.string() + " (fuse.appimage)"}));
    EXPECT_EQ(readFile(point / "usr/share/data.txt"), std::string(kData) + "\n");
    kill(child.pid, SIGINT);
    Outcome o = finish(child);
    EXPECT_EQ(o.status, 0) << o.err;
    expectNothingLeft();
}

// Several programs reading at once are answered by several threads: every
// file read back whole, while the kernel keeps dropping what it cached so
// that each read reaches the runtime again. Files of one and of many
// blocks, and small ones packed together into shared fragment blocks, in
// compressible and incompressible variants.
TEST_F(AppImageMounted, ManyReadersAtOnceGetEveryFileWhole) {
    if (!fuseUsable()) GTEST_SKIP() << kNoFuse;
    constexpr int kFiles = 40, kReaders = 8, kRounds = 3;
    const fs::path tree = work() / "many";
    fs::create_directories(tree / "usr/lib");
    writeFile(tree / "AppRun", "#!/bin/sh\n", fs::perms::owner_all);
    std::vector<std::string> contents;
    std::mt19937 random(11);
    for (int i = 0; i < kFiles; ++i) {
        const std::size_t size = i % 4 == 0 ? 100 + 977 * i : 12345 + 52711 * i;
        std::string content(size, '\0');
        for (std::size_t k = 0; k < size; ++k)
            content[k] =
                i % 2 ? static_cast<char>(random()) : static_cast<char>('a' + (k * i) % 23);
        writeFile(tree / "usr/lib" / std::to_string(i), content,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        contents.push_back(std::move(content));
    }
    const fs::path many = work() / "many.AppImage";
    ASSERT_EQ(makeAppImage(tree, many, {"-comp", "zstd"}), 0);
    Launch l = launchOf({"--appimage-mount"});
    l.exe = many;
    l.argv[0] = many.string();
    Child child = launch(l, logs());
    ASSERT_TRUE(waitFor([&] { return readFile(child.out).find('\n') != std::string::npos; }));
    const fs::path point = linesOf(readFile(child.out)).at(0);

    std::vector<std::vector<std::string>> wrong(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 order(static_cast<unsigned>(r));
            std::vector<int> files(kFiles);
            for (int i = 0; i < kFiles; ++i) files[i] = i;
            for (int round = 0; round < kRounds; ++round) {
                std::shuffle(files.begin(), files.end(), order);
                for (int i : files) {
                    const fs::path file = point / "usr/lib" / std::to_string(i);
                    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                    std::string got;
                    if (fd >= 0) {
                        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                        char buf[64 * 1024];
                        ssize_t n;
                        while ((n = read(fd, buf, sizeof buf)) > 0)
                            got.append(buf, static_cast<std::size_t>(n));
                        close(fd);
                    }
                    if (got != contents[static_cast<std::size_t>(i)])
                        wrong[static_cast<std::size_t>(r)].push_back(file.filename().string());
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    for (int r = 0; r < kReaders; ++r)
        EXPECT_THAT(wrong[static_cast<std::size_t>(r)], IsEmpty()) << "reader " << r;
    kill(child.pid, SIGINT);
    Outcome o = finish(child);
    EXPECT_EQ(o.status, 0) << o.err;
    expectNothingLeft();
}

// The runtime killed outright: its keeper notices, takes the mount or the
// extracted copy away and ends, and so does the program.
TEST_F(AppImageMounted, KilledRuntimeLeavesNothingBehind) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool needsFuse;
    } cases[] = {{"mounted", {}, true}, {"extracted", {"--appimage-extract-and-run"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsFuse && !fuseUsable()) continue;
        Child child = launch(launchOf(c.args, {"RUNTIME_TEST_MODE=sleep"}), logs());
        waitUntilReady();
        EXPECT_FALSE(fs::is_empty(tmp()));
        kill(child.pid, SIGKILL);
        EXPECT_EQ(finish(child).status, 128 + SIGKILL);
        EXPECT_TRUE(waitFor([&] { return nothingLeft(); }));
        expectNothingLeft();
        EXPECT_TRUE(reapAll()) << "the keeper or the program outlived the runtime:"
                               << childrenLeft();
    }
}

// A user's mount goes through fusermount3, and so does its unmount.
TEST_F(AppImageMounted, AsAUserThroughFusermount3) {
    if (!noPrivateMounts_.empty()) GTEST_SKIP() << noPrivateMounts_;
    // A FUSE device node every user may open, as desktop systems have it.
    bindOver(fuseDeviceNode(0666), "/dev/fuse");
    const struct {
        const char* what;
        bool killRuntime;
    } cases[] = {{"the program exits", false}, {"the runtime is killed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l = launchOf({}, {c.killRuntime ? "RUNTIME_TEST_MODE=sleep" : "RUNTIME_TEST_MODE="});
        l.asNobody = true;
        Child child = launch(l, logs());
        if (c.killRuntime) {
            waitUntilReady();
            EXPECT_THAT(fuseMountsUnder(work()), testing::SizeIs(1));
            kill(child.pid, SIGKILL);
        }
        Outcome o = finish(child);
        EXPECT_EQ(o.status, c.killRuntime ? 128 + SIGKILL : 3) << o.err;
        if (!c.killRuntime) {
            EXPECT_EQ(o.err, "");
            expectRanMounted(o);
        }
        EXPECT_TRUE(waitFor([&] { return nothingLeft(); }));
        expectNothingLeft();
    }
}

TEST_F(AppImageExtracted, ChosenByOptionOrEnvironment) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {"option", {"--appimage-extract-and-run", "one", ""}, {}},
        {"environment", {"one", ""}, {"APPIMAGE_EXTRACT_AND_RUN=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = runWith(c.args, c.env);
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_THAT(reportOf(o.out).args, ElementsAreArray({"one", ""}));
        expectRanExtracted(o);
        expectNothingLeft();
    }
}

// Where FUSE cannot be used the runtime says so in one line and runs the
// program from an extracted copy.
TEST_F(AppImageFallback, WithoutUsableFuseTheProgramRunsExtracted) {
    if (!noPrivateMounts_.empty()) GTEST_SKIP() << noPrivateMounts_;
    const struct {
        const char* what;
        std::function<void()> setUp;
        bool asNobody;
        const char* says;
    } cases[] = {
        {"/dev/fuse is no FUSE device", [&] { bindOver("/dev/null", "/dev/fuse"); }, false,
         "cannot mount the image with FUSE"},
        {"no /dev/fuse",
         [&] {
             mountTmpfs("/dev", 0, "mode=755");
             mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
         },
         false, "there is no /dev/fuse"},
        {"a user without fusermount3",
         [&] {
             bindOver(fuseDeviceNode(0666), "/dev/fuse");
             bindOver("/dev/null", "/usr/bin/fusermount3");
         },
         true, "fusermount3"},
        {"a user who may not open /dev/fuse", [&] { bindOver(fuseDeviceNode(0600), "/dev/fuse"); },
         true, "cannot mount the image with FUSE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        if (HasFatalFailure()) return;
        Launch l = launchOf({"one"});
        l.asNobody = c.asNobody;
        Outcome o = run(l);
        undoMounts();
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_THAT(linesOf(o.err), ElementsAreArray({HasSubstr(c.says)}));
        EXPECT_THAT(reportOf(o.out).args, ElementsAreArray({"one"}));
        expectRanExtracted(o);
        expectNothingLeft();
    }
}

// Each bad file, in each way of starting: one line saying what is wrong, a
// failure status, nothing mounted, nothing in the temporary folder.
TEST_F(AppImageBadInput, OneLineAndNothingLeft) {
    const std::string good = readFile(image());
    const std::uint64_t bytesUsed = readLe64(image(), offset_ + Superblock::kBytesUsedAt);
    auto damaged = [&](std::uint64_t at, std::string bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    const struct {
        const char* what;
        std::string file;
        const char* says;
    } files[] = {
        {"cut off inside the image", good.substr(0, offset_ + bytesUsed / 2), "cut off"},
        {"cut off inside the superblock", good.substr(0, offset_ + 40), "cut off"},
        {"superblock magic damaged", damaged(offset_, "hsqX"), "superblock"},
        {"superblock compression damaged", damaged(offset_ + Superblock::kCompressionAt, "\x63"),
         "superblock is damaged"},
        {"compressed in a way the runtime does not read",
         damaged(offset_ + Superblock::kCompressionAt, "\x02"), "compressed with lzma"},
        {"superblock size damaged",
         damaged(offset_ + Superblock::kBytesUsedAt, std::string("\xff\xff\xff\xff", 4)),
         "cut off"},
        {"no image after the runtime", readFile(APPIMAGE_RUNTIME), "no squashfs image follows"},
    };
    const std::vector<std::vector<std::string>> starts = {
        {}, {"--appimage-extract-and-run"}, {"--appimage-extract"}, {"--appimage-mount"}};
    int n = 0;
    for (const auto& f : files) {
        writeFile(image(), f.file, fs::perms::owner_all);
        for (const auto& args : starts) {
            SCOPED_TRACE(std::string(f.what) + ", started with" +
                         (args.empty() ? std::string(" no option") : " " + args[0]));
            fs::path cwd = work() / ("cwd" + std::to_string(++n));
            fs::create_directory(cwd);
            Launch l = launchOf(args);
            l.cwd = cwd;
            Outcome o = run(l);
            EXPECT_NE(o.status, 0);
            EXPECT_THAT(linesOf(o.err), ElementsAreArray({HasSubstr(f.says)})) << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(fs::is_empty(cwd)) << listing(cwd);
            expectNothingLeft();
        }
    }

    writeFile(image(), good, fs::perms::owner_all);
    Outcome unknown = runWith({"--appimage-bogus", "x"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_THAT(linesOf(unknown.err),
                ElementsAreArray({HasSubstr("unknown option --appimage-bogus")}));
    EXPECT_EQ(unknown.out, "");
    expectNothingLeft();
}

// Folders the runtime cannot write to or run from. A mount of its own is
// unaffected by a noexec temporary folder, an extracted copy there could not
// run, so that is refused up front; with a read-only temporary folder there
// is nowhere for either, and a full one takes no whole copy. The AppImage's own folder only has to
// be readable, unless extraction into it is asked for; from a noexec mount the system refuses to
// start it at all.
TEST_F(AppImageFolders, NoexecAndReadOnly) {
    if (!noPrivateMounts_.empty()) GTEST_SKIP() << noPrivateMounts_;
    const fs::path place = work() / "place";
    const struct {
        const char* what;
        std::function<void()> setUp;
        std::vector<std::string> args;
        bool fromPlace;  // the AppImage started from, and in, that folder
        int status;
        const char* says;  // the one line on standard error, or nothing
        bool needsFuse;
    } cases[] = {
        {"noexec temporary folder, mounted",
         [&] { mountTmpfs(tmp(), MS_NOEXEC); },
         {},
         false,
         3,
         nullptr,
         true},
        {"noexec temporary folder, extracted",
         [&] { mountTmpfs(tmp(), MS_NOEXEC); },
         {"--appimage-extract-and-run"},
         false,
         1,
         "is mounted noexec",
         false},
        {"read-only temporary folder, mounted",
         [&] { mountTmpfs(tmp(), MS_RDONLY); },
         {},
         false,
         1,
         "cannot make a folder in the temporary folder",
         true},
        {"read-only temporary folder, extracted",
         [&] { mountTmpfs(tmp(), MS_RDONLY); },
         {"--appimage-extract-and-run"},
         false,
         1,
         "cannot make a folder in the temporary folder",
         false},
        {"full temporary folder, extracted",
         [&] { mountTmpfs(tmp(), 0, "mode=1777,size=1m"); },
         {"--appimage-extract-and-run"},
         false,
         1,
         "No space left on device",
         false},
        {"AppImage in a read-only folder",
         [&] {
             mountTmpfs(place, 0);
             fs::copy_file(image(), place / "app.AppImage");
             mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
         },
         {},
         true,
         3,
         nullptr,
         true},
        {"extracting into a read-only folder",
         [&] {
             mountTmpfs(place, 0);
             fs::copy_file(image(), place / "app.AppImage");
             mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
         },
         {"--appimage-extract"},
         true,
         1,
         "cannot make ./squashfs-root",
         false},
        {"AppImage on a noexec mount",
         [&] {
             mountTmpfs(place, 0);
             fs::copy_file(image(), place / "app.AppImage");
             mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_NOEXEC, nullptr);
         },
         {},
         true,
         126,
         "Permission denied",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsFuse && !fuseUsable()) continue;
        c.setUp();
        if (HasFatalFailure()) return;
        Launch l = launchOf(c.args);
        if (c.fromPlace) {
            l.exe = place / "app.AppImage";
            l.argv[0] = l.exe;
            l.cwd = place;
        }
        Outcome o = run(l);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.says) {
            EXPECT_THAT(linesOf(o.err), ElementsAreArray({HasSubstr(c.says)}));
        } else {
            EXPECT_EQ(o.err, "");
        }
        if (c.status == 3) expectRanMounted(o);
        expectNothingLeft();
        if (fs::exists(place)) {
            EXPECT_THAT(listing(place), ::testing::AnyOf(" app.AppImage", " (empty)"));
        }
        undoMounts();
    }
}

}  // namespace
}  // namespace runtime_test
