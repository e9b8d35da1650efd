/*
 * Finds the heading offset of a channel filter from samples taken while the channel turns together
 * with the transmitter, and turns the filter by it. rigidSegmentStep drives this: while the
 * channel is ready it keeps a hold attitude and collects samples; when readiness ends it may
 * evaluate a full list, and it starts a blend from the hold attitude. evaluateRigidSamples only
 * judges, with the search last, and rigidBlindCalibrate acts on the verdict by keeping the list,
 * clearing it or turning the filter. Samples age by outputSequence, so lists are pruned before
 * they are counted.
 */
#include "blind_calib.h"

#include "co_rotation.h"
#include "runtime_impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace zelora_magsensor {
namespace {

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

bool usableAttitude(const RelativeAttitude& a) {
    return a.valid != 0 && std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z) &&
           std::isfinite(a.w);
}

bool finiteRate(const Vec3& r) { return isFinite(r); }

double rateMagnitude(const Vec3& r) { return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]); }

}  // namespace

void RigidSampleList::append(const RigidSample& sample) {
    if (count_ < kCapacity) {
        ring_[(head_ + count_) % kCapacity] = sample;
        ++count_;
        return;
    }
    // When full, head_ is both the oldest sample and the next slot to write: with head_ 5, slot 5
    // is overwritten and slot 6 becomes the oldest.
    ring_[head_] = sample;
    head_ = (head_ + 1) % kCapacity;
}

void RigidSampleList::dropOlderThanWindow(std::int64_t currentFrame) {
    const std::int64_t oldestKept = currentFrame - kWindowFrames;
    // Stops at the first sample young enough, which relies on frames being appended in rising
    // order. At frame 5000, samples from 2600 on stay.
    while (count_ > 0 && static_cast<std::int64_t>(ring_[head_].frame) < oldestKept) {
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    if (count_ == 0) head_ = 0;
}

double rigidTxPathDeg(const RigidSampleList& samples) {
    double pathDeg = 0.0;
    for (int i = 1; i < samples.size(); ++i) {
        // q and -q are the same rotation, hence fabs; min keeps rounding above 1 out of acos. A
        // dot of 0.9962 is a half angle of 5 degrees, so 10 are added.
        const double dot = std::fabs(samples[i - 1].txAttitude.dot(samples[i].txAttitude));
        pathDeg += 2.0 * std::acos(std::min(dot, 1.0)) * kRadToDeg;
    }
    return pathDeg;
}

RigidEvaluation evaluateRigidSamples(const RigidSampleList& samples, const ChannelExtrinsic& extrinsic) {
    RigidEvaluation result;
    const int n = samples.size();
    if (n < RigidSampleList::kCapacity) return result;

    result.txPathDeg = rigidTxPathDeg(samples);
    // Written as a negation so that a NaN path is refused as well.
    if (!(result.txPathDeg >= kRigidMinTxPathDeg)) {
        result.verdict = RigidVerdict::TooLittleRotation;
        return result;
    }

    // A heading offset is only observable when both modules turned about
    // every axis; otherwise a wrong offset can look just as rigid.
    std::array<int, 6> excited{};
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            if (std::fabs(samples[i].channelRateDps[k]) > kRigidExcitationRateDps) ++excited[k];
            if (std::fabs(samples[i].txRateDps[k]) > kRigidExcitationRateDps) ++excited[3 + k];
        }
    }
    // The weakest of the six axes decides: five axes with 200 samples and one with 49 still fail.
    if (*std::min_element(excited.begin(), excited.end()) < kRigidExcitedSamplesPerAxis) {
        result.verdict = RigidVerdict::TooLittleExcitation;
        return result;
    }

    // The ring may wrap round its end, while the search takes contiguous spans, so the pairs are
    // copied out oldest first.
    std::array<Quat, RigidSampleList::kCapacity> tx;
    std::array<Quat, RigidSampleList::kCapacity> channel;
    for (int i = 0; i < n; ++i) {
        tx[i] = samples[i].txAttitude;
        channel[i] = samples[i].channelAttitude;
    }
    double yaw = std::numeric_limits<double>::quiet_NaN();
    double cost = std::numeric_limits<double>::infinity();
    const bool found = searchRigidYawOffset(std::span<const Quat>(tx.data(), n),
                                            std::span<const Quat>(channel.data(), n), extrinsic, &yaw, &cost);
    result.yawDeg = yaw;
    result.cost = cost;
    // The starting values NaN and infinity fail here if the search leaves them untouched. An
    // offset under 0.05 degrees also counts as rejected, so the list starts over without a turn.
    if (!found || !std::isfinite(yaw) || !std::isfinite(cost) || std::fabs(yaw) < kRigidMinOffsetDeg) {
        result.verdict = RigidVerdict::SearchRejected;
    } else if (cost > kRigidMaxCost) {
        result.verdict = RigidVerdict::CostTooHigh;
    } else {
        result.verdict = RigidVerdict::Accepted;
    }
    return result;
}

