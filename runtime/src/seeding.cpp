/*
 * Turns a measured 3x3 coupling into starting poses for a pose solver. The raw values are first
 * freed of offsets and then of the receiver matrix; their energy gives a range and their dominant
 * eigenvector a line towards the receiver. seedCandidates spreads positions along that line and
 * over three spheres, and bestCost scores them with the best-fitting orientation for each.
 * initialPoseFromRange is the shorter way: it compares only the two points at a given range on
 * that line and returns one pose.
 */
#include <zelora_magsensor/seeding.h>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <cmath>
#include <limits>

namespace zelora_magsensor {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kGoldenRatio = 1.618033988749895;
// A candidate whose rigid-frame height is below this lies in the half-space
// the hand occupies; its mirror image through the transmitter does not.
constexpr double kHemisphereHeightMm = 20.0;

// Column-major: column i holds elements 3i to 3i+2, the three receiver readings for transmitter
// axis i.
Eigen::Matrix3d asMatrix(const Coupling& v) { return v.reshaped(3, 3); }

// Quaternions are stored x, y, z, w, so negating the first three gives the inverse rotation.
Quat conjugateNormalized(const Quat& q) { return normalizedQuat(Quat(-q[0], -q[1], -q[2], q[3])); }

// Each branch divides by four times a component that is large in its case, which keeps the divisor
// away from zero. For a half turn about z, diag(-1, -1, 1), the trace is -1 and the last branch
// applies: s = 2 * sqrt(4) = 4, giving (0, 0, 1, 0).
Quat shepperdQuat(const Eigen::Matrix3d& X) {
    const double tr = X(0, 0) + X(1, 1) + X(2, 2);
    Quat q;
    if (tr > 0.0) {
        const double s = 2.0 * std::sqrt(tr + 1.0);
        q << (X(2, 1) - X(1, 2)) / s, (X(0, 2) - X(2, 0)) / s, (X(1, 0) - X(0, 1)) / s, s / 4.0;
    } else if (X(0, 0) > X(1, 1) && X(0, 0) > X(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + X(0, 0) - X(1, 1) - X(2, 2));
        q << s / 4.0, (X(0, 1) + X(1, 0)) / s, (X(0, 2) + X(2, 0)) / s, (X(2, 1) - X(1, 2)) / s;
    } else if (X(1, 1) > X(2, 2)) {
        const double s = 2.0 * std::sqrt(1.0 + X(1, 1) - X(0, 0) - X(2, 2));
        q << (X(0, 1) + X(1, 0)) / s, s / 4.0, (X(1, 2) + X(2, 1)) / s, (X(0, 2) - X(2, 0)) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + X(2, 2) - X(0, 0) - X(1, 1));
        q << (X(0, 2) + X(2, 0)) / s, (X(1, 2) + X(2, 1)) / s, s / 4.0, (X(1, 0) - X(0, 1)) / s;
    }
    return normalizedQuat(q);
}

}  // namespace

// The bias depends on the receiver axis j alone, while C_elec has its own entry for each axis pair
// and is indexed row j, column i, the reverse of the loop order.
Coupling correctedMeasurement(const Coupling& raw, const CalibParams& params) {
    Coupling c;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            c[3 * i + j] = raw[3 * i + j] - params.bias[j] - params.C_elec(j, i);
        }
    }
    return c;
}

// The receiver matrix acts on each column of three readings, so its inverse is applied column by
// column.
Coupling compensatedMeasurement(const Coupling& corrected, const Eigen::Matrix3d& K_rx_inv) {
    Coupling v;
    for (int i = 0; i < 3; ++i) v.segment<3>(3 * i) = K_rx_inv * corrected.segment<3>(3 * i);
    return v;
}

