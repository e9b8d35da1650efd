#pragma once

#include <Eigen/Core>

#include <map>
#include <string>
#include <vector>

namespace zelora_magsensor {

// Key to the whole text of the last line of that key.
using CalibLineIndex = std::map<std::string, std::string, std::less<>>;

CalibLineIndex indexCalibLines(const std::vector<std::string>& lines);
std::vector<double> lookupCalibValues(const CalibLineIndex& index, const std::string& key);

// "key,v0,v1,..." in stored (column-major) order, ten significant digits.
std::string formatMatrixLine(const std::string& key, const Eigen::Matrix3d& m);
std::string formatMatrixLine(const std::string& key, const Eigen::Matrix4d& m);

std::vector<std::string> mergeDecoupledCalibLines(const std::vector<std::string>& txLines,
                                                  const std::vector<std::string>& rxLines);

}  // namespace zelora_magsensor
