// Fits the arm pose prior's Gaussian mixture and writes it as the C++ table
// the body library compiles in (armfuse/src/arm_pose_prior_table.cpp).
//
// Deterministic: a fixed-seed generator samples left-arm poses inside the
// model's joint ranges (and a plausible shoulder range), the library's own
// model and feature code turn them into features, and EM fits the 24
// components with the mixture weights held at their fixed values. Component
// 0 keeps the six upper-arm means it is anchored at, and its precision is
// finally scaled to the anchored diagonal. Every precision is checked
// positive definite.
//
//   armprior_gen [output.cpp]      (standard output without an argument)

#include "arm_model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using qvx::velunt::kArmFeatureCount;
using qvx::velunt::kArmPriorComponents;
constexpr int kDims = kArmFeatureCount;
constexpr int kComps = kArmPriorComponents;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

constexpr int kSamples = 6000;
constexpr int kIterations = 40;
// Added to every covariance: the features of one arm lie on a 5-dimensional
// surface in 12 dimensions, so without it the covariances are singular.
// 0.01 keeps the spread across the surface near the arm's own scatter.
constexpr double kCovarianceFloor = 0.01;
constexpr std::uint64_t kSeed = 0x5eed0a4e12a17ULL;

const double kLogWeights[kComps] = {
    -4.0338686897351685, -3.2873904326665127, -2.0207881646146646, -5.84752248521783,   -4.127574430971251,
    -2.661692679243142,  -4.261537799067003,  -3.7011044413144987, -5.019493222330187,  -4.032184463684761,
    -3.7013974967202152, -3.649327771242387,  -3.3911999591167756, -4.1506945163983175, -5.698445308582656,
    -5.962270360567384,  -4.641876486253064,  -4.692455760798371,  -4.176548126732271,  -0.9661665922401035,
    -3.532557026599914,  -2.9732046803707206, -3.6149895032054857, -3.4299726617616244};
// Component 0: its upper-arm means and its precision diagonal.
const double kMean0Prefix[6] = {0.2665404615793813, 0.6808646499792116,  -0.594613529953921,
                                -0.18503892734315128, 0.6602497070563716, 0.6719357977702758};
const double kPrecision0Diagonal[kDims] = {25.06, 65.79, 53.40, 55.47, 68.14, 71.58,
                                           64.31, 50.61, 50.05, 43.19, 69.83, 37.50};

// splitmix64: fixed output on every platform, unlike the standard distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * double(next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

using Vec = std::array<double, kDims>;
using Mat = std::array<double, kDims * kDims>;

// Lower Cholesky factor; false when the matrix is not positive definite.
bool cholesky(const Mat& a, Mat& l) {
    l.fill(0.0);
    for (int i = 0; i < kDims; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = a[i * kDims + j];
            for (int k = 0; k < j; ++k) s -= l[i * kDims + k] * l[j * kDims + k];
            if (i == j) {
                if (!(s > 0.0)) return false;
                l[i * kDims + i] = std::sqrt(s);
            } else {
                l[i * kDims + j] = s / l[j * kDims + j];
            }
        }
    }
    return true;
}

// Inverse of a positive definite matrix from its Cholesky factor, made exactly symmetric.
Mat inverseFromCholesky(const Mat& l) {
    Mat inv{};
    for (int c = 0; c < kDims; ++c) {
        Vec y{};
        for (int i = 0; i < kDims; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k) s -= l[i * kDims + k] * y[k];
            y[i] = s / l[i * kDims + i];
        }
        for (int i = kDims - 1; i >= 0; --i) {
            double s = y[i];
            for (int k = i + 1; k < kDims; ++k) s -= l[k * kDims + i] * inv[k * kDims + c];
            inv[i * kDims + c] = s / l[i * kDims + i];
        }
    }
    for (int i = 0; i < kDims; ++i)
        for (int j = 0; j < i; ++j) inv[i * kDims + j] = inv[j * kDims + i] = 0.5 * (inv[i * kDims + j] + inv[j * kDims + i]);
    return inv;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "armprior_gen: %s\n", what);
    std::exit(1);
}

