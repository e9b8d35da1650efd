// CPU cost of the skinned models: loading each generated GLB (goal < 20 ms),
// the hand skeleton fit with its palette (goal < 20 us), the palm reshape
// when the knuckles move, and posing the body rig with its deformations
// (goal < 1 ms).

#include <zeq/body_rig.h>
#include <zeq/glb_loader.h>
#include <zeq/glb_writer.h>
#include <zeq/hand_scene_renderer.h>
#include <zeq/mesh_hand.h>
#include <zeq/model_builders.h>

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace zeq;

// Times model loading, hand fitting, palm reshaping and body posing on files generated for the
// run. The first request for a path writes every entry of kModelFiles to a temporary folder, and
// later requests reuse those files. Benchmarks name a model by its index in that table, which is
// also its file name. Each one prepares its model before the timed loop, so generation is not
// measured.
const QTemporaryDir& modelDir() {
    static QTemporaryDir dir;
    // A static initialiser runs once, on the first call, so the models are built a single time per
    // process.
    static const bool written = [] {
        for (const assetgen::ModelFile& f : assetgen::kModelFiles) {
            // An empty style string marks the body model; other entries are hands with a style and
            // a side.
            const bool body = f.style[0] == '\0';
            const std::vector<std::uint8_t> bytes =
                assetgen::writeGlb(body ? assetgen::bodyModel() : assetgen::handModel(QString::fromLatin1(f.style), f.right));
            // The pointer difference is the entry's index, so the third entry becomes 2.glb.
            // modelPath relies on this naming.
            QFile out(dir.filePath(QString::number(&f - assetgen::kModelFiles) + ".glb"));
            if (!out.open(QIODevice::WriteOnly)) return false;
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
        }
        return true;
    }();
    (void)written;
    return dir;
}

QString modelPath(int i) { return modelDir().filePath(QString::number(i) + ".glb"); }

void BM_LoadSkinnedGlb(benchmark::State& state) {
    const int i = static_cast<int>(state.range(0));
    const bool body = assetgen::kModelFiles[i].style[0] == '\0';
    const QString path = modelPath(i);
    state.SetLabel(assetgen::kModelFiles[i].relativePath);
    for (auto _ : state) {
        // A new rig per pass makes every load start from an empty object; its destruction is part
        // of the measured time.
        SkinnedGlbRig m;
        benchmark::DoNotOptimize(loadSkinnedGlb(path, body ? kBodyModelKind : kHandModelKind, m));
    }
}
// DenseRange includes both ends, so this runs indices 0 to 6 and needs at least seven table
// entries.
BENCHMARK(BM_LoadSkinnedGlb)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// Holds a loaded hand and 21 joint targets taken from its own bone positions, so apart from the
// bent finger the targets agree with the model. The index passed in has to be that of a hand
// entry, since the file is loaded as kHandModelKind.
struct HandFixture {
    SkinnedGlbRig model;
    QVector3D joints[21];
    explicit HandFixture(int file) {
        loadSkinnedGlb(modelPath(file), kHandModelKind, model);
        std::vector<QMatrix4x4> globals;
        computeGlobalMatrices(model, globals);
        for (int b = 0; b < 21; ++b) joints[b] = handBonePosition(model, globals, b);
        // A bent index finger so that the fit has work to do.
        joints[7] += QVector3D(0, -0.01f, 0.02f);
        joints[8] += QVector3D(0, -0.02f, 0.03f);
    }
};

void BM_FitHandSkeleton(benchmark::State& state) {
    HandFixture h(static_cast<int>(state.range(0)));
    QMatrix4x4 bones[kBonePaletteSize];
    for (auto _ : state) {
        fitHandSkeleton(h.model, h.joints, bones);
        benchmark::DoNotOptimize(bones);
    }
}
BENCHMARK(BM_FitHandSkeleton)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

void BM_ReshapePalm(benchmark::State& state) {
    HandFixture h(1);
    // A working copy, so the mesh's own positions remain the reference for every pass.
    std::vector<float> positions = h.model.meshes[0].positions;
    int flip = 0;
    for (auto _ : state) {
        // Odd passes add 2 mm and even passes take it away, so joint 17 moves every time without
        // drifting off.
        h.joints[17].setX(h.joints[17].x() + ((++flip & 1) ? 0.002f : -0.002f));
        benchmark::DoNotOptimize(reshapePalmMesh(h.model, h.joints, h.model.meshes[0], positions));
    }
}
BENCHMARK(BM_ReshapePalm)->Unit(benchmark::kMicrosecond);

void BM_BodyRigUpdate(benchmark::State& state) {
    BodyRig rig;
    if (!rig.load(modelPath(6))) {
        state.SkipWithError("body model did not load");
        return;
    }
    // Every joint the rig knows at its bone's rest position, arms stretched
    // to 1.3 times so that both deformations run.
    BodyJointSet joints;
    joints.valid = true;
    for (int b = 0; b < rig.boneCount(); ++b) {
        const char* name = bodyJointForBone(rig.bone(b).name);
        // Bones without a matching joint are left out, so an index into joints is not a bone
        // number.
        if (!name) continue;
        const QVector3D p = rig.bonePosition(b);
        joints.names.push_back(QString::fromLatin1(name));
        // Model axes (x, y, z) are reordered to (z, x, y), and the stretch acts on model x for
        // bones with Hand in their name. A hand at x = 0.6 gets joint y = 0.78.
        joints.positions.push_back(QVector3D(p.z(), p.x() * (rig.bone(b).name.find("Hand") != std::string::npos ? 1.3f : 1.0f), p.y()));
        joints.parents.push_back(-1);
        joints.rotations.push_back(QQuaternion::fromAxisAndAngle(0, 0, 1, 5));
    }
    int wobble = 0;
    for (auto _ : state) {
        // Cycles through 1 to 6 mm and back to 0, so consecutive updates get different input. It
        // needs at least one bone to have matched above.
        joints.positions[0].setX(0.001f * static_cast<float>(++wobble % 7));
        rig.update(joints, 0.8f);
        benchmark::DoNotOptimize(rig.deformedPositions(0).data());
    }
}
BENCHMARK(BM_BodyRigUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
