#pragma once

// A test still running long after every wait it makes should have given up
// is stuck where no wait bounds it. The test runner's time-out then kills it
// and shows only what the test printed before. This says, before that, where
// each of the program's threads and each of its child processes stands, so
// that a hang seen once on a loaded machine can be read afterwards.
//
// The report is read from /proc with plain system calls into fixed buffers:
// the stuck thread may hold a lock the allocator or stdio needs.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace qttestutil {

namespace hang_report_detail {

// The file's first line, its end of line taken off; empty if unreadable.
inline void readLine(const char* path, char* out, size_t size) {
    out[0] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    if (n <= 0) return;
    out[n] = '\0';
    if (char* end = std::strchr(out, '\n')) *end = '\0';
}

inline void say(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// "<name>: state <state>, waiting in <kernel wait>, system call <number>" for
// the task or process under `dir` (/proc/<pid> or /proc/<pid>/task/<tid>).
inline void sayWhere(const char* label, const char* dir) {
    char path[128];
    char comm[64];
    char stat[512];
    char wchan[128];
    char syscall[256];
    std::snprintf(path, sizeof(path), "%s/comm", dir);
    readLine(path, comm, sizeof(comm));
    std::snprintf(path, sizeof(path), "%s/stat", dir);
    readLine(path, stat, sizeof(stat));
    std::snprintf(path, sizeof(path), "%s/wchan", dir);
    readLine(path, wchan, sizeof(wchan));
    std::snprintf(path, sizeof(path), "%s/syscall", dir);
    readLine(path, syscall, sizeof(syscall));
    // Its number alone: the arguments are addresses no one reads afterwards.
    if (char* space = std::strchr(syscall, ' ')) *space = '\0';
    // The state follows the name's closing parenthesis.
    const char* close = std::strrchr(stat, ')');
    const char state = close != nullptr && close[1] == ' ' ? close[2] : '?';
    char line[700];
    std::snprintf(line, sizeof(line), "  %s %s: state %c, waiting in %s, system call %s\n", label,
                  comm, state, wchan[0] != '\0' ? wchan : "-", syscall[0] != '\0' ? syscall : "-");
    say(line);
}

inline void sayThreadsAndChildren(const char* test, long seconds) {
    char line[400];
    std::snprintf(line, sizeof(line),
                  "hang report: %s still running after %ld s; where its threads and child "
                  "processes stand:\n",
                  test, seconds);
    say(line);
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            char dir[64];
            char label[48];
            std::snprintf(dir, sizeof(dir), "/proc/self/task/%s", entry->d_name);
            std::snprintf(label, sizeof(label), "thread %s", entry->d_name);
            sayWhere(label, dir);
        }
        ::closedir(tasks);
    }
    const long self = static_cast<long>(::getpid());
    if (DIR* all = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(all)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            char dir[64];
            char path[80];
            char stat[512];
            std::snprintf(dir, sizeof(dir), "/proc/%s", entry->d_name);
            std::snprintf(path, sizeof(path), "%s/stat", dir);
            readLine(path, stat, sizeof(stat));
            const char* close = std::strrchr(stat, ')');
            long parent = 0;
            char state = 0;
            if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2 ||
                parent != self)
                continue;
            char label[48];
            std::snprintf(label, sizeof(label), "child %s", entry->d_name);
            sayWhere(label, dir);
        }
        ::closedir(all);
    }
}

}  // namespace hang_report_detail

// Installed once, after the test framework has been set up: reports a test
// that runs for longer than `limit`, once, and lets it go on to the runner's
// own time-out.
class HangReport : public ::testing::EmptyTestEventListener {
public:
    explicit HangReport(std::chrono::seconds limit) : limit_(limit), watchdog_([this] { watch(); }) {}
    ~HangReport() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        watchdog_.join();
    }
    HangReport(const HangReport&) = delete;
    HangReport& operator=(const HangReport&) = delete;

    void OnTestStart(const ::testing::TestInfo& info) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            test_ = std::string(info.test_suite_name()) + "." + info.name();
            deadline_ = std::chrono::steady_clock::now() + limit_;
            running_ = true;
        }
        changed_.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            if (!running_) {
                changed_.wait(lock);
                continue;
            }
            const auto deadline = deadline_;
            if (changed_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
            if (!running_ || ending_ || deadline != deadline_) continue;
            // Formatted ahead: the report itself allocates nothing.
            char test[256];
            std::snprintf(test, sizeof(test), "%s", test_.c_str());
            running_ = false;
            lock.unlock();
            hang_report_detail::sayThreadsAndChildren(test, static_cast<long>(limit_.count()));
            lock.lock();
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string test_;
    std::chrono::steady_clock::time_point deadline_;
    bool running_ = false;
    bool ending_ = false;
    std::thread watchdog_;
};

// Reports, as above, any test of this program that runs past `limit`.
inline void reportHangsAfter(std::chrono::seconds limit) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangReport(limit));
}

}  // namespace qttestutil