std::vector<Vec> samplePoses() {
    qvx::velunt::ArmModel arms;
    arms.initialize(qvx::velunt::ArmModelSettings{}, [] {}, [](SimTK::Assembler&) {});
    const qvx::velunt::ArmSegments& left = arms.left;
    const simmodel::Coordinate& elbow = left.elbowFlexion->coordinate();
    const simmodel::Coordinate& forearm = left.forearmRotation->coordinate();
    Random random(kSeed);
    std::vector<Vec> samples;
    samples.reserve(kSamples);
    SimTK::State state = arms.state;
    while (int(samples.size()) < kSamples) {
        // Shoulder angles about X (lift above or below the side), Y (roll)
        // and Z (swing forward, negative, or back) from the arm held out sideways.
        const double lift = random.uniform(-95.0, 60.0) * kDeg;
        const double roll = random.uniform(-60.0, 60.0) * kDeg;
        const double swing = random.uniform(-110.0, 35.0) * kDeg;
        left.shoulder->coordinate(0).setValue(state, lift);
        left.shoulder->coordinate(1).setValue(state, roll);
        left.shoulder->coordinate(2).setValue(state, swing);
        elbow.setValue(state, random.uniform(elbow.rangeMin(), elbow.rangeMax()));
        forearm.setValue(state, random.uniform(forearm.rangeMin(), forearm.rangeMax()));
        arms.model->realizePosition(state);
        // Upper arms pointing well behind the body are not worn poses.
        const SimTK::Vec3 upperAxis = left.upperArm->transformInGround(state).R().y();
        if (upperAxis[0] < -0.5) continue;
        samples.push_back(qvx::velunt::armFeatures(1.0, *left.upperArm, *left.forearm, state).values);
    }
    return samples;
}

struct Mixture {
    std::array<Vec, kComps> means;
    std::array<Mat, kComps> covariances;
    std::array<Mat, kComps> precisions;
    std::array<double, kComps> logNormalisers;  // log of the Gaussian's normalising factor
};

void updateInverses(Mixture& m) {
    for (int j = 0; j < kComps; ++j) {
        Mat l;
        if (!cholesky(m.covariances[j], l)) fail("covariance not positive definite");
        m.precisions[j] = inverseFromCholesky(l);
        double logDet = 0.0;
        for (int i = 0; i < kDims; ++i) logDet += std::log(l[i * kDims + i]);
        m.logNormalisers[j] = -0.5 * kDims * std::log(2.0 * kPi) - logDet;
    }
}

// Weighted means and covariances from responsibilities r (sample-major).
void maximise(const std::vector<Vec>& x, const std::vector<double>& r, Mixture& m) {
    for (int j = 0; j < kComps; ++j) {
        double total = 0.0;
        Vec mean{};
        for (std::size_t n = 0; n < x.size(); ++n) {
            const double w = r[n * kComps + j];
            total += w;
            for (int i = 0; i < kDims; ++i) mean[i] += w * x[n][i];
        }
        if (total > 1e-9) {
            for (int i = 0; i < kDims; ++i) mean[i] /= total;
        } else {
            mean = m.means[j];  // an emptied component keeps its place
        }
        if (j == 0)
            for (int i = 0; i < 6; ++i) mean[i] = kMean0Prefix[i];
        Mat cov{};
        for (std::size_t n = 0; n < x.size() && total > 1e-9; ++n) {
            const double w = r[n * kComps + j] / total;
            if (w == 0.0) continue;
            Vec d;
            for (int i = 0; i < kDims; ++i) d[i] = x[n][i] - mean[i];
            for (int a = 0; a < kDims; ++a)
                for (int b = 0; b <= a; ++b) cov[a * kDims + b] += w * d[a] * d[b];
        }
        for (int a = 0; a < kDims; ++a) {
            cov[a * kDims + a] += kCovarianceFloor;
            for (int b = 0; b < a; ++b) cov[b * kDims + a] = cov[a * kDims + b];
        }
        m.means[j] = mean;
        m.covariances[j] = cov;
    }
    updateInverses(m);
}

void expectation(const std::vector<Vec>& x, const Mixture& m, std::vector<double>& r) {
    for (std::size_t n = 0; n < x.size(); ++n) {
        double* rn = &r[n * kComps];
        double best = -INFINITY;
        for (int j = 0; j < kComps; ++j) {
            Vec d;
            for (int i = 0; i < kDims; ++i) d[i] = x[n][i] - m.means[j][i];
            double quad = 0.0;
            for (int a = 0; a < kDims; ++a) {
                double row = 0.0;
                for (int b = 0; b < kDims; ++b) row += m.precisions[j][a * kDims + b] * d[b];
                quad += d[a] * row;
            }
            rn[j] = kLogWeights[j] + m.logNormalisers[j] - 0.5 * quad;
            if (rn[j] > best) best = rn[j];
        }
        double sum = 0.0;
        for (int j = 0; j < kComps; ++j) sum += rn[j] = std::exp(rn[j] - best);
        for (int j = 0; j < kComps; ++j) rn[j] /= sum;
    }
}