double rangeEstimate(double k2, double energy, double exponent) {
    constexpr double kMinRange = 0.01;  // metres
    constexpr double kMaxRange = 2.0;
    const double t = 6.0 * k2 / energy;
    if (t <= 0.0) return kMinRange;
    double r0;
    // Common exponents take plain roots; the others go through the logarithm, which needs the t >
    // 0 ensured above.
    if (std::fabs(exponent - 1.0) <= 1e-12) {
        r0 = t;
    } else if (std::fabs(exponent - 0.5) <= 1e-12) {
        r0 = std::sqrt(t);
    } else if (std::fabs(exponent - 0.25) <= 1e-12) {
        r0 = std::sqrt(std::sqrt(t));
    } else {
        r0 = std::exp2(exponent * std::log2(t));
    }
    if (r0 > kMaxRange) r0 = kMaxRange;
    // Written as a negated comparison so that NaN also ends up at the minimum.
    if (!(r0 > kMinRange)) r0 = kMinRange;
    return r0;
}

// Multiplying W by its transpose cancels the receiver's rotation, so the direction is found before
// the orientation is known. An eigenvector has no sign: the receiver may lie at +d or -d, and
// callers must try both.
Eigen::Vector3d principalDirection(const Eigen::Matrix3d& M_tx_inv, const Coupling& compensated) {
    // For a dipole W'W = (3 r r' + I) / rho^(2n): its dominant eigenvector is
    // the direction to the receiver.
    const Eigen::Matrix3d W = asMatrix(compensated) * M_tx_inv;
    const Eigen::Matrix3d G = W.transpose() * W;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(G, Eigen::ComputeEigenvectors);
    const Eigen::Vector3d ev = eig.eigenvalues();
    int pick = 0;
    // For an ideal dipole the eigenvalues stand as 4 to 1 to 1. The solver sorts them in ascending
    // order, so the last one is the usual pick; the other branches settle ties.
    if (ev[2] > ev[0] && ev[2] > ev[1]) {
        pick = 2;
    } else if (ev[0] < ev[1]) {
        pick = 1;
    }
    Eigen::Vector3d d = eig.eigenvectors().col(pick);
    const double len = d.norm();
    if (len < 1e-12) return Eigen::Vector3d::UnitX();
    return d / len;
}

