// Cost of a walk of the program's tree as a damaged image ends it: the
// runtime walks /proc again at every end of a process of the tree during
// its grace, so a program that started thousands (a build, a test farm) must
// not make each walk cost seconds. The table is a stand-in for /proc in a
// temporary folder: one chain below the program, as deep as the table is
// large, and as many processes again of the session outside it. The read of
// the folder is timed with the walk, as the runtime pays for both.
#include "tree.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tree_bench {
namespace {

namespace fs = std::filesystem;

constexpr pid_t kRuntime = 100, kSession = 50, kWitness = 300, kKeeper = 200;

class FakeProc {
public:
    explicit FakeProc(int chain) {
        std::string pattern = (fs::temp_directory_path() / "tree_bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        folder_ = pattern;
        root_ = (folder_ / "proc").string();
        pid_t pid = 1000;
        for (int i = 0; i < chain; ++i, ++pid) add(pid, i == 0 ? kRuntime : pid - 1);
        for (int i = 0; i < chain; ++i, ++pid) add(pid, i == 0 ? kSession : pid - 1);
    }
    ~FakeProc() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    program_tree tree() const {
        program_tree t{};
        t.proc = root_.c_str();
        t.self = kRuntime;
        t.program = -1;
        t.witness = kWitness;
        t.keeper = kKeeper;
        t.session = kSession;
        t.send = [](const program_tree*, const process*, int) { return 0; };
        return t;
    }

private:
    void add(pid_t pid, pid_t ppid) const {
        const fs::path dir = fs::path(root_) / std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream(dir / "stat") << pid << " (p) S " << ppid << " " << pid << " " << kSession
                                    << " 0 -1 4194304 10 0 0 0 3 1 0 0 20 0 1 0 1 1000 100\n";
    }

    fs::path folder_;
    std::string root_;
};

void BM_TreeWalk(benchmark::State& state) {
    const int chain = static_cast<int>(state.range(0));
    const FakeProc proc(chain);
    const program_tree t = proc.tree();
    for (auto _ : state) {
        const int found = tree_signal(&t, 0);
        if (found != chain) state.SkipWithError("the walk missed processes of the tree");
        benchmark::DoNotOptimize(found);
    }
    state.counters["processes"] = 2.0 * chain;
}
BENCHMARK(BM_TreeWalk)->Arg(256)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tree_bench
