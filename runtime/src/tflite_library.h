#pragma once

#include <string>
#include <vector>

namespace zelora_magsensor::tflite {

// File names of the TensorFlow Lite C runtime, most specific first.
inline constexpr const char* kLibraryNames[] = {"libtensorflowlite_c.so.2.17.1",
                                                "libtensorflowlite_c.so"};

// Absolute folder of the running program's executable; empty when unknown.
std::string programDirectory();

// Where the runtime library may come from: the application's own folder
// (absolute paths, each name in order), then the bare names, which the
// dynamic loader resolves through the system's library paths only. Nothing
// is taken from the working directory or from a model folder: a library
// there would be code planted next to data.
struct LibraryCandidates {
    std::vector<std::string> inApplicationDir;
    std::vector<std::string> systemNames;
};
LibraryCandidates libraryCandidates(const std::string& applicationDir);

}  // namespace zelora_magsensor::tflite