// Computes the rotation closest to G in the least-squares sense from its singular vectors.
Quat nearestRotationQuat(const Eigen::Matrix3d& G) {
    // The SVD of a non-finite matrix is undefined; no rotation is the
    // defined answer.
    if (!G.allFinite()) return Quat(0.0, 0.0, 0.0, 1.0);
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(G, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    const Eigen::Matrix3d& V = svd.matrixV();
    Eigen::Matrix3d X = U * V.transpose();
    // A negative determinant means a reflection. Flipping the column of the smallest singular
    // value gives a proper rotation at the least loss of fit.
    if (X.determinant() < 0.0) {
        U.col(2) = -U.col(2);
        X = U * V.transpose();
    }
    return shepperdQuat(X);
}

// Finds the rotation R for which R * modelFields best matches the compensated readings, then
// returns its inverse, the convention poseCost is called with.
Quat orientationFromFields(const Eigen::Matrix3d& modelFields, const Coupling& compensated) {
    const Eigen::Matrix3d G = asMatrix(compensated) * modelFields.transpose();
    return conjugateNormalized(nearestRotationQuat(G));
}

// Infinity when there are no seeds. A NaN cost never compares below the best, so such a seed is
// passed over.
double SeedSet::bestCost(const CalibParams& params) const {
    double best = std::numeric_limits<double>::infinity();
    for (const Eigen::Vector3d& p : seeds) {
        Eigen::Matrix3d B;
        for (int a = 0; a < 3; ++a) {
            // Each transmitter axis has its own coil centre, so the offset is taken per axis.
            B.col(a) = axisFieldFromParams(p - params.coil_centre.col(a), a, params);
        }
        const double cost = poseCost(params, corrected, p, orientationFromFields(B, compensated));
        if (cost < best) best = cost;
    }
    return best;
}

SeedSet seedCandidates(const Coupling& raw, const CalibParams& params, const AcquireLimits& limits) {
    SeedSet set;
    set.corrected = correctedMeasurement(raw, params);
    set.compensated = compensatedMeasurement(set.corrected, params.K_rx_inv);
    const double energy = set.compensated.squaredNorm();
    // Too little signal to give a direction or range: the set returns with its measurements filled
    // but no seeds.
    if (energy < 1e-12) return set;

    const double k2 = params.K_rx.squaredNorm() / 3.0;
    // The energy falls with r^(2n), so the exponent is 1/(2n); a mean n of 3 gives 1/6.
    const double r0 = rangeEstimate(k2, energy, 1.0 / (2.0 * params.n_exp.mean()));
    const Eigen::Vector3d d = principalDirection(cofactorInverse(params.M_tx), set.compensated);

    // A negative count would ask for a negative reservation; it means no
    // sphere seeds.
    const int count = limits.seedCount > 0 ? limits.seedCount : 0;
    set.seeds.reserve(static_cast<std::size_t>(3 * count + 2));
    // Both ends of the ambiguous line come first, followed by the spheres: with a count of 8 the
    // set holds 2 + 3 * 8 = 26 seeds.
    set.seeds.push_back(r0 * d);
    set.seeds.push_back(-r0 * d);
    for (const double radius : {r0, 0.6 * r0, 0.35 * r0}) {
        for (int i = 0; i < count; ++i) {
            // A golden-ratio spiral spreads the points evenly. The half step keeps them off the
            // poles: a count of 4 gives z = 0.75, 0.25, -0.25 and -0.75.
            const double z = 1.0 - 2.0 * (i + 0.5) / count;
            const double rho = 1.0 - z * z > 0.0 ? std::sqrt(1.0 - z * z) : 0.0;
            const double phi = i * kTwoPi / kGoldenRatio;
            set.seeds.push_back(radius * Eigen::Vector3d(rho * std::cos(phi), rho * std::sin(phi), z));
        }
    }
    set.valid = 1;
    return set;
}

// Height decides before cost: a candidate in the hand's half-space with cost 5 beats its mirror
// image with cost 1. Cost decides only when both or neither qualify.
PoseStart initialPoseFromRange(const SolverModel& model, const Coupling& corrected,
                               const Coupling& compensated, double range) {
    const Eigen::Vector3d d = principalDirection(model.M_tx_inv, compensated);
    const Eigen::Matrix3d V = asMatrix(compensated);
    const Eigen::Matrix3d C = asMatrix(corrected);

    struct Candidate {
        PoseStart start;
        double cost;
        bool preferred;
    };
    std::array<Candidate, 2> cands;
    for (int s = 0; s < 2; ++s) {
        const Eigen::Vector3d p = (s == 0 ? range : -range) * d;
        const Eigen::Matrix3d B = fieldMatrixAt(model, p);
        const Quat q = nearestRotationQuat(V * B.transpose());
        // Uses the rotation before it is inverted, because the model maps fields into the receiver
        // frame. The cost is compared with the corrected readings, so K_rx is applied again.
        const Eigen::Matrix3d predicted = model.K_rx * (quatToRotation(q) * B);
        const double height = rigidPositionMm(model.T_pos_rigid, p)[2];
        Candidate& c = cands[static_cast<std::size_t>(s)];
        c.start.position = p;
        c.start.q = conjugateNormalized(q);
        c.cost = (C - predicted).squaredNorm();
        c.preferred = std::isfinite(height) && height < kHemisphereHeightMm;
    }

    const auto pick = [&](bool preferredOnly) {
        int chosen = -1;
        for (int s = 0; s < 2; ++s) {
            const Candidate& c = cands[static_cast<std::size_t>(s)];
            if (preferredOnly && !c.preferred) continue;
            // Skipped explicitly: a NaN cost chosen first could never be replaced, as no
            // comparison with it holds.
            if (std::isnan(c.cost)) continue;
            if (chosen < 0 || c.cost < cands[static_cast<std::size_t>(chosen)].cost) chosen = s;
        }
        return chosen;
    };
    int chosen = pick(true);
    if (chosen < 0) chosen = pick(false);
    // Neither cost is a number, so a fixed pose at the requested range is returned.
    if (chosen < 0) return PoseStart{Eigen::Vector3d(range, 0.0, 0.0), Quat(0.0, 0.0, 0.0, 1.0)};
    return cands[static_cast<std::size_t>(chosen)].start;
}

}  // namespace zelora_magsensor
