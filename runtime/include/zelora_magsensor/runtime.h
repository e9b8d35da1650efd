#pragma once

#include <zelora_magsensor/output_record.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelora_magsensor {

// Which criteria take part in the magnetic-interference decision. Bytes 0..4
// are evaluated by the channel trackers, 5 and 6 by the runtime itself.
struct MagInterfOptions {
    bool imuAttitudeMismatch = true;
    bool staticResidual = true;
    bool sustainedResidual = true;
    bool positionJump = true;
    bool solveFailure = true;
    bool vqfAttitudeMismatch = true;
    bool motorSpike = true;
};

// The pose runtime of one glove: fed every serial read on the thread that
// owns it, it returns one output record per emitted glove frame. Starts no
// threads and takes no locks.
class Runtime {
public:
    struct Impl;

    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // paramPaths: one joint bundle, or the transmitter file followed by the
    // receiver files in channel order. hand 1 is the right glove.
    bool initialize(const std::vector<std::string>& paramPaths, std::int32_t hand,
                    std::vector<std::string>* info, std::vector<std::string>* errors,
                    double sampleRateHz);
    bool setMlpModelDirectory(const std::string& directory, std::vector<std::string>* info,
                              std::vector<std::string>* errors);
    // Number of records appended to out (which is emptied first).
    std::int32_t processBytes(const std::uint8_t* data, std::size_t length,
                              std::vector<FrameOutput>* out);

    void setEnableZupt(bool on);
    void setEnablePureMag(bool on);
    void setMagInterfOptions(const MagInterfOptions& options);

    bool startFingertipCalibration();
    std::int32_t fingertipCalibrationState() const;  // 0 idle, 1 collecting, 2 done, 3 failed
    std::string fingertipCalibrationText() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Appends one line to standard error and to "zelora_runtime.log" in the
// working directory (opened and closed per line; an unopenable file is skipped).
void writeRuntimeLogLine(const std::string& line);

}  // namespace zelora_magsensor
