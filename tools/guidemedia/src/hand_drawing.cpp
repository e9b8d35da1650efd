/*
 * Draws a hand from a few joint angles and turns a fixed set of poses into picture and animation
 * files. drawHand computes line segments for the fingers and thumb in a 480-unit layout, then
 * paints them back to front, so the painting order decides what hides what. guideMedia renders the
 * poses in memory, and writeGuideMedia saves them, choosing the encoder from the file name's
 * suffix. The y axis points down throughout, so upward offsets are negative.
 */
#include <guidemedia/hand_drawing.h>

#include <guidemedia/gif_writer.h>

#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace guidemedia {

namespace {

// Layout on a 480-pixel canvas; everything scales with the side.
constexpr double kDesignSide = 480.0;
constexpr double kDegToRad = std::numbers::pi / 180.0;

const QColor kBackground(0x20, 0x24, 0x29);
const QColor kTable(0x3a, 0x40, 0x47);
const QColor kTableEdge(0x55, 0x5d, 0x66);
const QColor kSkin(0xe0, 0xb0, 0x8e);
const QColor kSkinFolded(0xc4, 0x93, 0x72);
const QColor kOutline(0x8a, 0x5a, 0x40);
const QColor kNail(0xf2, 0xd6, 0xc4);
const QColor kContact(0xe6, 0xb4, 0x22);

// A negative spreadDeg leans to the left, the thumb's side, and a positive one to the right.
struct Finger {
    double baseX;
    double widthPx;
    std::array<double, 3> lengthsPx;  // proximal, middle, distal
    double spreadDeg;                 // lean away from the middle finger
};

constexpr std::array<Finger, 4> kFingers{{
    {178.0, 31.0, {52.0, 33.0, 26.0}, -7.0},
    {224.0, 32.0, {58.0, 37.0, 28.0}, -1.0},
    {268.0, 30.0, {54.0, 34.0, 27.0}, 5.0},
    {308.0, 25.0, {42.0, 27.0, 22.0}, 11.0},
}};
// Full-fist flexion of the three joints.
constexpr std::array<double, 3> kFistJointDeg{82.0, 100.0, 70.0};
// This lies 14 units below the palm's top edge at 208, so the palm, painted later, covers the
// roots of the fingers.
constexpr double kKnuckleY = 222.0;
constexpr QRectF kPalm(152.0, 208.0, 182.0, 178.0);
constexpr double kThumbWidthPx = 33.0;
constexpr std::array<double, 2> kThumbLengthsPx{62.0, 64.0};
// The pinching finger's curl and the others' while a pinch is held.
constexpr double kPinchCurl = 0.78;
constexpr double kRelaxedCurl = 0.12;

struct Segment {
    QPointF from, to;
    double widthPx;
    bool folded;  // lies over the palm, seen from the back
};

// Points of a finger chain in the picture plane: a flexed segment is
// foreshortened by the cosine of its angle and turns down over the palm
// once the angle passes 90 degrees.
std::vector<Segment> fingerSegments(const Finger& finger, double curl) {
    std::vector<Segment> segments;
    QPointF at(finger.baseX, kKnuckleY);
    const double lean = std::sin(finger.spreadDeg * kDegToRad);
    double angleDeg = 0.0;
    for (std::size_t j = 0; j < 3; ++j) {
        // Angles add up along the chain. A full fist gives 82, 182 and 252 degrees: the index
        // finger's first segment rises only about 7 of its 52 units, the next two drop about 33
        // and 8, and those two count as folded.
        angleDeg += curl * kFistJointDeg[j];
        const double c = std::cos(angleDeg * kDegToRad);
        const QPointF next = at + QPointF(finger.lengthsPx[j] * c * lean, -finger.lengthsPx[j] * c);
        segments.push_back({at, next, finger.widthPx * (1.0 - 0.06 * static_cast<double>(j)), angleDeg > 90.0});
        at = next;
    }
    return segments;
}

QPointF fingerTip(int finger, double curl) { return fingerSegments(kFingers[static_cast<std::size_t>(finger)], curl).back().to; }

// Two-link chain from `base` reaching `target`, bending towards the palm.
std::vector<Segment> thumbTowards(QPointF base, QPointF target) {
    const double l1 = kThumbLengthsPx[0];
    const double l2 = kThumbLengthsPx[1];
    QPointF d = target - base;
    double dist = std::hypot(d.x(), d.y());
    // Stopping at 98 percent of the full length, 123.48 units, keeps the thumb slightly bent. For
    // a farther target the tip ends short of it, on the line towards it.
    const double reach = 0.98 * (l1 + l2);
    if (dist > reach) {
        d *= reach / dist;
        dist = reach;
    }
    // At least 3 units, which keeps the division below away from zero.
    dist = std::max(dist, std::abs(l1 - l2) + 1.0);
    const double toTarget = std::atan2(d.y(), d.x());
    // Law of cosines for the angle at the base between the first link and the line to the target.
    // In the index pinch the distance is about 89, the cosine about 0.70 and the angle about 46
    // degrees.
    const double cosInner = std::clamp((l1 * l1 + dist * dist - l2 * l2) / (2.0 * l1 * dist), -1.0, 1.0);
    // Elbow outward (to the left of the line from base to tip).
    const double a1 = toTarget - std::acos(cosInner);
    const QPointF joint = base + QPointF(l1 * std::cos(a1), l1 * std::sin(a1));
    return {{base, joint, kThumbWidthPx, false}, {joint, base + d, kThumbWidthPx * 0.92, false}};
}

std::vector<Segment> thumbSegments(const HandPose& pose) {
    if (pose.pinchFinger >= 0 && pose.pinchFinger < 4) {
        // The thumb's root swings under the palm towards the far fingers.
        const double shift = 0.55 * (kFingers[static_cast<std::size_t>(pose.pinchFinger)].baseX - kFingers[0].baseX);
        // For the little finger the shift is 0.55 * 130 = 71.5. From the unshifted root its tip
        // would be about 165 units away, beyond the reach in thumbTowards; from x = 237.5 it is
        // about 113.
        const QPointF base(166.0 + shift, 338.0);
        // This must be the curl that drawHand gives the pinching finger, or the thumb would miss
        // the drawn fingertip.
        return thumbTowards(base, fingerTip(pose.pinchFinger, kPinchCurl));
    }
    // Spread: pointing up and out; folded: lying across the palm.
    const double flex = std::clamp(pose.thumbFlex, 0.0, 1.0);
    const QPointF base(168.0, 344.0);
    // Over the flex range the first link turns from -142 degrees, up and left, to -30, up and
    // right. The second turns from -124 to 36, which points down and right across the palm.
    const double a1 = (-142.0 + 112.0 * flex) * kDegToRad;
    const double a2 = a1 + (18.0 + 48.0 * flex) * kDegToRad;
    const QPointF joint = base + QPointF(kThumbLengthsPx[0] * std::cos(a1), kThumbLengthsPx[0] * std::sin(a1));
    const QPointF tip = joint + QPointF(kThumbLengthsPx[1] * std::cos(a2), kThumbLengthsPx[1] * std::sin(a2));
    // Past half flex the tip takes the folded colour, and drawNail then leaves out its nail.
    return {{base, joint, kThumbWidthPx, false}, {joint, tip, kThumbWidthPx * 0.92, flex > 0.5}};
}

void strokeSegment(QPainter& p, const Segment& s) {
    p.setPen(QPen(kOutline, s.widthPx + 4.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(s.from, s.to);
    p.setPen(QPen(s.folded ? kSkinFolded : kSkin, s.widthPx, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(s.from, s.to);
}

void drawNail(QPainter& p, const Segment& tipSegment) {
    if (tipSegment.folded) return;
    const QPointF dir = tipSegment.to - tipSegment.from;
    const double len = std::hypot(dir.x(), dir.y());
    // A strongly foreshortened tip shows no nail, and the division by len below cannot meet zero.
    if (len < 8.0) return;
    const QPointF centre = tipSegment.to - dir * (6.0 / len);
    p.setPen(Qt::NoPen);
    p.setBrush(kNail);
    p.drawEllipse(centre, tipSegment.widthPx * 0.28, std::min(9.0, len * 0.3));
}

}  // namespace

QImage drawHand(const HandPose& pose, int sidePx) {
    QImage image(sidePx, sidePx, QImage::Format_RGB32);
    image.fill(kBackground);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates are in the 480-unit layout; a side of 240 halves them all.
    p.scale(sidePx / kDesignSide, sidePx / kDesignSide);

    if (pose.onTable) {
        p.setPen(Qt::NoPen);
        p.setBrush(kTable);
        p.drawRect(QRectF(0.0, 300.0, kDesignSide, kDesignSide - 300.0));
        p.setPen(QPen(kTableEdge, 3.0));
        p.drawLine(QPointF(0.0, 300.0), QPointF(kDesignSide, 300.0));
    }

    std::vector<Segment> upright, folded;
    std::vector<Segment> tips;
    for (std::size_t f = 0; f < kFingers.size(); ++f) {
        // A pinch overrides pose.curl for all four fingers.
        const double curl = pose.pinchFinger < 0 ? pose.curl[f]
                            : static_cast<int>(f) == pose.pinchFinger ? kPinchCurl
                                                                      : kRelaxedCurl;
        const std::vector<Segment> segments = fingerSegments(kFingers[f], std::clamp(curl, 0.0, 1.0));
        for (const Segment& s : segments) (s.folded ? folded : upright).push_back(s);
        tips.push_back(segments.back());
    }

    // Upright parts go under the palm, folded ones over it, and the thumb over both. The nails
    // wait until all upright segments are drawn, so no neighbouring finger is painted across them.
    for (const Segment& s : upright) strokeSegment(p, s);
    for (const Segment& s : tips) drawNail(p, s);

    p.setPen(QPen(kOutline, 4.0));
    p.setBrush(kSkin);
    p.drawRoundedRect(kPalm, 48.0, 40.0);
    // Knuckles.
    p.setPen(QPen(kOutline, 2.0));
    for (const Finger& f : kFingers) {
        // drawArc counts in sixteenths of a degree: the arc starts at 20 degrees and spans 140,
        // the upper side of the ellipse.
        p.drawArc(QRectF(f.baseX - f.widthPx * 0.4, kKnuckleY - 6.0, f.widthPx * 0.8, 14.0), 20 * 16, 140 * 16);
    }

    for (const Segment& s : folded) strokeSegment(p, s);
    const std::vector<Segment> thumb = thumbSegments(pose);
    for (const Segment& s : thumb) strokeSegment(p, s);
    drawNail(p, thumb.back());

    if (pose.pinchFinger >= 0 && pose.pinchFinger < 4) {
        p.setPen(QPen(kContact, 4.0));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(thumb.back().to, 22.0, 22.0);
    }
    // The painter has to let go of the image before it is returned.
    p.end();
    return image;
}

QList<GuideMedium> guideMedia() {
    constexpr int kAnimationFrames = 20;
    QList<GuideMedium> media;
    HandPose open;
    open.onTable = true;
    open.thumbFlex = 0.25;
    media.append({QStringLiteral("open_static.png"), {drawHand(open)}});

    HandPose fist;
    fist.curl = {1.0, 1.0, 1.0, 1.0};
    fist.thumbFlex = 0.55;
    media.append({QStringLiteral("fist_static.png"), {drawHand(fist)}});

    GuideMedium repeated{QStringLiteral("repeated_fist.gif"), {}};
    GuideMedium thumb{QStringLiteral("thumb_motion.gif"), {}};
    // The phase is 0 at frame 0, 0.5 at frame 5, 1 at frame 10 and falls again after that. Frame
    // 20 would equal frame 0 and is left out, so the loop does not stall on a doubled picture.
    for (int i = 0; i < kAnimationFrames; ++i) {
        // One open-close cycle, eased at both ends.
        const double phase = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kAnimationFrames);
        HandPose closing;
        closing.curl = {phase, phase, phase, phase};
        // Peaks at 0.55, the thumb of the still fist, so the tip has the folded colour only in
        // frames 8 to 12.
        closing.thumbFlex = 0.3 + 0.25 * phase;
        repeated.frames.append(drawHand(closing));
        HandPose flexing;
        flexing.thumbFlex = phase;
        thumb.frames.append(drawHand(flexing));
    }
    media.append(repeated);
    media.append(thumb);

    // Indexed by finger number, so the order must follow kFingers.
    const char* const pinchNames[] = {"pinch_thumb_index.jpg", "pinch_thumb_middle.png", "pinch_thumb_ring.png",
                                      "pinch_thumb_pinky.png"};
    for (int f = 0; f < 4; ++f) {
        HandPose pinch;
        pinch.pinchFinger = f;
        media.append({QString::fromLatin1(pinchNames[f]), {drawHand(pinch)}});
    }
    return media;
}

bool writeGuideMedia(const QString& folder, QString* error) {
    // With 20 frames, 0.08 seconds each makes a cycle of 1.6 seconds.
    constexpr int kFrameDelayCs = 8;
    constexpr int kJpegQuality = 90;
    if (!QDir().mkpath(folder)) {
        if (error != nullptr) *error = folder;
        return false;
    }
    const QDir dir(folder);
    // All pictures are rendered before the first is saved. The first failure ends the loop, and
    // files already written stay in the folder.
    for (const GuideMedium& medium : guideMedia()) {
        const QString path = dir.filePath(medium.fileName);
        bool ok = false;
        if (medium.fileName.endsWith(QStringLiteral(".gif"))) {
            ok = writeGif(path, medium.frames, kFrameDelayCs);
        } else if (medium.fileName.endsWith(QStringLiteral(".jpg"))) {
            ok = medium.frames.front().save(path, "JPG", kJpegQuality);
        } else {
            ok = medium.frames.front().save(path, "PNG");
        }
        if (!ok) {
            if (error != nullptr) *error = path;
            return false;
        }
    }
    return true;
}

}  // namespace guidemedia
