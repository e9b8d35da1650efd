#pragma once

#include <zelora_magsensor/calib_loading.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelora_magsensor {

inline constexpr std::string_view kCalibContainerMagic = "VXB1";

struct CalibLine {
    std::string key;  // empty: the line has no non-empty field
    std::vector<double> values;
};

CalibLine tokenizeCalibLine(std::string_view line);

// Splits at LF like reading a text file line by line: a final LF opens no
// empty line, and one CR ending a line is dropped.
std::vector<std::string> splitCalibText(std::string_view text);

// Where a set of lines came from. A deciphered container carries no check of
// its own, so a wrong key or corrupted bytes show up only as implausible
// content; such records are held to a stricter standard.
struct CalibSource {
    std::vector<std::string> lines;
    bool fromContainer = false;
};

// Reads the whole file (bounded), deciphering it when it is a container.
CalibSource readCalibSource(const std::string& path);

// Deciphers the bytes that follow the magic with the configured key and
// checks that the result is text; `path` only names the file in errors.
std::string decipherContainerBody(std::string_view body, const std::string& path);

// Refuses a record that would silently poison the solver: any non-finite
// value; and, for content from a container, a missing or singular M_tx or a
// singular K_rx. `fileLabel` names the file(s) in the message.
void checkLoadedRecord(const CalibParams& params, bool fromContainer, const std::string& fileLabel);

// "[CalibParams] <what><K_avg>" to standard output as one flushed line.
void logCalibLoaded(const std::string& prefix, double kAvg);

}  // namespace zelora_magsensor