double squaredDistance(const Vec& a, const Vec& b, int dims) {
    double s = 0.0;
    for (int i = 0; i < dims; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

Mixture fit(const std::vector<Vec>& x) {
    Mixture m;
    // Seeds: component 0 at the sample nearest its anchored upper-arm means,
    // the others spread by squared-distance sampling (k-means++).
    Vec anchor{};
    for (int i = 0; i < 6; ++i) anchor[i] = kMean0Prefix[i];
    std::size_t nearest = 0;
    for (std::size_t n = 1; n < x.size(); ++n)
        if (squaredDistance(x[n], anchor, 6) < squaredDistance(x[nearest], anchor, 6)) nearest = n;
    m.means[0] = x[nearest];
    Random random(kSeed ^ 0xa5a5a5a5ULL);
    std::vector<double> closest(x.size(), INFINITY);
    for (int j = 1; j < kComps; ++j) {
        double total = 0.0;
        for (std::size_t n = 0; n < x.size(); ++n) {
            closest[n] = std::fmin(closest[n], squaredDistance(x[n], m.means[j - 1], kDims));
            total += closest[n];
        }
        double pick = random.uniform(0.0, total);
        std::size_t n = 0;
        while (n + 1 < x.size() && (pick -= closest[n]) > 0.0) ++n;
        m.means[j] = x[n];
    }
    // Hard assignment to the nearest seed starts EM.
    std::vector<double> r(x.size() * kComps, 0.0);
    for (std::size_t n = 0; n < x.size(); ++n) {
        int best = 0;
        for (int j = 1; j < kComps; ++j)
            if (squaredDistance(x[n], m.means[j], kDims) < squaredDistance(x[n], m.means[best], kDims)) best = j;
        r[n * kComps + best] = 1.0;
    }
    maximise(x, r, m);
    for (int it = 0; it < kIterations; ++it) {
        expectation(x, m, r);
        maximise(x, r, m);
    }
    // Component 0's precision, D·P·D with D chosen for the anchored diagonal.
    Mat& p0 = m.precisions[0];
    Vec d;
    for (int i = 0; i < kDims; ++i) d[i] = std::sqrt(kPrecision0Diagonal[i] / p0[i * kDims + i]);
    for (int a = 0; a < kDims; ++a)
        for (int b = 0; b < kDims; ++b) p0[a * kDims + b] *= d[a] * d[b];
    for (int a = 0; a < kDims; ++a) p0[a * kDims + a] = kPrecision0Diagonal[a];
    for (int j = 0; j < kComps; ++j) {
        Mat l;
        if (!cholesky(m.precisions[j], l)) fail("fitted precision not positive definite");
    }
    return m;
}

void write(std::FILE* out, const Mixture& m) {
    std::fprintf(out,
                 "// Generated by tools/armprior/armprior_gen from sampled left-arm poses; do not edit.\n"
                 "// Regenerate: build armprior_gen and run it with this file's path.\n"
                 "\n#include \"arm_pose_prior.h\"\n\nnamespace qvx::velunt {\n\n"
                 "const ArmPosePriorTable kArmPosePriorTable{\n    {\n");
    for (int j = 0; j < kComps; ++j) {
        std::fprintf(out, "        {");
        for (int i = 0; i < kDims; ++i) std::fprintf(out, "%s%.17g", i ? ", " : "", m.means[j][i]);
        std::fprintf(out, "},\n");
    }
    std::fprintf(out, "    },\n    {\n");
    for (int j = 0; j < kComps; ++j) {
        std::fprintf(out, "        {\n");
        for (int a = 0; a < kDims; ++a) {
            std::fprintf(out, "            ");
            for (int b = 0; b < kDims; ++b) std::fprintf(out, "%.17g,%s", m.precisions[j][a * kDims + b], b + 1 < kDims ? " " : "\n");
        }
        std::fprintf(out, "        },\n");
    }
    std::fprintf(out, "    },\n    {\n");
    for (int j = 0; j < kComps; ++j) std::fprintf(out, "        %.17g,\n", kLogWeights[j]);
    std::fprintf(out, "    },\n};\n\n}  // namespace qvx::velunt\n");
}

}  // namespace

int main(int argc, char** argv) {
    const Mixture m = fit(samplePoses());
    std::FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    if (!out) fail("cannot open the output file");
    write(out, m);
    if (out != stdout && std::fclose(out) != 0) fail("cannot write the output file");
    return 0;
}
