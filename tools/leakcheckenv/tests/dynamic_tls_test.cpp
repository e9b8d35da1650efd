// The leak checker, run with the options the test programs get, keeps
// working when a thread alive at its check holds a dynamic thread-local block
// that malloc placed 16 bytes past a page start. The sanitizer runtime takes
// such a block for one with an old glibc's size header in front and reads
// the allocator's chunk header there as the block's bounds; its tracer then
// scans that made-up range and dies, after every test has passed.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <dlfcn.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::uintptr_t kPageBytes = 4096;
// What the runtime takes for the old header in front of a block.
constexpr std::uintptr_t kOldHeaderBytes = 16;
// The library's block: three words.
constexpr std::size_t kBlockBytes = 24;
// Chunks of the block's size taken before the next one is foretold to
// start on the offset; a size class holds one such chunk in a few hundred.
constexpr int kChunksPerAttempt = 8192;
constexpr int kAttempts = 16;

using BlockAddressFn = void* (*)();

// A thread that has its block placed on the offset if it can and then holds
// it until told to end.
class BlockHolder {
public:
    explicit BlockHolder(BlockAddressFn blockAddress)
        : thread_([this, blockAddress] { run(blockAddress); }) {}
    ~BlockHolder() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Whether the thread's block starts on the offset, once it has one.
    bool placed() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        return placed_;
    }

private:
    void run(BlockAddressFn blockAddress) {
        // A fresh thread's allocator cache hands out chunks of one size a
        // fixed step apart: once the step is seen, the next chunk is known.
        std::vector<void*> taken;
        taken.reserve(kChunksPerAttempt);
        for (int i = 0; i < kChunksPerAttempt; ++i) {
            taken.push_back(std::malloc(kBlockBytes));
            if (i == 0) continue;
            const auto last = reinterpret_cast<std::uintptr_t>(taken[i]);
            const auto step = last - reinterpret_cast<std::uintptr_t>(taken[i - 1]);
            if ((last + step) % kPageBytes == kOldHeaderBytes) break;
        }
        // The first touch of the block in this thread has malloc place it.
        const bool placed =
            reinterpret_cast<std::uintptr_t>(blockAddress()) % kPageBytes == kOldHeaderBytes;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            placed_ = placed;
            done_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return end_; });
        }
        for (void* p : taken) std::free(p);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool placed_ = false;
    bool done_ = false;
    bool end_ = false;
    std::thread thread_;
};

TEST(LeakCheckerTest, ScansAThreadWhoseDynamicTlsBlockStartsPastAPageStart) {
    void* library = ::dlopen(ZELORA_TLS_BLOCK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto blockAddress = reinterpret_cast<BlockAddressFn>(::dlsym(library, "tlsBlockAddress"));
    ASSERT_NE(blockAddress, nullptr);

    std::vector<std::unique_ptr<BlockHolder>> holders;
    bool placed = false;
    for (int attempt = 0; attempt < kAttempts && !placed; ++attempt) {
        holders.push_back(std::make_unique<BlockHolder>(blockAddress));
        placed = holders.back()->placed();
    }
    ASSERT_TRUE(placed) << "no thread's block could be placed on the offset";

    // A failure of the checker itself ends the process here.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    holders.clear();
}

}  // namespace
