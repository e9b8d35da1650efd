#pragma once

// The configuration reader at the level of parsed TOML tables.

#include <zq_calib/calib_ik_config.h>

#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zq_calib {

bool parse_calib_ik_config(const toml::table& root, CalibIkConfig* out, std::string* error);

// One key of a section table. A double accepts a float or an integer; an
// int32 accepts an integer (low 32 bits) or a finite float truncated toward
// zero; a bool only a boolean. Anything else is reported as missing.
bool cfg_double(const toml::table& section, std::string_view key, double* out, std::string_view section_name,
                std::string* error);
bool cfg_int(const toml::table& section, std::string_view key, std::int32_t* out,
             std::string_view section_name, std::string* error);
bool cfg_bool(const toml::table& section, std::string_view key, bool* out, std::string_view section_name,
              std::string* error);

}  // namespace zq_calib
