#pragma once

// The hand and body models of the 3-D view, described for the GLB writer.

#include <zeq/glb_writer.h>

#include <QString>

namespace zeq::assetgen {

// Hand styles as the view names them: "mesh", "bone", "real".
ModelDesc handModel(const QString& style, bool right);
ModelDesc bodyModel();

// Node index of the hand bone with the given table index in handModel().
int handModelBoneNode(int bone);

// Relative paths under the build folder and the style they hold.
struct ModelFile {
    const char* relativePath;
    const char* style;  // empty for the body
    bool right;
};
extern const ModelFile kModelFiles[7];

}  // namespace zeq::assetgen
