#include "predictor_scaler.h"

namespace zelora_magsensor {

// Scaler parameters belong to the trained networks of each hand and come
// with them: a "left_scaler_params.json" or "right_scaler_params.json" beside
// the models replaces the built-in text of its hand. Built in are only the fingers whose trained
// values are known in full, the left thumb; a network whose scaler is not
// known must not run, since standardising with made-up values gives a
// plausible-looking but wrong fingertip. The right hand has none (only its
// thumb's means are known, not its scales).
std::string embeddedScalerJson(bool isLeft) {
    static const char* const kLeft = R"json({
    "thumb": {
        "scaler_X": {
            "mean": [
                0.06679721880589425,
                0.5169628983651475,
                0.21231741308518212,
                0.7500671835487763
            ],
            "scale": [
                0.21062433463023178,
                0.12087248517623446,
                0.1936179080048675,
                0.15539267020116465
            ]
        },
        "scaler_Y": {
            "mean": [
                66.91602333567641,
                25.070748736810618,
                -69.58808364825224
            ],
            "scale": [
                26.926063445461146,
                8.368861997211477,
                14.242008238580251
            ]
        }
    }
})json";
    static const char* const kRight = "{}";
    return isLeft ? kLeft : kRight;
}

}  // namespace zelora_magsensor
