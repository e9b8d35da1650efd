// A library with a thread-local block of its own, loaded with dlopen: each
// thread that touches it gets the block from malloc, as a GL driver's
// compiler library does.
#include <cstdint>

namespace {
struct Block {
    std::uintptr_t words[3];
};
thread_local Block block;
}  // namespace

extern "C" __attribute__((visibility("default"))) void* tlsBlockAddress() {
    return &block;
}
