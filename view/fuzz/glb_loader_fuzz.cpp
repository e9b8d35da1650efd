// GLB model loader on arbitrary bytes: the hand loader and skeleton fit, and
// the body loader and rig set-up with one posing pass. No crash, no hang.

#include <zeq/body_rig.h>
#include <zeq/glb_loader.h>
#include <zeq/hand_scene_renderer.h>
#include <zeq/mesh_hand.h>

#include <cstdint>

// Feeds the same bytes to two independent loaders, one for hands and one for bodies, and uses a
// model further only if its loader accepted it. The fixed joints let the input bytes alone decide
// what each run does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    zeq::SkinnedGlbRig hand;
    if (zeq::loadSkinnedGlbFromMemory(data, size, zeq::kHandModelKind, hand)) {
        QVector3D joints[21];
        // All 21 points differ, so no two joints coincide: j = 7 gives (0.02, 0.02, 0).
        for (int j = 0; j < 21; ++j) joints[j] = QVector3D(0.01f * (j % 5), 0.02f * (j / 4), 0.0f);
        QMatrix4x4 bones[zeq::kBonePaletteSize];
        zeq::fitHandSkeleton(hand, joints, bones);
        for (const zeq::SkinnedMesh& mesh : hand.meshes) {
            // The reshape gets a copy, as the loaded mesh is const here.
            std::vector<float> positions = mesh.positions;
            zeq::reshapePalmMesh(hand, joints, mesh, positions);
        }
    }
    zeq::BodyRig rig;
    if (rig.loadFromMemory(data, size)) {
        zeq::BodyJointSet joints;
        joints.valid = true;
        joints.names = {QStringLiteral("Waist"), QStringLiteral("LeftShoulder"), QStringLiteral("LeftElbow"),
                        QStringLiteral("LeftWrist")};
        joints.positions = {{0, 0, 1}, {0.2f, 0, 1.4f}, {0.45f, 0, 1.4f}, {0.7f, 0, 1.4f}};
        // Names, positions, parents and rotations match by index, and the parents form one chain
        // from waist to wrist.
        joints.parents = {-1, 0, 1, 2};
        joints.rotations = {QQuaternion(), QQuaternion(), QQuaternion(), QQuaternion()};
        rig.update(joints, 0.8f);
        QMatrix4x4 palette[zeq::kBonePaletteSize];
        rig.computePalette(palette);
    }
    return 0;
}
