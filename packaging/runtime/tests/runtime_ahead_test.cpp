// The process that reads a mounted image's programs and libraries ahead of
// them, through the mount, so that the program finds them in the kernel's
// cache: it works for the program, and ends with it.
#include "runtime_test_support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

using namespace rttest;

namespace {

// Says it runs, then waits until the test creates RUNTIME_TEST_READY.go.
constexpr const char* kWaitsForGo = R"sh(#!/bin/sh
echo $$ > "$RUNTIME_TEST_READY.part" && mv "$RUNTIME_TEST_READY.part" "$RUNTIME_TEST_READY"
while [ ! -e "$RUNTIME_TEST_READY.go" ]; do sleep 0.05; done
)sh";

// A library of this many bytes, holes but for its ELF mark: a few blocks in
// the image, and seconds of reading through the mount.
constexpr std::uintmax_t kLibraryBytes = std::uintmax_t{2} << 30;

// The state letter /proc gives the process ('T' stopped), or '?' once it
// has gone.
char stateOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class ReadingAhead : public RuntimeFixture {};

// The program ends while the reader ahead is still at a large library. Held
// there by the test (stopped), the reader would never finish by itself: the
// keeper ends it rather than waiting for it, and the run ends with the
// program's status, saying nothing.
TEST_F(ReadingAhead, ReaderStillReadingEndsWithTheProgram) {
    if (!fuseUsable()) GTEST_SKIP() << "FUSE cannot be used here";
    const auto exe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec;
    writeFile(appDir() / "AppRun", kWaitsForGo, exe);
    fs::create_directories(appDir() / "usr/lib");
    const fs::path library = appDir() / "usr/lib/libbig.so";
    writeFile(library,
              "\x7f"
              "ELF",
              exe);
    fs::resize_file(library, kLibraryBytes);
    ASSERT_EQ(makeAppImage(appDir(), image(), {"-comp", "zstd"}), 0);

    Child child = launch(launchOf({}), logs());
    // The keeper is the runtime's child in a session of its own; the reader
    // ahead, the keeper's one child.
    pid_t reader = -1;
    EXPECT_TRUE(waitFor([&] {
        for (const auto& [keeper, session] : childrenOf(child.pid))
            if (session == keeper)
                for (const auto& [pid, readerSession] : childrenOf(keeper)) reader = pid;
        return reader > 0 || lastLaunchEnded();
    }));
    ASSERT_GT(reader, 0) << "no reader ahead:" << childrenLeftOf(child.pid);
    kill(reader, SIGSTOP);
    EXPECT_TRUE(waitFor([&] { return stateOf(reader) == 'T' || processEnded(reader); }));
    ASSERT_FALSE(processEnded(reader)) << "the reader ahead finished before the test stopped it";

    if (waitUntilReady() < 0) return;
    writeFile(readyFile().string() + ".go", "", fs::perms::owner_all);
    Outcome o = finish(child, std::chrono::seconds{60});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(processEnded(reader)) << "the reader ahead outlived the run";
    EXPECT_TRUE(nothingLeft());
}

}  // namespace
