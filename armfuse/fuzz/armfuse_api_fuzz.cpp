// Drives one ArmfuseApi facade with a call sequence read from the input:
// raw and scripted tracker frames with patched floats, glove and hand frames,
// mode switches and resets. Every packet must keep its header, length and CRC.
// Tracker frames are what reach the arm solver, whose assembly dominates an
// input's run time: past a per-input budget they are read but not passed on,
// so a short run still covers thousands of call sequences.

#include "../tests/tracker_script.h"

#include <qvx/mocap/armfuse_api.h>
#include <zelora_magsensor/crc32.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    // Fills `out` from the input, zeros once the input runs out.
    void fill(void* out, std::size_t n) {
        const std::size_t take = std::min(n, size_ - std::min(pos_, size_));
        std::memcpy(out, data_ + pos_, take);
        std::memset(static_cast<std::uint8_t*>(out) + take, 0, n - take);
        pos_ += take;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void check(qvx::mocap::ArmfuseApi& api) {
    const qvx::protocol::MotionFramePacket p = api.get_motion_frame();
    const auto* b = reinterpret_cast<const std::uint8_t*>(&p);
    if (p.magic != 0x55AA || p.type != 0 || p.length != 1850 || p.crc != zelora_magsensor::crc32(b, 1856, 1)) {
        __builtin_trap();
    }
    int left = 0, right = 0;
    const bool both = api.get_wrist_tracker_indices(left, right);
    if (left < -1 || left > 5 || right < -1 || right > 5 || both != (left >= 0 && right >= 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Enough for wrist identification, a first assembly and a run of tracking
    // steps with resets and mode switches in between.
    constexpr int kTrackerFrameBudget = 32;
    Input in(data, size);
    qvx::mocap::ArmfuseApi api;
    const armfuse_test::TrackerScript script{1 + in.byte() % 5, 1 + in.byte() % 5};
    std::uint32_t t = 0;
    int trackerFrames = 0;
    const auto setTrackerPose = [&](const qvx::protocol::TrackerPayload& frame) {
        if (trackerFrames++ < kTrackerFrameBudget) api.set_tracker_pose(frame);
    };
    for (int op = 0; op < 256 && !in.empty(); ++op) {
        const int code = in.byte() % 9;
        switch (code) {
        case 0: {
            qvx::protocol::TrackerPayload frame;
            in.fill(&frame, sizeof frame);
            setTrackerPose(frame);
            break;
        }
        case 1: {
            // A plausible frame so identification and fusion run, with a few floats replaced.
            qvx::protocol::TrackerPayload frame = script.frame(t += in.byte() % 16, in.byte());
            for (int n = in.byte() % 4; n > 0; --n) {
                float* floats = &frame.entries[0].position[0];
                const std::size_t index = (std::size_t(in.byte()) << 8 | in.byte()) % (30 * 19);
                in.fill(&floats[index], sizeof(float));
            }
            setTrackerPose(frame);
            break;
        }
        case 2:
        case 3: {
            qvx::protocol::Glove2DataPayload glove;
            in.fill(&glove, sizeof glove);
            (code == 2 ? api.set_left_glove_orientation(glove) : api.set_right_glove_orientation(glove));
            break;
        }
        case 4:
        case 5: {
            qvx::protocol::ZeloraPayload hand;
            in.fill(&hand, sizeof hand);
            (code == 4 ? api.set_left_zelora_frame(hand) : api.set_right_zelora_frame(hand));
            break;
        }
        case 6:
            api.set_hmd_in_head(in.byte() & 1);
            break;
        case 7:
            if (in.byte() % 8 == 0) api.reset();
            break;
        default:
            break;
        }
        check(api);
    }
    return 0;
}
