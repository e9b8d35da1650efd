#include "predictor_scaler.h"

namespace zelora_magsensor {

// Scaler parameters belong to the trained networks of each hand. This source
// knows only the left thumb in full and the right thumb's means; every other
// value is a neutral placeholder (mean 0, scale 1) until the model set's own
// tables are supplied here. A "left_scaler_params.json" or
// "right_scaler_params.json" beside the models takes precedence.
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
    },
    "index": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    },
    "middle": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    },
    "ring": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    },
    "little": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    }
})json";
    static const char* const kRight = R"json({
    "thumb": {
        "scaler_X": {
            "mean": [
                -0.1080523139521243,
                -0.047192964241287445,
                -0.06079158821204664,
                0.24307328415680202
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                -64.92692404117528,
                20.574639557264852,
                -82.60263062611338
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    },
    "index": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    },
    "middle": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    },
    "ring": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    },
    "little": {
        "scaler_X": {
            "mean": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0,
                1.0
            ]
        },
        "scaler_Y": {
            "mean": [
                0.0,
                0.0,
                0.0
            ],
            "scale": [
                1.0,
                1.0,
                1.0
            ]
        }
    }
})json";
    return isLeft ? kLeft : kRight;
}

}  // namespace zelora_magsensor
