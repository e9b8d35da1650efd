#pragma once

// Stand-in for the fingertip predictor, which is not built yet: it never
// loads a model, so disturbed fingers are held rather than predicted.

#include <string>

namespace zelora_magsensor {

class MlpPredictor {
public:
    void reset() { statusText_ = "MLP disabled"; }
    bool usable() const { return false; }
    const std::string& statusText() const { return statusText_; }

private:
    std::string statusText_ = "MLP disabled";
};

}  // namespace zelora_magsensor