void Runtime::Impl::rigidSegmentStep(int channel, ChannelSlot& slot, const RelativeAttitude& attitude,
                                     bool sampling) {
    if (channel < 0 || channel >= kChannelCount) return;
    if (attitudeBank->channelReady(channel)) {
        if (!slot.rigidSegmentActive) {
            slot.rigidSegmentActive = 1;
            // A blend back still running owns the orientation; its start
            // attitude stays the hold attitude.
            if (slot.rigidBlendFrames < 1 && usableAttitude(attitude)) {
                slot.relAtt = normalizedQuat(Quat(attitude.x, attitude.y, attitude.z, attitude.w));
                slot.relAttValid = 1;
            }
        }
        if (sampling && attitudeBank->headingCorrelationReady(channel)) collectRigidSample(channel);
        return;
    }
    if (!slot.rigidSegmentActive) return;

    if (sampling) {
        RigidSampleList& samples = rigidSamples[channel];
        samples.dropOlderThanWindow(outputSequence);
        // Samples stay for the next segment of the same hold.
        if (samples.size() >= RigidSampleList::kCapacity) rigidBlindCalibrate(channel);
    }
    // The hold attitude is normally stored when the segment begins. With a usable one the output
    // returns from it over 20 frames; without one there is no blend.
    if (slot.relAttValid && slot.relAtt.allFinite()) {
        slot.rigidBlendFrames = kRigidBlendFrames;
        slot.rigidBlendQuat = normalizedQuat(slot.relAtt);
    } else {
        slot.rigidBlendFrames = 0;
        slot.rigidBlendQuat = kIdentityQuat;
    }
    slot.rigidSegmentActive = 0;
}

void Runtime::Impl::collectRigidSample(int channel) {
    // The magnitude is tested here, single axes only in the evaluation: (20, 20, 20) deg/s has
    // magnitude 34.6 and is stored, yet excites no axis.
    const Vec3& rx = rxRate[channel];
    if (!finiteRate(rx) || !finiteRate(txRate) || !(rateMagnitude(rx) > kRigidExcitationRateDps) ||
        !(rateMagnitude(txRate) > kRigidExcitationRateDps)) {
        return;
    }
    RigidSampleList& samples = rigidSamples[channel];
    samples.dropOlderThanWindow(outputSequence);

    Quat channelQ;
    if (!attitudeBank->channelAttitude(channel, &channelQ) || !channelQ.allFinite() ||
        !attitudeBank->hasTxAttitude()) {
        return;
    }
    const Quat txQ = normalizedQuat(attitudeBank->txAttitude());
    if (!txQ.allFinite()) return;

    RigidSample sample;
    sample.txAttitude = txQ;
    sample.channelAttitude = normalizedQuat(channelQ);
    sample.channelRateDps = rx;
    sample.txRateDps = txRate;
    sample.frame = static_cast<std::int32_t>(outputSequence);
    samples.append(sample);
}

void Runtime::Impl::rigidBlindCalibrate(int channel) {
    if (channel < 0 || channel >= kChannelCount) return;
    RigidSampleList& samples = rigidSamples[channel];
    samples.dropOlderThanWindow(outputSequence);
    const RigidEvaluation e = evaluateRigidSamples(samples, attitudeBank->channelExtrinsic(channel));
    switch (e.verdict) {
        case RigidVerdict::TooFewSamples:
        case RigidVerdict::TooLittleRotation:
        case RigidVerdict::TooLittleExcitation:
            return;
        case RigidVerdict::SearchRejected:
        case RigidVerdict::CostTooHigh:
            samples.clear();
            return;
        case RigidVerdict::Accepted:
            // The samples were taken under the old heading, and keeping them after a turn would
            // yield the same offset a second time. The stored relative attitude is refreshed
            // because it predates the turn too. If the turn is refused, the samples stay for
            // another try.
            if (attitudeBank->applyHeadingOffsetDeg(channel, e.yawDeg)) {
                relativeAttitudes[channel] = attitudeBank->relativeAttitude(channel);
                samples.clear();
            }
            return;
    }
}

void Runtime::Impl::endRigidSampling(int channel) {
    if (channel < 0 || channel >= kChannelCount) return;
    RigidSampleList& samples = rigidSamples[channel];
    samples.dropOlderThanWindow(outputSequence);
    // Last chance to use a full list; whatever the verdict, nothing carries over.
    if (samples.size() >= RigidSampleList::kCapacity) rigidBlindCalibrate(channel);
    samples.clear();
}

}  // namespace zelora_magsensor
